// Clients that keep connecting while the process runs out of descriptors or of threads,
// in-process: every hand-off either makes a connection relay or fails cleanly (an error
// box or a log line, no reply, its sockets closed, the connection count unchanged), the
// listener keeps serving, and once resources are back the next client connects and
// everything held is given back when the relays end.
#include <sys/resource.h>

#include "brelvo_fixture.h"
#include "load_support.h"

using namespace brelvo_testing;

namespace {

enum class Outcome { Connected, NoReply, Dropped };

const char* Name(Outcome O) {
  return O == Outcome::Connected ? "connected" : O == Outcome::NoReply ? "no reply" : "dropped";
}

class Scarce : public Brelvo {
 protected:
  void SetUp() override {
    Port = UnusedListenPort();
    Open("[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" +
         std::to_string(Server.Port()) + "\nLocalPort=" + std::to_string(Port) + "\n");
    ASSERT_GE(Log().size(), 2u);
    ASSERT_TRUE(Log()[1].ends_with(":" + std::to_string(Port))) << Log()[1];
    for (int i = 0; i < Clients; ++i) {
      Players.push_back(std::make_unique<UdpPeer>());
      Games.push_back(std::make_unique<UdpPeer>());
    }
    Settle([] { return false; }, 300);
    getrlimit(RLIMIT_NOFILE, &SavedFiles);
    getrlimit(RLIMIT_AS, &SavedMemory);
  }
  void TearDown() override {
    setrlimit(RLIMIT_NOFILE, &SavedFiles);
    setrlimit(RLIMIT_AS, &SavedMemory);
    Brelvo::TearDown();
  }

  // One handshake of client Index through the listener, as a game makes it. Whether a
  // datagram is withheld is told by the listener's log line for it, not by waiting.
  Outcome Handshake(int Index) {
    std::string Got;
    unsigned short From = 0;
    Players[Index]->SendTo(Port, ConnectRequestDatagram);
    if (!AwaitUnlessLogged(Server, Got, &From, {"Can't create socket"})) return Outcome::Dropped;
    Server.SendTo(From, AcceptReplyDatagram(Games[Index]->Port()));
    if (!AwaitUnlessLogged(*Players[Index], Got, nullptr,
                           {"Can't create socket", "Connection request accepted, but no connection "
                                                   "relay could be set up: reply not forwarded"}))
      return Outcome::NoReply;
    return Outcome::Connected;
  }

  // Waits for a datagram on Peer, until one of Lines is logged (then for a moment more,
  // and false if none comes) or 10 seconds pass.
  bool AwaitUnlessLogged(const UdpPeer& Peer, std::string& Data, unsigned short* From,
                         const std::vector<std::string>& Lines) {
    const int Seen = Form->Memo1->Lines().Count();
    const auto Pump = [] { vcl::Application->ProcessMessages(); };
    bool Logged = false;
    const bool Came = WaitFor(
        [&] {
          if (ReceiveNow(Peer, Data, From)) return true;
          for (int i = Seen; i < Form->Memo1->Lines().Count() && !Logged; ++i)
            Logged = std::find(Lines.begin(), Lines.end(), Form->Memo1->Lines()[i]) != Lines.end();
          return Logged;
        },
        10000, Pump);
    if (Came && !Logged) return true;
    return ReceiveWithin(Peer, Data, 50, Pump, From);
  }

  // Silence: every relay ends, and the process holds what it held at Before.
  void ExpectAllGivenBack(const Holdings& Before, int RelaysBefore) {
    EXPECT_TRUE(Settle([] { return ConnectionCount == 0; }, 40000)) << ConnectionCount;
    EXPECT_EQ(PacketsFromClient, 0);
    EXPECT_EQ(PacketsFromServer, 0);
    EXPECT_TRUE(Settle([&] { return vcl::TThread::RunningCount() == RelaysBefore; }, 10000));
    Holdings After;
    Settle(
        [&] {
          After = HoldingsOf();
          return After.Threads == Before.Threads && After.Descriptors == Before.Descriptors;
        },
        10000);
    EXPECT_EQ(After.Descriptors, Before.Descriptors);
    EXPECT_EQ(After.Threads, Before.Threads);
  }

  static int Count(const std::string& Text, const std::string& What) {
    int N = 0;
    for (size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + 1)) ++N;
    return N;
  }
  int CountInLog(const std::string& Line) const {
    const auto L = Log();
    return static_cast<int>(std::count(L.begin(), L.end(), Line));
  }

  static constexpr int Room = 20;  // connection relays that fit
  static constexpr int Clients = Room + 6;
  unsigned short Port = 0;
  UdpPeer Server;
  std::vector<std::unique_ptr<UdpPeer>> Players, Games;
  rlimit SavedFiles{}, SavedMemory{};
};

// With descriptors for Room relays and Spare more, the next hand-offs go one of two
// ways. Spare 0: the listener has no descriptor for a new client's server-facing socket
// and drops its request (a log line), for every later client alike. Spare 1: that socket
// is made and the request forwarded, but the relay's client-side socket cannot be made,
// so its set-up fails (error box, the handed-over socket closed) and the reply is
// withheld; the descriptor comes back for the next client, who fares the same.
TEST_F(Scarce, DescriptorsRunOutWhileClientsKeepConnecting) {
  struct Case {
    int Spare;
    Outcome After;  // the outcome of every client past Room
  };
  const Case Cases[] = {{0, Outcome::Dropped}, {1, Outcome::NoReply}};
  ASSERT_GT(DescriptorLimit(), 1024);
  for (const auto& C : Cases) {
    SCOPED_TRACE("spare descriptors: " + std::to_string(C.Spare));
    const Holdings Before = HoldingsOf();
    const int RelaysBefore = vcl::TThread::RunningCount();
    const int FromServerBefore = PacketsFromServer;
    const std::string Withholding =
        "Connection request accepted, but no connection relay could be set up: reply not forwarded";
    const int WithheldBefore = CountInLog(Withholding);
    std::vector<Outcome> Got;
    {
      StderrCapture Err;
      // Every free descriptor number below the limit is taken, then exactly as many given
      // back as the relays that fit need (holes left in the table by earlier closes
      // would otherwise make room for more).
      NoSpareDescriptors Tight(static_cast<rlim_t>(Before.Descriptors + 4 * Room + 16));
      ASSERT_TRUE(Tight.Ok());
      for (int i = 0; i < 2 * Room + C.Spare; ++i) Tight.Spare();
      for (int i = 0; i < Clients - 1; ++i) Got.push_back(Handshake(i));
      Tight.Release();
      Err.Restore();
      const int Boxes = Count(Err.Text(), "Error : Can't create socket WSAError : 10024\n");
      EXPECT_EQ(Boxes, C.Spare == 0 ? 0 : Clients - 1 - Room) << Err.Text();
    }
    for (int i = 0; i < Clients - 1; ++i) {
      const Outcome Expected = i < Room ? Outcome::Connected : C.After;
      EXPECT_EQ(Name(Got[i]), std::string(Name(Expected))) << "client " << i;
    }
    EXPECT_EQ(ConnectionCount, Room);
    const int Withheld = C.Spare == 0 ? 0 : Clients - 1 - Room;
    EXPECT_EQ(CountInLog(Withholding) - WithheldBefore, Withheld);
    EXPECT_EQ(PacketsFromServer, FromServerBefore + Room + Withheld);
    // Nothing is held that a relay does not own: two sockets a relay.
    EXPECT_EQ(HoldingsOf().Descriptors, Before.Descriptors + 2 * Room);
    EXPECT_EQ(HoldingsOf().Threads, Before.Threads + Room);

    // Descriptors are back: the last client connects.
    EXPECT_EQ(Name(Handshake(Clients - 1)), std::string(Name(Outcome::Connected)));
    EXPECT_EQ(ConnectionCount, Room + 1);
    ExpectAllGivenBack(Before, RelaysBefore);
    for (auto& P : Players) P = std::make_unique<UdpPeer>();  // fresh clients for the next case
  }
}

// With address space for only a few more thread stacks, hand-offs past them find no
// thread for the relay: its set-up is undone (error box, sockets closed, connection
// count unchanged) and the reply withheld, while the listener keeps serving. The
// sanitizers reserve address space of their own beyond any such limit: plain build only.
TEST_F(Scarce, ThreadsRunOutWhileClientsKeepConnecting) {
  if (std::string(BuildKind) != "plain")
    GTEST_SKIP() << "address space limits need the plain build";
  const Holdings Before = HoldingsOf();
  const int RelaysBefore = vcl::TThread::RunningCount();
  long SizeKb = 0;
  {
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
      if (Line.rfind("VmSize:", 0) == 0) SizeKb = std::atol(Line.c_str() + 7);
  }
  rlimit Stack{};
  getrlimit(RLIMIT_STACK, &Stack);
  const long StackKb =
      Stack.rlim_cur == RLIM_INFINITY ? 8192 : static_cast<long>(Stack.rlim_cur / 1024);
  std::vector<Outcome> Got;
  std::string Errors;
  {
    StderrCapture Err;
    rlimit Tight = SavedMemory;
    Tight.rlim_cur = static_cast<rlim_t>(SizeKb + 4 * StackKb + 16384) * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &Tight), 0);
    for (int i = 0; i < Clients - 1; ++i) Got.push_back(Handshake(i));
    setrlimit(RLIMIT_AS, &SavedMemory);
    Err.Restore();
    Errors = Err.Text();
  }
  int Connected = 0, Failed = 0;
  for (int i = 0; i < Clients - 1; ++i) {
    EXPECT_NE(Name(Got[i]), std::string(Name(Outcome::Dropped))) << "client " << i;
    (Got[i] == Outcome::Connected ? Connected : Failed) += 1;
  }
  EXPECT_GT(Connected, 0);
  EXPECT_GT(Failed, 0) << "every relay found a thread: the limit did not bite";
  EXPECT_EQ(Count(Errors, "Error : Can't start relay thread WSAError : 10055\n"), Failed) << Errors;
  EXPECT_EQ(ConnectionCount, Connected);
  EXPECT_EQ(HoldingsOf().Descriptors, Before.Descriptors + 2 * Connected);
  EXPECT_EQ(HoldingsOf().Threads, Before.Threads + Connected);

  EXPECT_EQ(Name(Handshake(Clients - 1)), std::string(Name(Outcome::Connected)));
  EXPECT_EQ(ConnectionCount, Connected + 1);
  ExpectAllGivenBack(Before, RelaysBefore);
}

}  // namespace
