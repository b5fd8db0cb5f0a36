// Hundreds of clients at once through the program's own listener, in-process: every
// client connects, all of them play at the game's rates for a while, then fall silent
// until their connection relays end. Every datagram is accounted for, and the process
// holds what it held before: descriptors, threads, memory.
//
// Sizes (environment variables, defaults by build: plain / address / thread):
//   BRELVO_SOAK_CLIENTS    300 / 200 / 100 clients
//   BRELVO_SOAK_SECONDS    10 seconds of play
//   BRELVO_SOAK_MEMORY_KB  resident memory that may stay afterwards: 4 / 32 / 96 MiB.
//     Free memory goes back to the system before each reading; what stays is what the
//     allocators keep for themselves (the C library's per-thread arenas; the address
//     sanitizer's records of ended threads) and, in the thread build, the sanitizer's
//     history of every thread that ended, about half a MiB a thread.
#include "brelvo_fixture.h"
#include "load_support.h"

using namespace brelvo_testing;

namespace {

class Soak : public Brelvo {
 protected:
  void SetUp() override {
    Port = UnusedListenPort();
    Load = std::make_unique<GameLoad>(Clients);
    Open("[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" +
         std::to_string(Load->Server().Port()) + "\nLocalPort=" + std::to_string(Port) + "\n");
    const std::string Listening = ":" + std::to_string(Port);
    ASSERT_GE(Log().size(), 2u);
    ASSERT_TRUE(Log()[1].ends_with(Listening)) << Log()[1];
    // Whatever the toolkit starts lazily has started once it has handled its messages.
    Settle([] { return false; }, 300);
  }
  void TearDown() override {
    Brelvo::TearDown();
    Load.reset();
  }

  const int Clients = Sized("BRELVO_SOAK_CLIENTS", 300, 200, 100);
  const int Seconds = Sized("BRELVO_SOAK_SECONDS", 10, 10, 10);
  const long MemoryKb = Sized("BRELVO_SOAK_MEMORY_KB", 4096, 32768, 98304);
  unsigned short Port = 0;
  std::unique_ptr<GameLoad> Load;
};

TEST_F(Soak, HundredsOfClientsPlayAtOnceAndLeaveNothingBehind) {
  ASSERT_GT(DescriptorLimit(), 4L * Clients + 256)
      << "too few descriptors for " << Clients << " clients";
  ReleaseFreeMemory();
  const Holdings Before = HoldingsOf();
  const int RelaysBefore = vcl::TThread::RunningCount();  // the listener
  const auto Pump = [] { vcl::Application->ProcessMessages(); };

  std::string Error;
  ASSERT_TRUE(Load->Connect(Port, Pump, Error)) << Error;
  EXPECT_EQ(ConnectionCount, Clients);
  // Every connection relay holds two sockets and a thread.
  const Holdings Connected = HoldingsOf();
  EXPECT_EQ(Connected.Descriptors, Before.Descriptors + 2 * Clients);
  EXPECT_EQ(Connected.Threads, Before.Threads + Clients);
  EXPECT_EQ(vcl::TThread::RunningCount(), RelaysBefore + Clients);

  Load->Play(Seconds, Pump);
  Load->Drain(5000, Pump);
  const Holdings Playing = HoldingsOf();
  const GameLoad::Counts& C = Load->Totals();
  EXPECT_EQ(ConnectionCount, Clients) << "a connection relay ended while its client played";
  EXPECT_GE(C.Sent, 20L * Seconds * Clients * 9 / 10);  // every client played at its rate
  // Loopback loses nothing: every datagram reaches the server, and every echo its client.
  EXPECT_EQ(C.AtServer, C.Sent);
  EXPECT_EQ(C.Echoed, C.AtServer);
  EXPECT_EQ(C.AtClients, C.Echoed);
  EXPECT_EQ(C.Misrouted, 0);
  EXPECT_EQ(C.OutOfOrder, 0);
  // The counters count the requests and replies of the handshakes too.
  EXPECT_EQ(PacketsFromClient, Clients + C.Sent);
  EXPECT_EQ(PacketsFromServer, Clients + C.Echoed);

  // Silence: every connection relay ends after 15 seconds and takes what it held along.
  EXPECT_TRUE(Settle([] { return ConnectionCount == 0; }, 40000)) << ConnectionCount;
  EXPECT_EQ(PacketsFromClient, 0);
  EXPECT_EQ(PacketsFromServer, 0);
  EXPECT_TRUE(Settle([&] { return vcl::TThread::RunningCount() == RelaysBefore; }, 10000));
  Holdings After;
  ReleaseFreeMemory();
  Settle(
      [&] {
        After = HoldingsOf();
        return After.Threads == Before.Threads && After.Descriptors == Before.Descriptors;
      },
      10000);
  EXPECT_EQ(After.Descriptors, Before.Descriptors);
  EXPECT_EQ(After.Threads, Before.Threads);
  EXPECT_LE(After.RssKb, Before.RssKb + MemoryKb)
      << "peak " << Playing.RssKb << " KiB, " << (Playing.RssKb - Before.RssKb) / Clients
      << " KiB a connection";

  const std::string Figures =
      std::to_string(Clients) + " clients, " + std::to_string(C.Sent) + " datagrams up, " +
      std::to_string(C.AtClients) + " back, lost " + std::to_string(C.Sent - C.AtServer) +
      " up and " + std::to_string(C.Echoed - C.AtClients) + " back; before: " + Describe(Before) +
      "; playing: " + Describe(Playing) + "; after: " + Describe(After);
  RecordProperty("figures", Figures);
  std::printf("soak (%s build): %s\n", BuildKind, Figures.c_str());
}

}  // namespace
