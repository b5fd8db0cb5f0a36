// The brelvo program as a user on a server runs it: headless, log on standard output,
// error boxes and counter changes on standard error, ended by a signal.
#include <gtest/gtest.h>

#include "brelvo_version.h"
#include "load_support.h"
#include "test_support.h"

using namespace brelvo_testing;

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
  EXPECT_EQ(out[0], "Brelvo " BRELVO_VERSION " - Quake relay for UDP/IP and IPX clients");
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

// Standard error carries the program's own lines only, also where no login session gave
// the process a runtime directory (a service, su, a container), and the program leaves
// nothing behind in the temporary folder.
TEST(Headless, StandardErrorHoldsNoToolkitNoiseAndNothingIsLeftBehind) {
  TempDir dir, tmp;
  dir.Write("brelvo.ini", "[Proxy]\nIPX=0\nLocalPort=" + std::to_string(UnusedListenPort()) + "\n");
  ChildProcess brelvo({Binary, "--headless"}, dir.Path(),
                      {{"XDG_RUNTIME_DIR", nullptr}, {"TMPDIR", tmp.Path().c_str()}});
  ASSERT_TRUE(brelvo.WaitForOutput("TCP/IP initialized", 10000)) << brelvo.Out() << brelvo.Err();
  brelvo.Signal(SIGTERM);
  EXPECT_EQ(brelvo.Wait(10000), 0);
  EXPECT_EQ(brelvo.Err(), "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}

TEST(Headless, TakenPortShowsBindErrorAndKeepsRunning) {
  TempDir dir;
  dir.Write("brelvo.ini", "[Proxy]\nIPX=0\n");
  UdpPeer squatter(26000);
  ChildProcess brelvo({Binary, "--headless"}, dir.Path());
  ASSERT_TRUE(brelvo.WaitForError("Error : Can\"t bind socket WSAError : 10048\n", 10000))
      << brelvo.Err();
  // Still alive: the banner is out and the process answers SIGINT like a closed window.
  EXPECT_TRUE(brelvo.WaitForOutput("Brelvo " BRELVO_VERSION, 2000));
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
           "/24 dev " + Name + " && ip link set " + Name + "p up && ip link set " + Name +
           " up && ";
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
       veth("va", "10.200.0.1") + veth("vb", "10.201.0.1") + "ip link set va down && ",
       "10.201.0.1"},
  };
  for (const auto& c : cases) {
    const std::string script =
        "mount --make-rprivate / && mount --bind hosts /etc/hosts && ip link set lo up && " +
        c.Interfaces + "exec \"$0\" --headless";
    ChildProcess brelvo({"/usr/bin/unshare", "--net", "--mount", "/bin/sh", "-c", script, Binary},
                        dir.Path());
    EXPECT_TRUE(brelvo.WaitForOutput("TCP/IP initialized  : " + c.Announced + ":26000\n", 10000))
        << c.What << "\n"
        << brelvo.Out() << brelvo.Err();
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
      {{{"DISPLAY", display.c_str()},
        {"WAYLAND_DISPLAY", noSocket.c_str()},
        {"XDG_SESSION_TYPE", "wayland"},
        {"QT_QPA_PLATFORM", "wayland;xcb"}},
       "QT_QPA_PLATFORM=wayland;xcb, DISPLAY=" + display + ", WAYLAND_DISPLAY=" + noSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Named);
    EnvironmentChanges environment = {{"QT_QPA_PLATFORM", nullptr},
                                      {"WAYLAND_DISPLAY", nullptr},
                                      {"WAYLAND_SOCKET", nullptr},
                                      {"XDG_SESSION_TYPE", nullptr}};
    environment.insert(environment.end(), c.Environment.begin(), c.Environment.end());
    ChildProcess brelvo({Binary}, dir.Path(), environment);
    ASSERT_TRUE(brelvo.WaitForOutput(
        "Brelvo " BRELVO_VERSION " - Quake relay for UDP/IP and IPX clients\n", 10000))
        << brelvo.Out() << brelvo.Err();
    const std::string line =
        "brelvo: no display could be opened (" + c.Named + "): running headless\n";
    EXPECT_TRUE(brelvo.WaitForError(line, 2000)) << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), line), 1) << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), "brelvo: "), 1) << brelvo.Err();
  }
}

// What a window manager shows of the program's top-level window on Display: a title that
// names the version, and the program's own icon, drawn at 16 and 32 pixels among others.
// Read with the X utilities, where they are installed.
void ExpectTitleAndIcon(const std::string& Display, const std::string& Dir) {
  const std::string xwininfo = ProgramOnPath("xwininfo"), xprop = ProgramOnPath("xprop");
  if (xwininfo.empty() || xprop.empty()) return;
  std::string window, listed, windowLine;
  // The window is mapped a moment after the banner is out, and may be listed for a moment
  // under the program's name before its caption is set.
  WaitFor(
      [&] {
        ChildProcess list({xwininfo, "-display", Display, "-root", "-children"}, Dir);
        list.Wait(5000);
        listed = list.Out();
        std::stringstream lines(listed);
        for (std::string line; std::getline(lines, line);) {
          if (line.find("(\"brelvo\" \"brelvo\")") == std::string::npos) continue;
          windowLine = line;
          window.clear();
          std::stringstream(line) >> window;
        }
        return windowLine.find("\"Brelvo\": (") != std::string::npos;
      },
      10000);
  ASSERT_FALSE(window.empty()) << "no window of class brelvo:\n" << listed;
  // Exactly the form's caption: nothing of the application's title added.
  EXPECT_NE(windowLine.find("\"Brelvo\": ("), std::string::npos) << windowLine;
  ChildProcess icon({xprop, "-display", Display, "-id", window, "_NET_WM_ICON"}, Dir);
  ASSERT_EQ(icon.Wait(10000), 0) << icon.Err();
  EXPECT_EQ(icon.Out().rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << icon.Out().substr(0, 200);
  EXPECT_NE(icon.Out().find("Icon (16 x 16)"), std::string::npos);
  EXPECT_NE(icon.Out().find("Icon (32 x 32)"), std::string::npos);
}

// With a display that can be opened (a virtual X server, where one is installed) the
// window is shown, with its title and icon: nothing is said of a display. Error boxes
// are windows there, not lines: a start whose two listeners both fail opens the first
// listener's box while the window is being made, and SIGTERM ends the program at once all
// the same, the box closing with it and the second one never opening.
TEST(Headless, AStartWithADisplayShowsTheWindow) {
  const std::string xvfb = ProgramOnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  TempDir dir;
  // The server picks a free display and names it on standard output once it takes
  // clients; without -noreset it would start anew when the program's look at the display
  // closes, and refuse the program's own connection meanwhile.
  ChildProcess server({xvfb, "-displayfd", "1", "-nolisten", "tcp", "-noreset"}, dir.Path());
  ASSERT_TRUE(server.ReadUntil([&] { return server.Out().find('\n') != std::string::npos; }, 10000))
      << server.Err();
  const std::string display = ":" + server.Out().substr(0, server.Out().find('\n'));
  UdpPeer squatter;
  const struct {
    const char* What;
    std::string Settings;
  } cases[] = {
      {"no relays", "[Proxy]\nTCPIP=0\nIPX=0\n"},
      // The UDP/IP listener's port is taken; there is no IPX network.
      {"an error box open", "[Proxy]\nLocalPort=" + std::to_string(squatter.Port()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    dir.Write("brelvo.ini", c.Settings);
    ChildProcess brelvo({Binary}, dir.Path(),
                        {{"DISPLAY", display.c_str()},
                         {"QT_QPA_PLATFORM", nullptr},
                         {"WAYLAND_DISPLAY", nullptr},
                         {"XDG_SESSION_TYPE", nullptr}});
    ASSERT_TRUE(brelvo.WaitForOutput(
        "Brelvo " BRELVO_VERSION " - Quake relay for UDP/IP and IPX clients\n", 10000))
        << brelvo.Out() << brelvo.Err();
    if (c.Settings.find("LocalPort") == std::string::npos) ExpectTitleAndIcon(display, dir.Path());
    // The box (if any) follows the banner at once; the signal may come before it opens,
    // or while it is open.
    brelvo.ReadUntil([] { return false; }, 300);
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
    EXPECT_EQ(brelvo.Err().find("no display"), std::string::npos) << brelvo.Err();
    EXPECT_EQ(brelvo.Err().find("Error :"), std::string::npos) << brelvo.Err();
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
  // A start under a sanitizer on a busy machine may take a while.
  ASSERT_TRUE(WaitFor([&] { return !PortIsFree(port); }, 30000))
      << "no listener\n"
      << (brelvo.ReadUntil([] { return false; }, 200), brelvo.Err());

  std::vector<std::unique_ptr<UdpPeer>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(std::make_unique<UdpPeer>());
  const auto pump = [&] { brelvo.ReadUntil([] { return false; }, 1); };
  EXPECT_EQ(Flood(Requests, port, game.Server(), senders, pump), Requests) << brelvo.Err();
  std::string error;
  EXPECT_TRUE(game.Connect(port, pump, error)) << error;
  EXPECT_TRUE(
      brelvo.WaitForError("| Packets from Client : " + std::to_string(Requests + 1) + "\n", 5000))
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
  const std::string said =
      "brelvo: standard output is closed: log lines are no longer written there\n";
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
    // A start under a sanitizer on a busy machine may take a while.
    ASSERT_TRUE(WaitFor([&] { return !PortIsFree(port); }, 30000))
        << "no listener\n"
        << (brelvo.ReadUntil([] { return false; }, 200), brelvo.Err());

    UdpPeer client;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.SendTo(port, ConnectRequestDatagram));
      std::string got;
      EXPECT_TRUE(
          ReceiveWithin(server, got, 10000, [&] { brelvo.ReadUntil([] { return false; }, 1); }))
          << i << "\n"
          << brelvo.Err();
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
  TempDir dir;
  ASSERT_EQ(mkfifo((dir.Path() + "/fifo.ini").c_str(), 0600), 0);
  const Case cases[] = {
      {{"--help"}, 0, "Usage: brelvo", ""},
      {{"-h"}, 0, "Usage: brelvo", ""},
      {{"--version"}, 0, "Brelvo " BRELVO_VERSION, ""},
      {{"-V"}, 0, "Brelvo " BRELVO_VERSION, ""},
      {{"--bogus"}, 2, "", "unknown argument '--bogus'"},
      {{"-x"}, 2, "", "unknown argument '-x'"},
      {{"--headless", "extra"}, 2, "", "unknown argument 'extra'"},
      // A settings file named on the command line must be there, and be a file.
      {{"--config", "missing.ini"},
       2,
       "",
       "brelvo: cannot read settings file missing.ini: No such file or directory\n"},
      {{"--headless", "--config=missing.ini"},
       2,
       "",
       "brelvo: cannot read settings file missing.ini: No such file or directory\n"},
      {{"--check-config", "--config", "missing.ini"},
       2,
       "",
       "brelvo: cannot read settings file missing.ini: No such file or directory\n"},
      {{"--config", "."},
       2,
       "",
       "brelvo: cannot read settings file .: not a regular file (a directory)\n"},
      {{"--config", "fifo.ini"},
       2,
       "",
       "brelvo: cannot read settings file fifo.ini: not a regular file (a FIFO)\n"},
      {{"--config", ""}, 2, "", "brelvo: cannot read settings file : No such file or directory\n"},
      {{"--config"}, 2, "", "brelvo: --config needs a FILE (try --help)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Binary};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(c.Args[0] + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
    ChildProcess brelvo(argv, dir.Path());
    EXPECT_EQ(brelvo.Wait(10000), c.ExitCode);
    EXPECT_NE(brelvo.Out().find(c.OutHas), std::string::npos) << brelvo.Out();
    EXPECT_NE(brelvo.Err().find(c.ErrHas), std::string::npos) << brelvo.Err();
    if (c.ExitCode == 2) {
      EXPECT_EQ(Lines(brelvo.Err()).size(), 1u) << brelvo.Err();
      EXPECT_EQ(brelvo.Out(), "");
    }
  }

  // The help names every option and where the settings come from.
  ChildProcess help({Binary, "--help"}, dir.Path());
  ASSERT_EQ(help.Wait(10000), 0);
  for (const char* part :
       {"--headless", "--config FILE", "--check-config", "-h, --help", "-V, --version",
        "brelvo.ini in the current", "[Proxy]", "[IPX]", "standard error"}) {
    EXPECT_NE(help.Out().find(part), std::string::npos) << part << "\n" << help.Out();
  }
}

// The values as taken from a file without a setting of its own.
const std::vector<std::string> DefaultValues = {
    "[Proxy] RemotePort=26000",
    "[Proxy] LocalPort=26000",
    "[Proxy] RemoteHost=",
    "[Proxy] Debug=0",
    "[Proxy] TCPIP=1",
    "[Proxy] IPX=1",
    "[Proxy] PublicAddress=",
    "[Proxy] SourceAddresses=",
    "[Proxy] Transparent=0",
    "[Proxy] OnePort=0",
    "[IPX] (no such section: no IPX network)",
};

// --check-config tells, one line each on standard error, what in the settings cannot be
// used, and lists the values taken on standard output; exit code 0 when there was
// nothing to tell, 1 otherwise. It starts no socket: a joined IPX network whose server
// never answers is not waited for.
TEST(Headless, CheckConfigTellsWhatCannotBeUsed) {
  struct Case {
    const char* What;
    std::string Settings;             // settings.ini, read through --config
    std::vector<std::string> Told;    // standard error, line by line
    std::vector<std::string> Values;  // lines that standard output holds (all of it: Exact)
    bool Exact = false;
  };
  const Case cases[] = {
      {"an empty file", "", {}, DefaultValues, true},
      {"every key, usable, in any case and form",
       "[proxy]\nremoteport=$6978\nLOCALPORT=0x2000\nRemoteHost=\"quake.example.org\"\nDebug=-3\n"
       "TCPIP=0\nIPX=1\nPublicAddress= 203.0.113.5:27500 \nSourceAddresses=10.0.0.20-10.0.0.35, "
       "10.0.0.40\nTransparent=1\nOnePort=1\n; a remark\n# another\n"
       "[IPX]\nMode=join\nPort=21300\nAddress=127.0.0.1\nSlotTimeout=0\nServer=127.0.0.1\nTunnelPort=0\n"
       "SlotsPerAddress=0\nBroadcastsPerSecond=$10\n",
       {},
       {"[Proxy] RemotePort=27000", "[Proxy] LocalPort=8192",
        "[Proxy] RemoteHost=quake.example.org", "[Proxy] Debug=1", "[Proxy] TCPIP=0",
        "[Proxy] IPX=1", "[Proxy] PublicAddress=203.0.113.5:27500",
        "[Proxy] SourceAddresses=10.0.0.20-10.0.0.35, 10.0.0.40", "[Proxy] Transparent=1",
        "[Proxy] OnePort=1", "[IPX] Mode=join", "[IPX] Port=21300", "[IPX] Address=127.0.0.1",
        "[IPX] SlotTimeout=0", "[IPX] Server=127.0.0.1", "[IPX] TunnelPort=0",
        "[IPX] SlotsPerAddress=0", "[IPX] BroadcastsPerSecond=16"},
       true},
      {"an unknown key, a value that gives its default",
       "[Proxy]\nRemoteHots=quake.example.org\nLocalPort=2711O\n",
       {"settings.ini:2: [Proxy] RemoteHots: unknown key (did you mean RemoteHost?)",
        "settings.ini:3: [Proxy] LocalPort: \"2711O\" is not an integer: the default, 26000, is taken"},
       {"[Proxy] LocalPort=26000", "[Proxy] RemoteHost="}},
      {"ports out of range",
       "[Proxy]\nLocalPort=70000\nRemotePort=-1\n[IPX]\nTunnelPort=65536\n",
       {"settings.ini:2: [Proxy] LocalPort: 70000 is out of range (1-65535): 4464 is taken",
        "settings.ini:3: [Proxy] RemotePort: -1 is out of range (1-65535): 65535 is taken",
        "settings.ini:5: [IPX] TunnelPort: 65536 is out of range (0-65535): 0 is taken"},
       {"[Proxy] LocalPort=4464", "[Proxy] RemotePort=65535", "[IPX] TunnelPort=0"}},
      {"both listeners switched off",
       "[Proxy]\nTCPIP=0\nIPX=$0\n",
       {"settings.ini:3: [Proxy] IPX: both listeners are switched off: Brelvo relays nothing"},
       {"[Proxy] TCPIP=0", "[Proxy] IPX=0"}},
      {"one listener switched off, the other on by a word that gives its default",
       "[Proxy]\nTCPIP=0\nIPX=off\n",
       {"settings.ini:3: [Proxy] IPX: \"off\" is not an integer (0 is off, any other is on): the default, 1, is "
        "taken"},
       {"[Proxy] IPX=1"}},
      {"flags by words",
       "[Proxy]\nDebug=yes\n",
       {"settings.ini:2: [Proxy] Debug: \"yes\" is not an integer (0 is off, any other is on): the default, 0, is "
        "taken"},
       {"[Proxy] Debug=0"}},
      {"an address that players cannot be told",
       "[Proxy]\nPublicAddress=quake host:70000\n",
       {"settings.ini:2: [Proxy] PublicAddress: \"quake host:70000\" is neither HOST nor HOST:PORT: players are "
        "told an address of this machine's own"},
       {"[Proxy] PublicAddress=quake host:70000"}},
      {"source addresses that are not a list of addresses and ranges",
       "[Proxy]\nSourceAddresses=10.0.0.9-10.0.0.1\n[IPX]\n[Proxy]\nSourceAddresses=x\n",
       {"settings.ini:2: [Proxy] SourceAddresses: the range \"10.0.0.9-10.0.0.1\" ends before it "
        "starts: the players of a server on another machine all come from this machine's own address",
        "settings.ini:4: [Proxy]: a second section of this name: the one of line 1 counts, this one is "
        "ignored"},
       {"[Proxy] SourceAddresses=10.0.0.9-10.0.0.1"}},
      {"keys set again, a second section, keys in the wrong section",
       "[Proxy]\nLocalPort=27000\nlocalport=27001\nMode=Host\n[IPX]\nLocalPort=5\nSlotTimeOut=5\n[PROXY]\n"
       "LocalPort=27002\n",
       {"settings.ini:3: [Proxy] LocalPort: set again: line 2 counts, this line is ignored",
        "settings.ini:4: [Proxy] Mode: unknown key (Mode is a key of [IPX])",
        "settings.ini:6: [IPX] LocalPort: unknown key (LocalPort is a key of [Proxy])",
        "settings.ini:8: [Proxy]: a second section of this name: the one of line 1 counts, this one is ignored"},
       {"[Proxy] LocalPort=27000", "[IPX] SlotTimeout=5"}},
      {"keys ahead of every header, a header that is misspelt, a line that is no KEY=VALUE",
       "LocalPort=27000\n[Porxy]\nIPX=0\n[IPX]\nMode Host\nSlotTimeout=-1\nSlotsPerAddres=2\n",
       {"settings.ini:1: LocalPort: ahead of every section header: ignored",
        "settings.ini:2: [Porxy]: unknown section (did you mean [Proxy]?)",
        "settings.ini:5: [IPX]: \"Mode Host\" is not a KEY=VALUE line: ignored",
        "settings.ini:6: [IPX] SlotTimeout: -1 is below 0: the default, 60, is taken",
        "settings.ini:7: [IPX] SlotsPerAddres: unknown key (did you mean SlotsPerAddress?)"},
       {"[Proxy] LocalPort=26000", "[Proxy] IPX=1", "[IPX] Mode=Host", "[IPX] SlotTimeout=60"}},
      {"an IPX section that gives no IPX network",
       "[IPX]\nMode=Hots\n",
       {"settings.ini:2: [IPX] Mode: no IPX network: Mode=Hots is neither Host nor Join"},
       {"[IPX] Mode=Hots"}},
      {"joining without a server",
       "[IPX]\n\nMode=Join\nServer=\n",
       {"settings.ini:3: [IPX] Mode: no IPX network: Mode=Join needs Server=, the IPX network's server"},
       {}},
      {"an IPX port that names none",
       "[IPX]\nPort=0\nAddress=localhost\n",
       {"settings.ini:3: [IPX] Address: no IPX network: Address=localhost is not a dotted IPv4 address of this "
        "machine"},
       {"[IPX] Port=0"}},
      {"an IPX port of 0 by the modulo",
       "[IPX]\nPort=65536\n",
       {"settings.ini:2: [IPX] Port: 65536 is out of range (0-65535): 0 is taken",
        "settings.ini:2: [IPX] Port: no IPX network: Port=0 names no UDP port"},
       {"[IPX] Port=0"}},
      {"a host name longer than a value can be",
       "[Proxy]\nRemoteHost=" + std::string(1500, 'q') + "\n",
       {"settings.ini:2: [Proxy] RemoteHost: the value is 1500 characters long: only its first 1023 are taken"},
       {"[Proxy] RemoteHost=" + std::string(1023, 'q')}},
      {"a control character",
       "[Proxy]\nRemoteHost=quake\x1b]0;x\x07\r\nLocal\tPort=1\n",
       {"settings.ini:3: [Proxy] Local\\x09Port: unknown key (did you mean LocalPort?)"},
       {"[Proxy] RemoteHost=quake\\x1B]0;x\\x07"}},
      {"a joined network whose server never answers is not waited for",
       "[IPX]\nMode=Join\nServer=127.0.0.1\nPort=" + std::to_string(UnusedListenPort()) + "\n",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    dir.Write("settings.ini", c.Settings);
    dir.Write("brelvo.ini", "[Proxy]\nBogus=1\n");  // not read: --config names another file
    ChildProcess brelvo({Binary, "--check-config", "--config", "settings.ini"}, dir.Path());
    EXPECT_EQ(brelvo.Wait(3000), c.Told.empty() ? 0 : 1);
    EXPECT_EQ(Lines(brelvo.Err()), c.Told);
    const auto out = Lines(brelvo.Out());
    if (c.Exact) {
      EXPECT_EQ(out, c.Values);
    } else {
      EXPECT_EQ(out.size(),
                c.Settings.find("[IPX]") == std::string::npos ? DefaultValues.size() : 18u)
          << brelvo.Out();
    }
    for (const auto& value : c.Values)
      EXPECT_NE(std::find(out.begin(), out.end(), value), out.end()) << value << "\n"
                                                                     << brelvo.Out();
  }
}

// Without --config: brelvo.ini in the current directory, named as it is read; missing,
// it has nothing to tell, and one that is not a regular file is told once.
TEST(Headless, CheckConfigReadsBrelvoIniInTheCurrentDirectory) {
  {
    TempDir dir;
    ChildProcess brelvo({Binary, "--check-config"}, dir.Path());
    EXPECT_EQ(brelvo.Wait(3000), 0);
    EXPECT_EQ(brelvo.Err(), "");
    EXPECT_EQ(Lines(brelvo.Out()), DefaultValues);
  }
  {
    TempDir dir;
    dir.Write("brelvo.ini", "[Proxy]\nLocalPort=x\n");
    ChildProcess brelvo({Binary, "--check-config"}, dir.Path());
    EXPECT_EQ(brelvo.Wait(3000), 1);
    EXPECT_EQ(
        brelvo.Err(),
        "./brelvo.ini:2: [Proxy] LocalPort: \"x\" is not an integer: the default, 26000, is taken\n");
  }
  {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.Path() + "/brelvo.ini").c_str(), 0600), 0);
    ChildProcess brelvo({Binary, "--check-config"}, dir.Path());
    EXPECT_EQ(brelvo.Wait(3000), 1);
    EXPECT_EQ(
        brelvo.Err(),
        "brelvo: ./brelvo.ini is not a regular file (a FIFO): every setting takes its default\n");
    EXPECT_EQ(Lines(brelvo.Out()), DefaultValues);
  }
}

// At every start, with a window or without, the same lines come first on standard error,
// and the program runs on the values of the reading rules.
TEST(Headless, EveryStartTellsWhatCannotBeUsed) {
  TempDir dir;
  dir.Write("brelvo.ini", "[Proxy]\nRemoteHots=x\nTCPIP=0\nIPX=0\nDebug=yes\n");
  const std::string told =
      "./brelvo.ini:2: [Proxy] RemoteHots: unknown key (did you mean RemoteHost?)\n"
      "./brelvo.ini:4: [Proxy] IPX: both listeners are switched off: Brelvo relays nothing\n"
      "./brelvo.ini:5: [Proxy] Debug: \"yes\" is not an integer (0 is off, any other is on): the default, 0, is "
      "taken\n";
  const std::vector<std::string> starts[] = {{Binary, "--headless"}, {Binary}};
  for (const auto& argv : starts) {
    SCOPED_TRACE(argv.size() == 1 ? "without --headless" : "--headless");
    ChildProcess brelvo(argv, dir.Path(),
                        {{"DISPLAY", nullptr},
                         {"WAYLAND_DISPLAY", nullptr},
                         {"QT_QPA_PLATFORM", argv.size() == 1 ? nullptr : "offscreen"}});
    ASSERT_TRUE(
        brelvo.WaitForOutput("Brelvo 0.9 - Quake relay for UDP/IP and IPX clients\n", 10000))
        << brelvo.Out() << brelvo.Err();
    EXPECT_TRUE(brelvo.WaitForError(told, 2000)) << brelvo.Err();
    EXPECT_EQ(brelvo.Err().find(told), 0u) << brelvo.Err();
    EXPECT_EQ(Count(brelvo.Err(), "./brelvo.ini:"), 3) << brelvo.Err();
    brelvo.Signal(SIGTERM);
    EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
  }
}

// --config names the file for both sections: [Proxy] for the listeners and [IPX] for the
// IPX network, by a name relative to the current directory.
TEST(Headless, ConfigNamesTheFileOfBothSections) {
  TempDir dir;
  const unsigned short localPort = UnusedListenPort();
  const unsigned short ipxPort = UnusedListenPort();
  dir.Write("brelvo.ini", "[Proxy]\nTCPIP=0\nIPX=0\n");
  ASSERT_EQ(mkdir((dir.Path() + "/sub").c_str(), 0700), 0);
  dir.Write("sub/other.ini",
            "[Proxy]\nLocalPort=" + std::to_string(localPort) +
                "\n[IPX]\nMode=Host\nAddress=127.0.0.1\nPort=" + std::to_string(ipxPort) + "\n");
  ChildProcess brelvo({Binary, "--headless", "--config", "sub/other.ini"}, dir.Path());
  EXPECT_TRUE(brelvo.WaitForOutput(":" + std::to_string(localPort) + "\n", 10000))
      << brelvo.Out() << brelvo.Err();
  EXPECT_TRUE(brelvo.WaitForOutput("IPX initialized  : 00000000:", 10000))
      << brelvo.Out() << brelvo.Err();
  brelvo.Signal(SIGTERM);
  EXPECT_EQ(brelvo.Wait(10000), 0) << brelvo.Err();
  EXPECT_EQ(brelvo.Err().find("Error"), std::string::npos) << brelvo.Err();
  EXPECT_EQ(brelvo.Err().find("IPX:"), std::string::npos) << brelvo.Err();
}

}  // namespace
