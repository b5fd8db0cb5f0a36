// The brelvo program as a user on a server runs it: headless, log on standard output,
// error boxes and counter changes on standard error, ended by a signal.
#include <gtest/gtest.h>

#include "load_support.h"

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

// The address in the listener's log line, which every server info reply carries, is one
// that players elsewhere can reach, also where the host's name maps to 127.0.1.1 as a
// Debian installation writes it. Each case runs the program in a network and mount
// namespace of its own, with the interfaces it says and that /etc/hosts bound over the
// real one; where this user may not make them, the test skips.
TEST(Headless, TheListenerNamesAnAddressThatPlayersCanReach) {
  if (std::system("unshare --net --mount true 2>/dev/null && command -v ip >/dev/null") != 0)
    GTEST_SKIP() << "no network and mount namespaces for this user (or no ip command)";
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  TempDir dir;
  dir.Write("brelvo.ini", "[Proxy]\nIPX=0\n");
  dir.Write("hosts", "127.0.0.1\tlocalhost\n127.0.1.1\t" + std::string(host) + "\n");
  // A veth pair: one end with an address, the other up so that the first is usable.
  const auto veth = [](const std::string& Name, const std::string& Address) {
    return "ip link add " + Name + " type veth peer name " + Name + "p && ip addr add " + Address +
           "/24 dev " + Name + " && ip link set " + Name + "p up && ip link set " + Name + " up && ";
  };
  struct Case {
    const char* What;
    std::string Interfaces;  // shell commands, each ending in "&& "
    std::string Announced;
  };
  const Case cases[] = {
      {"nothing but loopback", "", "127.0.0.1"},
      {"one interface", veth("va", "10.200.0.1"), "10.200.0.1"},
      {"the default route's interface before one listed earlier",
       veth("va", "10.200.0.1") + veth("vb", "10.201.0.1") + "ip route add default dev vb && ",
       "10.201.0.1"},
      {"an interface that is down is left out",
       veth("va", "10.200.0.1") + veth("vb", "10.201.0.1") + "ip link set va down && ", "10.201.0.1"},
  };
  for (const auto& c : cases) {
    const std::string script = "mount --make-rprivate / && mount --bind hosts /etc/hosts && ip link set lo up && " +
                               c.Interfaces + "exec \"$0\" --headless";
    ChildProcess brelvo({"/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c", script, Binary}, dir.Path());
    EXPECT_TRUE(brelvo.WaitForOutput("TCP/IP initialized  : " + c.Announced + ":26000\n", 10000))
        << c.What << "\n" << brelvo.Out() << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << c.What << "\n" << brelvo.Err();
  }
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

// A display number that no X server here has a socket or a lock file for.
std::string AbsentDisplay() {
  for (int n = 99; n < 199; ++n) {
    const std::string number = std::to_string(n);
    if (access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) != 0 &&
        access(("/tmp/.X" + number + "-lock").c_str(), F_OK) != 0)
      return ":" + number;
  }
  return ":199";
}

std::string ProgramOnPath(const std::string& Name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + Name).c_str(), X_OK) == 0) return dir + "/" + Name;
  return "";
}

// Without --headless and without a display that can be opened, the program runs as
// with --headless, and says so in one line.
TEST(Headless, AStartWithoutADisplayRunsHeadless) {
  const std::string display = AbsentDisplay();
  TempDir dir;
  dir.Write("brelvo.ini", "[Proxy]\nTCPIP=0\nIPX=0\n");
  const std::string noSocket = dir.Path() + "/no-compositor";
  struct Case {
    EnvironmentChanges Environment;
    std::string Named;  // what the line says was tried
  };
  const Case cases[] = {
      {{{"DISPLAY", display.c_str()}}, "DISPLAY=" + display},
      {{{"DISPLAY", nullptr}}, "DISPLAY not set"},
      {{{"DISPLAY", ""}}, "DISPLAY not set"},
      {{{"DISPLAY", display.c_str()}, {"QT_QPA_PLATFORM", "xcb"}},
       "QT_QPA_PLATFORM=xcb, DISPLAY=" + display},
      {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", noSocket.c_str()}},
       "DISPLAY not set, WAYLAND_DISPLAY=" + noSocket},
      {{{"DISPLAY", display.c_str()}, {"WAYLAND_DISPLAY", noSocket.c_str()},
        {"XDG_SESSION_TYPE", "wayland"}, {"QT_QPA_PLATFORM", "wayland;xcb"}},
       "QT_QPA_PLATFORM=wayland;xcb, DISPLAY=" + display + ", WAYLAND_DISPLAY=" + noSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Named);
    EnvironmentChanges environment = {{"QT_QPA_PLATFORM", nullptr}, {"WAYLAND_DISPLAY", nullptr},
                                      {"WAYLAND_SOCKET", nullptr}, {"XDG_SESSION_TYPE", nullptr}};
    environment.insert(environment.end(), c.Environment.begin(), c.Environment.end());
    ChildProcess brelvo({Binary}, dir.Path(), environment);
    ASSERT_TRUE(brelvo.WaitForOutput("Brelvo 0.9 - Quake relay for UDP/IP and IPX clients\n", 10000))
        << brelvo.Out() << brelvo.Err();
    const std::string line = "brelvo: no display could be opened (" + c.Named + "): running headless\n";
    EXPECT_TRUE(brelvo.WaitForError(line, 2000)) << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), line), 1) << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), "brelvo: "), 1) << brelvo.Err();
  }
}

// With a display that can be opened (a virtual X server, where one is installed) the
// window is shown: nothing is said of a display.
TEST(Headless, AStartWithADisplayShowsTheWindow) {
  const std::string xvfb = ProgramOnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = AbsentDisplay();
  TempDir dir;
  dir.Write("brelvo.ini", "[Proxy]\nTCPIP=0\nIPX=0\n");
  ChildProcess server({xvfb, display, "-nolisten", "tcp"}, dir.Path());
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(WaitFor([&] { return access(socket.c_str(), F_OK) == 0; }, 10000)) << server.Err();
  {
    ChildProcess brelvo({Binary}, dir.Path(),
                        {{"DISPLAY", display.c_str()}, {"QT_QPA_PLATFORM", nullptr},
                         {"WAYLAND_DISPLAY", nullptr}, {"XDG_SESSION_TYPE", nullptr}});
    ASSERT_TRUE(brelvo.WaitForOutput("Brelvo 0.9 - Quake relay for UDP/IP and IPX clients\n", 10000))
        << brelvo.Out() << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
    EXPECT_EQ(brelvo.Err().find("no display"), std::string::npos) << brelvo.Err();
  }
  server.Signal(SIGTERM);  // it removes its socket and lock file as it ends
  EXPECT_NE(server.Wait(10000), -1);
}

std::string RelaySettings(unsigned short ListenPort, unsigned short ServerPort) {
  return "[Proxy]\nIPX=0\nRemoteHost=127.0.0.1\nRemotePort=" + std::to_string(ServerPort) +
         "\nLocalPort=" + std::to_string(ListenPort) + "\n";
}

// Standard output on a pipe that nobody reads (a pager, a stalled session): once the pipe
// is full the program goes on all the same. Every request gets through, a client connects,
// the counters come, SIGTERM ends it; the pipe holds the first lines, whole and in order.
TEST(Headless, AReaderThatStopsReadingHoldsNothingUp) {
  constexpr long Requests = 4000;  // some 180 KB of log: more than a pipe holds (64 KiB)
  TempDir dir;
  GameLoad game(1);
  const unsigned short port = UnusedListenPort();
  dir.Write("brelvo.ini", RelaySettings(port, game.Server().Port()));
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ChildProcess brelvo({Binary, "--headless"}, dir.Path(), {}, out[1]);
  close(out[1]);
  ASSERT_TRUE(WaitFor([&] { return !PortIsFree(port); }, 10000)) << "no listener";

  std::vector<std::unique_ptr<UdpPeer>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(std::make_unique<UdpPeer>());
  const auto pump = [&] { brelvo.ReadUntil([] { return false; }, 1); };
  EXPECT_EQ(Flood(Requests, port, game.Server(), senders, pump), Requests) << brelvo.Err();
  std::string error;
  EXPECT_TRUE(game.Connect(port, pump, error)) << error;
  EXPECT_TRUE(brelvo.WaitForError("| Packets from Client : " + std::to_string(Requests + 1) + "\n", 5000))
      << brelvo.Err();

  brelvo.Signal(SIGTERM);
  EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
  EXPECT_EQ(CrashReport(brelvo.Err()), "");
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Brelvo 0.9 - Quake relay for UDP/IP and IPX clients");
  EXPECT_EQ(lines[2], FloodLogLine(0, senders));
  EXPECT_TRUE(text.ends_with("\n"));
}

// The reader of standard output goes away (as in `brelvo --headless | head -1`), before
// the program's first line or after it: it says so once on standard error and goes on.
TEST(Headless, AReaderThatGoesAwayEndsNothing) {
  const std::string said = "brelvo: standard output is closed: log lines are no longer written there\n";
  for (const bool afterFirstLine : {false, true}) {
    SCOPED_TRACE(afterFirstLine ? "closed after the first line" : "closed before the start");
    TempDir dir;
    UdpPeer server;
    const unsigned short port = UnusedListenPort();
    dir.Write("brelvo.ini", RelaySettings(port, server.Port()));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildProcess brelvo({Binary, "--headless"}, dir.Path(), {}, out[1]);
    close(out[1]);
    if (afterFirstLine) {
      std::string first;
      char c = 0;
      while (first.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) first += c;
      EXPECT_EQ(first, "Brelvo 0.9 - Quake relay for UDP/IP and IPX clients\n");
    }
    close(out[0]);
    ASSERT_TRUE(WaitFor([&] { return !PortIsFree(port); }, 10000)) << "no listener";

    UdpPeer client;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.SendTo(port, ConnectRequestDatagram));
      std::string got;
      EXPECT_TRUE(ReceiveWithin(server, got, 10000, [&] { brelvo.ReadUntil([] { return false; }, 1); }))
          << i << "\n" << brelvo.Err();
    }
    EXPECT_TRUE(brelvo.WaitForError("| Packets from Client : 3\n", 5000)) << brelvo.Err();
    EXPECT_TRUE(brelvo.WaitForError(said, 5000)) << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), said), 1) << brelvo.Err();
    EXPECT_EQ(CrashReport(brelvo.Err()), "");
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
