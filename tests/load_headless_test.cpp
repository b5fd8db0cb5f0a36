// The brelvo binary under load, as a black box: a flood of requests whose every log line
// reaches standard output while the program's memory stays as it was, a flood while
// standard output stalls, SIGTERM while hundreds of connection relays are busy, and more
// connections than the descriptor limit it was started with.
// Under the sanitizer builds this runs the sanitized binary, so a report of theirs at
// the end of the process fails the test too.
//
// Sizes (environment variables, defaults by build: plain / address / thread):
//   BRELVO_FLOOD_REQUESTS     200000 / 40000 / 30000 requests
//   BRELVO_FLOOD_MEMORY_KB    8192 / 16384 / 32768 KiB more resident memory after the
//                             flood than before, at most
//   BRELVO_SHUTDOWN_CLIENTS   300 / 200 / 200 live connections
#include <gtest/gtest.h>

#include <thread>

#include "load_support.h"

using namespace brelvo_testing;

namespace {

const std::string Binary = BRELVO_BINARY;

std::string Settings(unsigned short ListenPort, unsigned short ServerPort) {
  return "[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" + std::to_string(ServerPort) +
         "\nLocalPort=" + std::to_string(ListenPort) + "\n";
}

// The child's environment for a measure of its memory: the address sanitizer keeps
// freed memory aside (256 MiB of it) to catch uses after free, which would count as
// resident; a small quarantine still catches those of recent blocks.
EnvironmentChanges MeasuredEnvironment() {
  const char* Asan = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(Asan ? Asan : "") + ":quarantine_size_mb=4"}};
}

// Every request is logged, so every one is a line on standard output, and the log that
// nobody sees holds no more than a screen of them: the program's resident memory after
// the flood is what it was before. A connection relay, which logs nothing per datagram,
// is timed meanwhile: its round trips a second with the listener quiet and during the
// flood are reported.
TEST(HeadlessUnderLoad, EveryLogLineOfAFloodReachesStandardOutput) {
  const long Requests = Sized("BRELVO_FLOOD_REQUESTS", 200000, 40000, 30000);
  const long MemoryKb = Sized("BRELVO_FLOOD_MEMORY_KB", 8192, 16384, 32768);
  TempDir Dir;
  GameLoad Game(1);  // the fake server, and one client with a connection relay
  const unsigned short Port = UnusedListenPort();
  Dir.Write("brelvo.ini", Settings(Port, Game.Server().Port()));
  ChildOptions Options = CountedOutput({Binary, "--headless"}, Dir.Path());
  Options.environment = MeasuredEnvironment();
  ChildProcess Brelvo(Options);
  ASSERT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.Lines() >= 2; }, 10000)) << Brelvo.Err();
  ASSERT_NE(Brelvo.Out().find("TCP/IP initialized  : "), std::string::npos) << Brelvo.Out();
  const auto Pump = [&] { Brelvo.Read(0); };
  std::string Error;
  ASSERT_TRUE(Game.Connect(Port, Pump, Error)) << Error;
  const auto Trips = [&](double Seconds, const std::function<bool()>& Stop) {
    return MeasureRoundTrips(Game.ClientOf(0), Game.ClientSideOf(0), Game.GameOf(0),
                             Game.ServerSideOf(0), Seconds, Stop);
  };
  const RoundTrips Quiet = Trips(2, [] { return false; });
  EXPECT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.Lines() >= 5; }, 5000));
  const long LinesBefore = Brelvo.Lines();  // banner, listener, the connection's three
  const Holdings Before = HoldingsOf(std::to_string(Brelvo.Pid()));

  std::vector<std::unique_ptr<UdpPeer>> Senders;
  for (int i = 0; i < 16; ++i) Senders.push_back(std::make_unique<UdpPeer>());
  std::atomic<bool> FloodOver{false};
  RoundTrips Busy;
  std::thread Pinger([&] { Busy = Trips(240, [&] { return FloodOver.load(); }); });
  const auto Start = Clock::now();
  const long Arrived = Flood(Requests, Port, Game.Server(), Senders, Pump);
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  FloodOver = true;
  Pinger.join();
  EXPECT_EQ(Arrived, Requests);

  UdpPeer Last;  // the newest request, from a socket of its own
  ASSERT_TRUE(Last.SendTo(Port, FloodRequests()[0].Datagram));
  const long Expected = LinesBefore + Requests + 1;
  EXPECT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.Lines() >= Expected; }, 30000));
  EXPECT_EQ(Brelvo.Lines(), Expected);
  EXPECT_EQ(Brelvo.LastLine(),
            "Connection Request from 127.0.0.1 Port " + std::to_string(Last.Port()));
  EXPECT_EQ(Quiet.Wrong + Quiet.Missing, 0);
  EXPECT_EQ(Busy.Wrong + Busy.Missing, 0);
  EXPECT_GT(Busy.Count, 0);
  const Holdings After = HoldingsOf(std::to_string(Brelvo.Pid()));
  EXPECT_LE(After.RssKb - Before.RssKb, MemoryKb)
      << "resident " << Before.RssKb << " KiB before the flood, " << After.RssKb << " KiB after";

  Brelvo.Signal(SIGTERM);
  EXPECT_EQ(Brelvo.Wait(20000), 0) << Brelvo.Err();
  EXPECT_EQ(CrashReport(Brelvo.Err()), "");
  std::printf("headless flood (%s build): %ld requests in %.1f s (%.0f a second), %ld lines on "
              "standard output; resident %.1f MiB before, %.1f MiB after; connection relay: "
              "%.0f round trips a second quiet, %.0f during the flood\n",
              BuildKind, Requests, Seconds, Requests / Seconds, Brelvo.Lines(),
              Before.RssKb / 1024.0, After.RssKb / 1024.0, Quiet.PerSecond(), Busy.PerSecond());
}

// A flood while nobody reads standard output: every request still gets through. Lines
// that find the program's queue for standard output full (1 MiB) are dropped; once the
// reader reads again it gets every line that was kept, in order, then in the place of
// those that went one line "N log lines dropped", then the lines that came later.
TEST(HeadlessUnderLoad, AFloodWhileStandardOutputStallsDropsLinesAndSaysHowMany) {
  constexpr long Requests = 40000;  // 1.8 MB of log: more than the pipe and the queue hold
  TempDir Dir;
  UdpPeer Server;
  const unsigned short Port = UnusedListenPort();
  Dir.Write("brelvo.ini", Settings(Port, Server.Port()));
  ChildProcess Brelvo(CountedOutput({Binary, "--headless"}, Dir.Path()));
  ASSERT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.Lines() >= 2; }, 10000)) << Brelvo.Err();
  ASSERT_EQ(Brelvo.Lines(), 2);  // banner, listener

  std::vector<std::unique_ptr<UdpPeer>> Senders;
  for (int i = 0; i < 16; ++i) Senders.push_back(std::make_unique<UdpPeer>());
  UdpPeer Last;
  const std::string LastLine =
      "Connection Request from 127.0.0.1 Port " + std::to_string(Last.Port());
  long Next = 0, Notices = 0, Kept = 0;
  std::string Wrong;
  Brelvo.OnEachLine([&](const std::string& Line) {
    long Dropped = 0;
    int Used = 0;
    if (std::sscanf(Line.c_str(), "%ld log lines dropped%n", &Dropped, &Used) == 1 &&
        Used == static_cast<int>(Line.size()) && Dropped > 0 && Next + Dropped <= Requests) {
      Next += Dropped;
      ++Notices;
    } else if (Next < Requests && Line == FloodLogLine(Next, Senders)) {
      ++Next;
      ++Kept;
    } else if (!(Next == Requests && Line == LastLine) && Wrong.empty()) {
      Wrong = "request " + std::to_string(Next) + ": \"" + Line + "\"";
    }
  });

  EXPECT_EQ(Flood(Requests, Port, Server, Senders, [] {}), Requests) << "the listener stalled";
  // Reading again, every request is accounted for without another line to follow.
  EXPECT_TRUE(Brelvo.ReadUntil([&] { return Next == Requests || !Wrong.empty(); }, 30000))
      << Brelvo.Lines() << " lines, the last: " << Brelvo.LastLine();
  EXPECT_GE(Notices, 1);
  ASSERT_TRUE(Last.SendTo(Port, FloodRequests()[0].Datagram));
  EXPECT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.LastLine() == LastLine; }, 10000))
      << Brelvo.Lines() << " lines, the last: " << Brelvo.LastLine();
  EXPECT_EQ(Wrong, "");
  EXPECT_EQ(Next, Requests);
  EXPECT_LT(Kept, Requests);
  EXPECT_EQ(Brelvo.Lines(), 2 + Kept + Notices + 1);

  Brelvo.Signal(SIGTERM);
  EXPECT_EQ(Brelvo.Wait(20000), 0) << Brelvo.Err();
  EXPECT_EQ(CrashReport(Brelvo.Err()), "");
  std::printf("flood with standard output stalled (%s build): %ld requests, %ld lines kept, "
              "%ld dropped, told in %ld notices\n",
              BuildKind, Requests, Kept, Requests - Kept, Notices);
}

TEST(HeadlessUnderLoad, SigtermWithHundredsOfBusyConnectionsEndsPromptlyAndCleanly) {
  const int Clients = Sized("BRELVO_SHUTDOWN_CLIENTS", 300, 200, 200);
  RaiseDescriptorLimit();  // two sockets a client here
  ASSERT_GT(DescriptorLimit(), 2L * Clients + 256)
      << "too few descriptors for " << Clients << " clients";
  TempDir Dir;
  GameLoad Load(Clients);
  const unsigned short Port = UnusedListenPort();
  Dir.Write("brelvo.ini", Settings(Port, Load.Server().Port()));
  ChildProcess Brelvo(CountedOutput({Binary, "--headless"}, Dir.Path()));
  ASSERT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.Lines() >= 2; }, 10000)) << Brelvo.Err();
  const auto Pump = [&] { Brelvo.Read(0); };

  std::string Error;
  ASSERT_TRUE(Load.Connect(Port, Pump, Error)) << Error;
  Load.Play(2, Pump);
  const Holdings Busy = HoldingsOf(std::to_string(Brelvo.Pid()));
  EXPECT_GE(Busy.Threads, Clients);
  EXPECT_TRUE(Brelvo.ReadUntil(
      [&] {
        return Brelvo.Err().find("Connections : " + std::to_string(Clients) + " |") !=
               std::string::npos;
      },
      5000))
      << Brelvo.Err();

  EXPECT_EQ(Load.Totals().Misrouted, 0);

  // SIGTERM right behind the clients' last datagrams, while the relays still pass them
  // on. From here on nothing more is sent: the ports of relays that have ended may be
  // taken by other sockets at once.
  Brelvo.Signal(SIGTERM);
  const auto Signalled = Clock::now();
  Load.Listen(20000, Pump, [&] { return Brelvo.Ended(); });
  const double Seconds = std::chrono::duration<double>(Clock::now() - Signalled).count();
  ASSERT_TRUE(Brelvo.Ended()) << "still running 20 s after SIGTERM";
  EXPECT_EQ(Brelvo.EndSignal(), 0);
  EXPECT_EQ(Brelvo.Wait(0), 0) << Brelvo.Err();
  EXPECT_EQ(CrashReport(Brelvo.Err()), "");
  const GameLoad::Counts& C = Load.Totals();
  std::printf("shutdown (%s build): %d connections (%s), %ld datagrams relayed each way, "
              "ended %.2f s after SIGTERM\n",
              BuildKind, Clients, Describe(Busy).c_str(), C.AtClients, Seconds);
}

// Started with a soft limit of 256 open files, brelvo raises it to the hard limit and
// holds more connections than the soft limit would have let it.
TEST(HeadlessUnderLoad, HoldsMoreConnectionsThanTheSoftDescriptorLimitItStartedWith) {
  constexpr int Clients = 200;  // two descriptors each in brelvo: 400 in all
  RaiseDescriptorLimit();
  ASSERT_GT(DescriptorLimit(), 2L * Clients + 256)
      << "too few descriptors for " << Clients << " clients";
  TempDir Dir;
  GameLoad Load(Clients);
  const unsigned short Port = UnusedListenPort();
  Dir.Write("brelvo.ini", Settings(Port, Load.Server().Port()));
  ChildOptions Options = CountedOutput({Binary, "--headless"}, Dir.Path());
  Options.in_child = [] {
    rlimit Limit{};
    getrlimit(RLIMIT_NOFILE, &Limit);
    Limit.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &Limit);
  };
  ChildProcess Brelvo(Options);
  ASSERT_TRUE(Brelvo.ReadUntil([&] { return Brelvo.Lines() >= 2; }, 10000)) << Brelvo.Err();
  std::string Limits;
  {
    std::ifstream In("/proc/" + std::to_string(Brelvo.Pid()) + "/limits");
    for (std::string Line; std::getline(In, Line);)
      if (Line.rfind("Max open files", 0) == 0) Limits = Line;
  }
  std::stringstream Fields(Limits.substr(std::strlen("Max open files")));
  std::string Soft, Hard;
  Fields >> Soft >> Hard;
  EXPECT_EQ(Soft, Hard) << Limits;
  EXPECT_NE(Soft, "256") << Limits;

  std::string Error;
  EXPECT_TRUE(Load.Connect(
      Port, [&] { Brelvo.Read(0); }, Error))
      << Error;
  const Holdings Held = HoldingsOf(std::to_string(Brelvo.Pid()));
  EXPECT_GT(Held.Descriptors, 2 * Clients);
  EXPECT_EQ(Brelvo.Err().find("Error :"), std::string::npos) << Brelvo.Err();
  Brelvo.Signal(SIGTERM);
  EXPECT_EQ(Brelvo.Wait(20000), 0) << Brelvo.Err();
  EXPECT_EQ(CrashReport(Brelvo.Err()), "");
}

}  // namespace
