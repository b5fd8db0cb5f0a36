// Real game servers (QuakeSpasm and DarkPlaces, the Debian packages) on loopback with
// game data of our own, joined by scripted game clients: directly, and through the brelvo
// binary as a relay in front of the server. A test skips when its server or the QuakeC
// compiler that builds the game is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "../test_support.h"
#include "netquake_client.h"

using namespace brelvo_testing;
using netquake::GameClient;

namespace {

const std::string GameData = GAMESERVER_DATA;  // holds id1/ and quakespasm.pak
const std::string Brelvo = BRELVO_BINARY;

// A program by name on PATH or in the folder where Debian puts games.
std::string FindProgram(const std::string& Name) {
  std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
  Path += ":/usr/games";
  std::stringstream Dirs(Path);
  for (std::string Dir; std::getline(Dirs, Dir, ':');) {
    if (Dir.empty()) continue;
    const std::string Candidate = Dir + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return "";
}

// A program run in its own folder with standard output and error in a log file there (a
// server writes for as long as it runs; a pipe nobody reads would stall it) and HOME
// pointed at that folder, so that nothing is written elsewhere. The game servers' output
// is made line-buffered; brelvo flushes each line itself, and the preloaded library that
// would do it cannot come ahead of a sanitizer's runtime. At the end it is ended by its
// pid: SIGTERM, then SIGKILL when it is still there.
std::unique_ptr<ChildProcess> StartLogged(const std::string& Dir,
                                          const std::vector<std::string>& Argv,
                                          bool LineBuffered = true) {
  ChildOptions Options;
  if (LineBuffered) Options.argv = {"stdbuf", "-oL", "-eL"};
  Options.argv.insert(Options.argv.end(), Argv.begin(), Argv.end());
  Options.directory = Dir;
  Options.environment = {{"HOME", Dir}};
  Options.out = Sink::File(Dir + "/output.log");
  Options.err = Sink::SameAsOutput();
  Options.stop_grace_ms = 3000;
  return std::make_unique<ChildProcess>(Options);
}

// What a logged program has written so far.
std::string LogOf(ChildProcess& Process) {
  Process.Read(0);
  return Process.Out();
}

// What a server does when a second player connects from the IP address (another port)
// of one who plays.
enum class SecondFromOneAddress {
  // QuakeSpasm takes the request for the first player coming back after a crash: it
  // closes the first player's connection, does not answer, and accepts the next request.
  ReplacesTheFirst,
  // DarkPlaces answers no new connection from an address for 5 s after the last request
  // from there (its guard against connect floods, which every retry renews) unless the
  // connection from there closes: the second gets in once the first has left.
  WaitsForTheFirstToLeave,
};

struct ServerKind {
  std::string Name;     // for the test's name
  std::string Program;  // the server's executable
  int Protocol;         // the game protocol it runs with our arguments
  SecondFromOneAddress SecondPlayer;
  std::vector<std::string> (*Arguments)(const std::string& BaseDir, unsigned short Port);
};

// gtest names the server in a failure's message by this.
void PrintTo(const ServerKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

std::vector<std::string> QuakeSpasmArguments(const std::string& BaseDir, unsigned short Port) {
  return {"-dedicated", "8",     "-basedir",           BaseDir, "-ip",
          "127.0.0.1",  "-port", std::to_string(Port), "+map",  "start"};
}
std::vector<std::string> DarkPlacesArguments(const std::string& BaseDir, unsigned short Port) {
  // sv_public 0: no announcements to master servers; net_address: listen on loopback.
  // sv_protocolname QUAKE: the game protocol of NetQuake's clients. DarkPlaces speaks its
  // own by default, and then it does not answer NetQuake's control requests at all: no
  // connect request, no request for its info.
  return {"-basedir",    BaseDir, "+sv_public",       "0",     "+net_address", "127.0.0.1",
          "+maxplayers", "8",     "+sv_protocolname", "QUAKE", "+port",        std::to_string(Port),
          "+map",        "start"};
}

const ServerKind Kinds[] = {
    {"QuakeSpasm", "quakespasm", netquake::ProtocolFitzQuake,
     SecondFromOneAddress::ReplacesTheFirst, QuakeSpasmArguments},
    {"DarkPlaces", "darkplaces-server", netquake::ProtocolNetQuake,
     SecondFromOneAddress::WaitsForTheFirstToLeave, DarkPlacesArguments},
};

// One game server running our map on 127.0.0.1, in a folder of its own.
class GameServer {
 public:
  GameServer(const std::string& Program, const ServerKind& Kind) : Port_(UnusedListenPort()) {
    std::filesystem::copy(GameData + "/id1", Dir_.Path() + "/id1",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(GameData + "/quakespasm.pak", Dir_.Path() + "/quakespasm.pak");
    std::vector<std::string> Argv{Program};
    const auto Args = Kind.Arguments(Dir_.Path(), Port_);
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    Process_ = StartLogged(Dir_.Path(), Argv);
  }
  // True once the server runs the map: it answers a request for its info then.
  bool Ready() { return netquake::AnswersServerInfo(Port_, 15000); }
  unsigned short Port() const { return Port_; }
  std::string Log() const { return LogOf(*Process_); }

 private:
  TempDir Dir_;
  unsigned short Port_;
  std::unique_ptr<ChildProcess> Process_;
};

// The brelvo binary, headless, relaying its listen port to the server's.
class BrelvoRelay {
 public:
  explicit BrelvoRelay(unsigned short ServerPort) : Port_(UnusedListenPort()) {
    Dir_.Write("brelvo.ini",
               "[Proxy]\nRemoteHost=127.0.0.1\nRemotePort=" + std::to_string(ServerPort) +
                   "\nLocalPort=" + std::to_string(Port_) + "\nTCPIP=1\nIPX=0\n");
    Process_ = StartLogged(Dir_.Path(), {Brelvo, "--headless"}, false);
  }
  bool Ready() { return Process_->WaitForOutput(":" + std::to_string(Port_) + "\n", 10000); }
  unsigned short Port() const { return Port_; }
  std::string Log() const { return LogOf(*Process_); }

 private:
  TempDir Dir_;
  unsigned short Port_;
  std::unique_ptr<ChildProcess> Process_;
};

constexpr int JoinTimeoutMs = 15000;

// Serves the clients until Client is in the game (or rejected); true once it is.
bool ServeUntilInGame(GameClient& Client, const std::vector<GameClient*>& All) {
  return netquake::Serve(All, JoinTimeoutMs,
                         [&] { return Client.InGame() || Client.Rejected(); }) &&
         Client.InGame();
}

// Joins one client at 127.0.0.1:Port, serving the others meanwhile so that they stay
// connected; true once it is in the game.
bool Join(GameClient& Client, unsigned short Port, const std::vector<GameClient*>& Others = {}) {
  std::vector<GameClient*> All = Others;
  All.push_back(&Client);
  Client.Start(Port);
  return ServeUntilInGame(Client, All);
}

// Serves the clients for Milliseconds.
void Play(const std::vector<GameClient*>& Clients, int Milliseconds) {
  netquake::Serve(Clients, Milliseconds, [] { return false; });
}

// Game updates that Client gets in Milliseconds of play.
int UpdatesInPlay(GameClient& Client, int Milliseconds) {
  const auto Since = netquake::Clock::now();
  Play({&Client}, Milliseconds);
  return Client.UpdatesSince(Since);
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const std::size_t N = V.size();
  return N == 0 ? 0 : N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}
double Max(const std::vector<double>& V) {
  return V.empty() ? 0 : *std::max_element(V.begin(), V.end());
}

class GameServerTest : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    Program_ = FindProgram(GetParam().Program);
    if (Program_.empty())
      GTEST_SKIP() << GetParam().Program << " is not installed (Debian package "
                   << GetParam().Program << ")";
    if (!std::filesystem::exists(GameData + "/id1/progs.dat"))
      GTEST_SKIP() << "no game code: fteqcc (Debian package fteqcc) was not found when the build "
                      "was configured";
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

// Four players join through the relay one after another, and every one of them keeps
// getting game updates afterwards: a server that lets one player per address play must
// see each of them from an address of its own.
TEST_P(GameServerTest, FourPlayersThroughBrelvoAllKeepGettingUpdates) {
  StartBrelvo();
  std::vector<std::unique_ptr<GameClient>> Players;
  std::vector<GameClient*> Joined;
  for (int i = 1; i <= 4; ++i) {
    Players.push_back(std::make_unique<GameClient>("player-" + std::to_string(i)));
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

INSTANTIATE_TEST_SUITE_P(Servers, GameServerTest, testing::ValuesIn(Kinds),
                         [](const testing::TestParamInfo<ServerKind>& I) { return I.param.Name; });

}  // namespace
