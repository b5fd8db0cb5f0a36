// The brelvo program as a user on a server runs it: headless, log on standard output,
// error boxes and counter changes on standard error, ended by a signal.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace testing_support;

namespace {

const std::string Binary = BRELVO_BINARY;

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> lines;
  std::stringstream s(Text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

int Count(const std::string& Text, const std::string& Part) {
  int n = 0;
  for (std::size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) ++n;
  return n;
}

TEST(Headless, DefaultSettingsServeOnPort26000AndEndOnSigterm) {
  TempDir dir;  // no brelvo.ini: every setting takes its default
  ChildProcess brelvo({Binary, "--headless"}, dir.Path());
  ASSERT_TRUE(brelvo.WaitForOutput(":26000\n", 10000)) << brelvo.Out() << brelvo.Err();
  ASSERT_TRUE(brelvo.WaitForError("Error : Setsockopt Error WSAError : 10038\n", 5000))
      << brelvo.Err();

  const auto out = Lines(brelvo.Out());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "Brelvo 0.9 - Quake relay for UDP/IP and IPX clients");
  EXPECT_EQ(out[1].rfind("TCP/IP initialized  : ", 0), 0u) << out[1];
  EXPECT_EQ(out[1].substr(out[1].size() - 6), ":26000");

  // The listener takes a datagram and counts it; the counter line follows at a tick.
  UdpPeer client;
  ASSERT_TRUE(client.SendTo(26000, std::string("\x80\x00\x00\x0c\x01QUAKE\x00\x03", 12)));
  EXPECT_TRUE(brelvo.WaitForError(
      "Connections : 0 | Packets from Server : 0 | Packets from Client : 1\n", 5000))
      << brelvo.Err();

  brelvo.Signal(SIGTERM);
  EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
}

TEST(Headless, TakenPortShowsBindErrorAndKeepsRunning) {
  TempDir dir;
  dir.Write("brelvo.ini", "[Proxy]\nIPX=0\n");
  UdpPeer squatter(26000);
  ChildProcess brelvo({Binary, "--headless"}, dir.Path());
  ASSERT_TRUE(brelvo.WaitForError("Error : Can\"t bind socket WSAError : 10048\n", 10000))
      << brelvo.Err();
  // Still alive: the banner is out and the process answers SIGINT like a closed window.
  EXPECT_TRUE(brelvo.WaitForOutput("Brelvo 0.9", 2000));
  brelvo.Signal(SIGINT);
  EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
  EXPECT_EQ(brelvo.Out().find("initialized"), std::string::npos) << brelvo.Out();
}

// A settings file that is not a regular file neither holds up the start nor ends it:
// the program says so in one line and runs with every default.
TEST(Headless, SettingsFileThatIsNotARegularFileReadsAsMissing) {
  struct Case {
    const char* Name;
    std::function<void(const std::string& Path)> Make;
    const char* Kind;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& Path) { ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0); }, "a FIFO"},
      {"link to /dev/zero",
       [](const std::string& Path) { ASSERT_EQ(symlink("/dev/zero", Path.c_str()), 0); },
       "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    c.Make(dir.Path() + "/brelvo.ini");
    ChildProcess brelvo({Binary, "--headless"}, dir.Path());
    ASSERT_TRUE(brelvo.WaitForOutput(":26000\n", 10000)) << brelvo.Out() << brelvo.Err();
    const std::string line = std::string("brelvo: ./brelvo.ini is not a regular file (") + c.Kind +
                             "): every setting takes its default\n";
    // The IPX listener's box comes after the settings are read.
    ASSERT_TRUE(brelvo.WaitForError("Error : Setsockopt Error WSAError : 10038\n", 5000))
        << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), line), 1) << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
  }
}

TEST(Headless, CommandLine) {
  struct Case {
    std::vector<std::string> Args;
    int ExitCode;
    std::string OutHas, ErrHas;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: brelvo", ""},
      {{"--version"}, 0, "Brelvo 0.9", ""},
      {{"--bogus"}, 2, "", "unknown argument '--bogus'"},
      {{"--headless", "extra"}, 2, "", "unknown argument 'extra'"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::vector<std::string> argv{Binary};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    ChildProcess brelvo(argv, dir.Path());
    EXPECT_EQ(brelvo.Wait(10000), c.ExitCode) << c.Args[0];
    EXPECT_NE(brelvo.Out().find(c.OutHas), std::string::npos) << brelvo.Out();
    EXPECT_NE(brelvo.Err().find(c.ErrHas), std::string::npos) << brelvo.Err();
    if (c.ExitCode == 2) {
      EXPECT_EQ(Lines(brelvo.Err()).size(), 1u) << brelvo.Err();
    }
  }
}

}  // namespace
