// Real game servers (QuakeSpasm and DarkPlaces, the Debian packages) on loopback with
// game data of our own, joined by scripted game clients: directly, and through the brelvo
// binary as a relay in front of the server. A test skips when its server or the QuakeC
// compiler that builds the game is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "../test_support.h"
#include "gameserver_support.h"
#include "netquake_client.h"

using namespace brelvo_testing;
using netquake::GameClient;

namespace {

// One of the two ways in which the players of a test of both reach a server of their
// own (GameServerTest::EachWay).
struct Way {
  int Index;         // 0: direct, 1: through brelvo
  std::string Name;  // for what the test prints
  GameServer& Server;
  BrelvoRelay* Relay;  // none for the direct way

  unsigned short Port() const { return Relay ? Relay->Port() : Server.Port(); }
  // The server's own count of its players, asked directly.
  int PlayersOnServer() const { return netquake::PlayersOnServer(Server.Port()); }
  std::string Diagnostics() const {
    std::string Out = "--- server log (" + Name + ")\n" + Server.Log();
    if (Relay) Out += "--- brelvo log\n" + Relay->Log();
    return Out;
  }
};

// The ports, as the test prints them.
std::string PortList(const std::vector<unsigned short>& Ports) {
  std::string Out;
  for (const unsigned short P : Ports) Out += (Out.empty() ? "" : " ") + std::to_string(P);
  return Out.empty() ? "none" : Out;
}

class GameServerTest : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (const std::string Why = WhyNoServer(GetParam().Program, Program_); !Why.empty())
      GTEST_SKIP() << Why;
    Server_ = std::make_unique<GameServer>(Program_, GetParam());
    ASSERT_TRUE(Server_->Ready()) << GetParam().Name << " does not answer:\n" << Server_->Log();
  }

  std::string Diagnostics() const {
    std::string Out = "--- server log\n" + Server_->Log();
    if (Relay_) Out += "--- brelvo log\n" + Relay_->Log();
    return Out;
  }
  void StartBrelvo() {
    Relay_ = std::make_unique<BrelvoRelay>(Server_->Port());
    ASSERT_TRUE(Relay_->Ready()) << Relay_->Log();
  }
  // Runs Round for each of the two ways at once, each on a server of its own that has
  // just started: the players join one directly and the other through brelvo, so that
  // what the server makes of them can be compared. Each round has a thread of its own.
  void EachWay(const std::function<void(const Way&)>& Round) {
    GameServer Direct(Program_, GetParam()), Behind(Program_, GetParam());
    ASSERT_TRUE(Direct.Ready()) << GetParam().Name << " does not answer:\n" << Direct.Log();
    ASSERT_TRUE(Behind.Ready()) << GetParam().Name << " does not answer:\n" << Behind.Log();
    BrelvoRelay Relay(Behind.Port());
    ASSERT_TRUE(Relay.Ready()) << Relay.Log();
    const Way Ways[2] = {{0, "direct", Direct, nullptr}, {1, "through brelvo", Behind, &Relay}};
    std::thread Rounds[2];
    for (int i = 0; i < 2; ++i) Rounds[i] = std::thread([&Round, &Ways, i] { Round(Ways[i]); });
    for (std::thread& T : Rounds) T.join();
  }
  void Print(const std::string& How, const GameClient& Client) const {
    std::printf("[%s %s] %s\n", GetParam().Name.c_str(), How.c_str(), Client.Describe().c_str());
    std::fflush(stdout);
  }

  std::string Program_;
  std::unique_ptr<GameServer> Server_;
  std::unique_ptr<BrelvoRelay> Relay_;
};

TEST_P(GameServerTest, PlayerJoinsDirectlyAndGetsUpdates) {
  GameClient Player("direct");
  ASSERT_TRUE(Join(Player, Server_->Port())) << Player.Describe() << "\n" << Diagnostics();
  Print("direct", Player);
  EXPECT_EQ(Player.SignonStage(), 3);
  EXPECT_EQ(Player.Protocol(), GetParam().Protocol);
  EXPECT_GT(UpdatesInPlay(Player, 1000), 0) << Player.Describe() << "\n" << Diagnostics();
}

// What the server does with a second player from the same IP address: the reason why a
// relay, whose players would all come from one address, must take care with such a server.
TEST_P(GameServerTest, SecondPlayerFromTheSameAddress) {
  GameClient First("first"), Second("second");
  ASSERT_TRUE(Join(First, Server_->Port())) << First.Describe() << "\n" << Diagnostics();
  Second.Start(Server_->Port());
  if (GetParam().SecondPlayer == SecondFromOneAddress::ReplacesTheFirst) {
    ASSERT_TRUE(ServeUntilInGame(Second, {&First, &Second})) << Second.Describe() << "\n"
                                                             << Diagnostics();
    Print("first direct", First);
    Print("second direct", Second);
    EXPECT_GE(Second.ConnectRequests(), 2)
        << "the first request closes the first player's connection";

    Play({&First, &Second}, 500);  // what was on the way before the second joined
    const auto Since = netquake::Clock::now();
    Play({&First, &Second}, 2000);
    EXPECT_GT(Second.UpdatesSince(Since), 0) << Second.Describe();
    EXPECT_EQ(First.UpdatesSince(Since), 0) << First.Describe() << "\n" << Diagnostics();
  } else {
    const auto Since = netquake::Clock::now();
    Play({&First, &Second}, 3500);
    Print("first direct", First);
    Print("second direct, while the first plays", Second);
    EXPECT_FALSE(Second.Accepted()) << Second.Describe() << "\n" << Diagnostics();
    EXPECT_GE(Second.ConnectRequests(), 3);
    EXPECT_GT(First.UpdatesSince(Since), 0) << First.Describe() << "\n" << Diagnostics();

    First.Disconnect();
    ASSERT_TRUE(ServeUntilInGame(Second, {&First, &Second})) << Second.Describe() << "\n"
                                                             << Diagnostics();
    Print("second direct, after the first left", Second);
    EXPECT_GT(UpdatesInPlay(Second, 1000), 0) << Second.Describe() << "\n" << Diagnostics();
  }
}

// One player through the relay, and the same join directly for comparison, in turn; each
// player leaves before the next joins. Through the relay the player gets the server's
// updates as often as directly, and nothing of the sign-on is lost on the way, so the
// join is as fast: the time from the accept reply to the first game update after
// "begin", printed for both, is the server's frames, three of them, and a resend would
// add a second.
TEST_P(GameServerTest, PlayerJoinsThroughBrelvo) {
  StartBrelvo();
  constexpr int Rounds = 10, PlayMs = 500;
  std::vector<double> DirectJoinMs, RelayedJoinMs;
  for (int Round = 1; Round <= Rounds; ++Round) {
    const std::string N = std::to_string(Round);
    GameClient Direct("direct-" + N);
    ASSERT_TRUE(Join(Direct, Server_->Port())) << Direct.Describe() << "\n" << Diagnostics();
    const int DirectUpdates = UpdatesInPlay(Direct, PlayMs);
    Print("direct", Direct);
    DirectJoinMs.push_back(*Direct.FirstUpdateMs());
    Direct.Disconnect();
    Play({&Direct}, 200);  // the server lets the player go before the next one comes

    GameClient Relayed("relayed-" + N);
    ASSERT_TRUE(Join(Relayed, Relay_->Port())) << Relayed.Describe() << "\n" << Diagnostics();
    const int RelayedUpdates = UpdatesInPlay(Relayed, PlayMs);
    Print("through brelvo", Relayed);
    RelayedJoinMs.push_back(*Relayed.FirstUpdateMs());
    EXPECT_NE(Relayed.GamePort(), Server_->Port());
    // Nothing on the way is lost or held up: one request, and no reliable datagram resent
    // by either side. The server sends the start of the sign-on right after its accept
    // reply and, when it is lost, again a second later; a lost first datagram shows only
    // in that second (half of it is the bound here).
    EXPECT_EQ(Relayed.ConnectRequests(), 1) << Relayed.Describe() << "\n" << Diagnostics();
    EXPECT_LT(Relayed.FirstGameMs().value_or(1e9), 500.0) << Relayed.Describe() << "\n"
                                                          << Diagnostics();
    EXPECT_EQ(Relayed.Resends(), 0) << Relayed.Describe() << "\n" << Diagnostics();
    EXPECT_EQ(Relayed.OutOfTurn(), 0) << Relayed.Describe() << "\n" << Diagnostics();
    EXPECT_GE(2 * RelayedUpdates, DirectUpdates)
        << "updates in " << PlayMs << " ms: " << RelayedUpdates << " through the relay, "
        << DirectUpdates << " directly\n"
        << Relayed.Describe() << "\n"
        << Diagnostics();
    Relayed.Disconnect();
    Play({&Relayed}, 200);
  }
  std::printf("[%s] join, accept reply to the first game update after begin, %d joins each: "
              "direct median %.1f ms, max %.1f ms; through brelvo median %.1f ms, max %.1f ms\n",
              GetParam().Name.c_str(), Rounds, Median(DirectJoinMs), Max(DirectJoinMs),
              Median(RelayedJoinMs), Max(RelayedJoinMs));
  std::fflush(stdout);
}

// Four players from four addresses join through the relay one after another, and every
// one of them keeps getting game updates afterwards: a server that lets one player per
// address play must see each of them from an address of its own.
TEST_P(GameServerTest, FourPlayersThroughBrelvoAllKeepGettingUpdates) {
  StartBrelvo();
  std::vector<std::unique_ptr<GameClient>> Players;
  std::vector<GameClient*> Joined;
  for (int i = 1; i <= 4; ++i) {
    netquake::ClientOptions From;
    From.Address = "127.0.0." + std::to_string(20 + i);
    Players.push_back(std::make_unique<GameClient>("player-" + std::to_string(i), From));
    GameClient& P = *Players.back();
    ASSERT_TRUE(Join(P, Relay_->Port(), Joined)) << P.Describe() << "\n" << Diagnostics();
    Joined.push_back(&P);
  }
  Play(Joined, 500);
  const auto Since = netquake::Clock::now();
  Play(Joined, 3000);
  for (GameClient* P : Joined) {
    Print("through brelvo", *P);
    EXPECT_GT(P->UpdatesSince(Since), 0) << P->Describe() << "\n" << Diagnostics();
  }
}

// A player whose first accept reply is lost on the way back asks again after its retry
// interval: 0.5 s, or 3 s (a game waits 2.5 s). QuakeSpasm answers a request again with
// the same accept within 2 s of the first; later it closes that connection unanswered,
// and the next request gets a new one. DarkPlaces answers with the same accept until the
// player has begun. Through brelvo the server must see the requests come from where the
// first one came from: the same answers to the same requests, and one player.
TEST_P(GameServerTest, RetriedRequestMeetsTheSameServerAsDirectly) {
  for (const int RetryMs : {500, 3000}) {
    const std::string Case = "retry after " + std::to_string(RetryMs) + " ms";
    SCOPED_TRACE(Case);
    struct {
      std::vector<unsigned short> Accepts;
      unsigned short GamePort = 0;
      int Requests = 0, Players = -1;
      double JoinMs = 0;
    } Seen[2];
    EachWay([&](const Way& W) {
      netquake::ClientOptions Retrying;
      Retrying.Address = "127.0.0.21";
      Retrying.ConnectRetryMs = RetryMs;
      Retrying.LostAnswers = 1;
      GameClient Player(W.Name, Retrying);
      ASSERT_TRUE(Join(Player, W.Port())) << Player.Describe() << "\n" << W.Diagnostics();
      Play({&Player}, 1000);  // time for the server to let go of a connection it closed
      Seen[W.Index] = {Player.AcceptPorts(), Player.GamePort(), Player.ConnectRequests(),
                       W.PlayersOnServer(), *Player.JoinMs()};
      Print(Case + ", " + W.Name, Player);
    });
    if (HasFatalFailure()) return;
    const auto& [Direct, Relayed] = Seen;
    std::printf("[%s %s] players: direct %d, through brelvo %d; join: direct %.1f ms, through "
                "brelvo %.1f ms; requests %d and %d; accept ports named: direct %s, through "
                "brelvo %s\n",
                GetParam().Name.c_str(), Case.c_str(), Direct.Players, Relayed.Players,
                Direct.JoinMs, Relayed.JoinMs, Direct.Requests, Relayed.Requests,
                PortList(Direct.Accepts).c_str(), PortList(Relayed.Accepts).c_str());
    std::fflush(stdout);

    // What the server does directly, which makes the case what it is.
    const bool SameAccept = RetryMs < GetParam().SameAcceptForMs;
    EXPECT_EQ(Direct.Requests, SameAccept ? 2 : 3);
    ASSERT_EQ(Direct.Accepts.size(), 2U);
    EXPECT_EQ(Direct.Accepts[0] == Direct.Accepts[1], SameAccept);
    EXPECT_EQ(Direct.Players, 1);
    // Through brelvo, the same; each answer names the port of the one relay that
    // carries the player, whichever connection of the server's it leads to.
    EXPECT_EQ(Relayed.Requests, Direct.Requests);
    EXPECT_EQ(Relayed.Accepts,
              std::vector<unsigned short>(Direct.Accepts.size(), Relayed.GamePort));
    EXPECT_EQ(Relayed.Players, Direct.Players);
  }
}

// A player joins, and its game then joins again from a new port of the same address
// without leaving first, as after a crash, asking as a game does: three requests 2.5 s
// apart. QuakeSpasm takes it for the player coming back: the first request closes the
// old connection unanswered and the next one gets a new one. DarkPlaces keys its players
// by address and port: to it this is another player from the address of one who plays,
// and its flood guard answers none of the requests, each within 5 s of the last one from
// that address; the old connection stays. Through brelvo the server must see the same
// address as before, and decide the same.
TEST_P(GameServerTest, RejoinFromANewPortMeetsTheSameServerAsDirectly) {
  struct {
    bool Rejoined = false;
    int Requests = 0, Players = -1;
    double JoinMs = 0;
  } Seen[2];
  EachWay([&](const Way& W) {
    netquake::ClientOptions AsAGame;
    AsAGame.Address = "127.0.0.22";
    AsAGame.ConnectRetryMs = 2500;
    AsAGame.MaxConnectRequests = 3;
    GameClient Player(W.Name, AsAGame);
    ASSERT_TRUE(Join(Player, W.Port())) << Player.Describe() << "\n" << W.Diagnostics();
    Play({&Player}, 1000);
    const unsigned short OldPort = Player.LocalPort();
    Player.RejoinFromNewPort();
    ASSERT_NE(Player.LocalPort(), OldPort);
    Seen[W.Index].Rejoined = ServeUntilInGame(Player, {&Player});
    Play({&Player}, 1000);
    Seen[W.Index].Requests = Player.ConnectRequests();
    Seen[W.Index].Players = W.PlayersOnServer();
    Seen[W.Index].JoinMs = Player.JoinMs().value_or(0);
    Print("rejoin, " + W.Name, Player);
  });
  if (HasFatalFailure()) return;
  const auto& [Direct, Relayed] = Seen;
  std::printf("[%s rejoin from a new port] players: direct %d, through brelvo %d; in the game "
              "again: direct %s after %d requests (%.1f ms), through brelvo %s after %d "
              "requests (%.1f ms)\n",
              GetParam().Name.c_str(), Direct.Players, Relayed.Players,
              Direct.Rejoined ? "yes" : "no", Direct.Requests, Direct.JoinMs,
              Relayed.Rejoined ? "yes" : "no", Relayed.Requests, Relayed.JoinMs);
  std::fflush(stdout);

  const bool Replaces = GetParam().SecondPlayer == SecondFromOneAddress::ReplacesTheFirst;
  EXPECT_EQ(Direct.Rejoined, Replaces);
  EXPECT_EQ(Direct.Requests, Replaces ? 2 : 3);
  EXPECT_EQ(Direct.Players, 1);
  EXPECT_EQ(Relayed.Rejoined, Direct.Rejoined);
  EXPECT_EQ(Relayed.Requests, Direct.Requests);
  EXPECT_EQ(Relayed.Players, Direct.Players);
}

// Twenty players from twenty addresses join one after another, each while those before
// it play, over a way that loses a tenth of the datagrams each way (seeded): connection
// requests and accept replies among them, which the client asks again for. Every other
// player stays; the rest play a while and leave as a game does, with three
// clc_disconnect. Should the loss take all three, that player stays on the server until
// it times out (minutes, for either server), and is counted as still there. The server
// must count the players through brelvo as it does directly: those who stay, and no
// connection left over from a retried request.
TEST_P(GameServerTest, TwentyJoinsUnderLossMeetTheSameServerAsDirectly) {
  constexpr int Joins = 20;
  constexpr std::uint32_t Seed = 20270102;
  struct {
    int Players = -1, Expected = 0, Requests = 0;
    std::vector<double> JoinMs;
    std::string Slowest;  // the slowest join, described
  } Seen[2];
  EachWay([&](const Way& W) {
    auto& Mine = Seen[W.Index];
    std::vector<std::unique_ptr<GameClient>> All;
    std::vector<GameClient*> Staying;
    for (int i = 0; i < Joins; ++i) {
      netquake::ClientOptions Lossy;
      Lossy.Address = "127.0.0." + std::to_string(31 + i);
      Lossy.Loss = 0.1;
      Lossy.Seed = Seed + static_cast<std::uint32_t>(i);
      All.push_back(std::make_unique<GameClient>(W.Name + "-" + std::to_string(i + 1), Lossy));
      GameClient& P = *All.back();
      ASSERT_TRUE(Join(P, W.Port(), Staying)) << P.Describe() << "\n" << W.Diagnostics();
      Mine.JoinMs.push_back(*P.JoinMs());
      Mine.Requests += P.ConnectRequests();
      if (Mine.JoinMs.back() >= Max(Mine.JoinMs)) Mine.Slowest = P.Describe();
      std::vector<GameClient*> InGame = Staying;
      InGame.push_back(&P);
      Play(InGame, 300);
      if (i % 2 == 0) {
        Staying.push_back(&P);
      } else {
        P.Disconnect();
        if (P.DisconnectsSent() == 0) ++Mine.Expected;
      }
    }
    Mine.Expected += static_cast<int>(Staying.size());
    Play(Staying, 1000);  // time for the server to let go of those who left
    Mine.Players = W.PlayersOnServer();
  });
  if (HasFatalFailure()) return;
  const auto& [Direct, Relayed] = Seen;
  std::printf("[%s %d joins, 10 %% loss each way] players: direct %d (expected %d), through "
              "brelvo %d (expected %d); requests %d and %d; join: direct median %.1f ms, max "
              "%.1f ms; through brelvo median %.1f ms, max %.1f ms\n",
              GetParam().Name.c_str(), Joins, Direct.Players, Direct.Expected, Relayed.Players,
              Relayed.Expected, Direct.Requests, Relayed.Requests, Median(Direct.JoinMs),
              Max(Direct.JoinMs), Median(Relayed.JoinMs), Max(Relayed.JoinMs));
  std::printf("[%s slowest join] %s\n[%s slowest join] %s\n", GetParam().Name.c_str(),
              Direct.Slowest.c_str(), GetParam().Name.c_str(), Relayed.Slowest.c_str());
  std::fflush(stdout);

  EXPECT_GT(Direct.Requests, Joins) << "the loss took no request nor answer: the seed tests "
                                       "no retry";
  EXPECT_EQ(Direct.Players, Direct.Expected);
  EXPECT_EQ(Relayed.Players, Relayed.Expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, GameServerTest, testing::ValuesIn(Kinds),
                         [](const testing::TestParamInfo<ServerKind>& I) { return I.param.Name; });

}  // namespace
