// Real game servers on another machine than Brelvo's: network namespaces of the test's
// own (tests/gameserver/network_lab.h) stand for the machines, veth pairs for the wires.
// What the server sees of the players through Brelvo: with SourceAddresses, an address of
// Brelvo's machine for each player's address; with Transparent=1, the players' own
// addresses, routed as a transparent proxy's set-up routes them. Where namespaces cannot
// be made here, every test skips, saying why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "../test_support.h"
#include "gameserver_support.h"
#include "netquake_client.h"
#include "network_lab.h"

using namespace brelvo_testing;
using netquake::GameClient;

namespace {

constexpr unsigned short ServerPort = 26000;
constexpr unsigned short BrelvoPort = 26000;

// A client at Address that joins at Host.
netquake::ClientOptions From(const std::string& Address, const std::string& Host = "127.0.0.1") {
  netquake::ClientOptions Options;
  Options.Address = Address;
  Options.Host = Host;
  return Options;
}

// A pipe whose read end becomes a program's standard input: a dedicated server's console.
class Console {
 public:
  Console() {
    if (pipe2(Fds_, O_CLOEXEC) != 0) Fds_[0] = Fds_[1] = -1;
  }
  ~Console() {
    for (const int Fd : Fds_)
      if (Fd >= 0) close(Fd);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Attach(ChildOptions& Options) const {
    const int Fd = Fds_[0];
    auto Before = Options.in_child;
    Options.in_child = [Fd, Before] {
      if (Before) Before();
      if (Fd >= 0) dup2(Fd, STDIN_FILENO);
    };
  }
  // One command line; the server reads what one read gives it as one command, so the next
  // waits a little.
  bool Type(const std::string& Line) {
    const std::string Text = Line + "\n";
    const bool Written =
        write(Fds_[1], Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    usleep(300000);
    return Written;
  }

 private:
  int Fds_[2] = {-1, -1};
};

class LabTest : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string Why;
    if (!NetworkLab::Possible(Why)) GTEST_SKIP() << Why;
    if (const std::string Why = WhyNoServer(GetParam().Program, Program_); !Why.empty())
      GTEST_SKIP() << Why;
  }

  // The server's machine at 10.2.0.2, linked to Brelvo's at 10.2.0.1 (its device "vs").
  void MakeServerMachine() {
    Brelvo_ = Lab_.Space();
    Server_ = Lab_.Space();
    Lab_.Link(Brelvo_, "vs", "10.2.0.1/24", Server_, "vs2", "10.2.0.2/24");
    // Addresses of the server's machine that the test asks it for its players from.
    for (const std::string& Address : AskFrom)
      Lab_.Run(Server_, {"ip", "addr", "add", Address + "/24", "dev", "vs2"});
    ASSERT_TRUE(Lab_.Ok()) << Lab_.Problems();
    GameServerOptions Options;
    Options.Address = "10.2.0.2";
    Options.Port = ServerPort;
    Options.Prepare = [this](ChildOptions& Child) {
      Lab_.StartIn(Server_, Child);
      Console_.Attach(Child);
    };
    Game_ = std::make_unique<GameServer>(Program_, GetParam(), Options);
    const NetworkLab::Inside In(Lab_, Server_);
    ASSERT_TRUE(In.Entered());
    ASSERT_TRUE(Game_->Ready()) << GetParam().Name << " does not answer:\n" << Game_->Log();
  }
  // The players as the server lists them, asked from the server's machine.
  std::set<std::string> ServerSees() {
    const NetworkLab::Inside In(Lab_, Server_);
    return netquake::PlayerAddresses(ServerPort, "10.2.0.2", AskFrom);
  }

  void StartBrelvo(const std::string& Settings) {
    BrelvoOptions Options;
    Options.Proxy = "RemoteHost=10.2.0.2\nRemotePort=" + std::to_string(ServerPort) +
                    "\nTCPIP=1\nIPX=0\n" + Settings;
    Options.Port = BrelvoPort;
    Options.Prepare = [this](ChildOptions& Child) { Lab_.StartIn(Brelvo_, Child); };
    Relay_ = std::make_unique<BrelvoRelay>(Options);
  }

  void MakeNatLab(const std::string& ProxyKeys, bool OnlyLocalPort);
  std::vector<std::unique_ptr<GameClient>> PlayersBehindTheNat(const std::string& Name);
  void JoinAndPlay(std::vector<std::unique_ptr<GameClient>>& All, const std::string& How);

  std::string Diagnostics() const {
    std::string Out = "--- server log\n" + (Game_ ? Game_->Log() : "");
    if (Relay_) Out += "--- brelvo log\n" + Relay_->Log();
    return Out;
  }

  const std::vector<std::string> AskFrom = {"10.2.0.51", "10.2.0.52", "10.2.0.53", "10.2.0.54"};
  std::string Program_;
  Console Console_;
  NetworkLab Lab_;
  int Brelvo_ = -1, Server_ = -1, Players_ = -1;
  std::unique_ptr<GameServer> Game_;
  std::unique_ptr<BrelvoRelay> Relay_;
};

// Four players of four addresses join through Brelvo, whose SourceAddresses holds three
// addresses: the fourth gets none (and the log says so), reaches the server from the
// address of Brelvo's machine, and all four, seen from four addresses, keep playing. A
// classic server would otherwise keep only the last of them.
TEST_P(LabTest, SourceAddressesGiveEachPlayerAddressOneOfItsOwn) {
  MakeServerMachine();
  for (const char* Address : {"10.2.0.21/24", "10.2.0.22/24", "10.2.0.23/24"})
    Lab_.Run(Brelvo_, {"ip", "addr", "add", Address, "dev", "vs"});
  ASSERT_TRUE(Lab_.Ok()) << Lab_.Problems();
  StartBrelvo("SourceAddresses=10.2.0.21-10.2.0.23, 10.2.0.99\n");
  ASSERT_TRUE(Relay_->Ready()) << Relay_->Log();
  EXPECT_TRUE(Relay_->Shows("SourceAddresses: not addresses of this machine, left out: 10.2.0.99"))
      << Relay_->Log();

  std::vector<std::unique_ptr<GameClient>> Players;
  std::vector<GameClient*> Joined;
  {
    NetworkLab::Inside In(Lab_, Brelvo_);
    ASSERT_TRUE(In.Entered());
    for (int i = 1; i <= 4; ++i)
      Players.push_back(std::make_unique<GameClient>("player-" + std::to_string(i),
                                                     From("127.0.0." + std::to_string(20 + i))));
  }
  for (auto& P : Players) {
    ASSERT_TRUE(Join(*P, BrelvoPort, Joined)) << P->Describe() << "\n" << Diagnostics();
    Joined.push_back(P.get());
  }
  EXPECT_TRUE(Relay_->Shows("Every one of SourceAddresses is in use: 127.0.0.24 reaches the "
                            "server from this machine's own address"))
      << Relay_->Log();
  Play(Joined, 500);
  const auto Since = netquake::Clock::now();
  Play(Joined, 3000);
  for (GameClient* P : Joined)
    EXPECT_GT(P->UpdatesSince(Since), 0) << P->Describe() << "\n" << Diagnostics();

  std::set<std::string> Hosts;
  for (const std::string& Address : ServerSees())
    Hosts.insert(Address.substr(0, Address.find(':')));
  EXPECT_EQ(Hosts, (std::set<std::string>{"10.2.0.1", "10.2.0.21", "10.2.0.22", "10.2.0.23"}))
      << Diagnostics();
}

// Transparent=1: players at 10.1.0.2 and 10.1.0.3 in a machine of their own reach Brelvo
// at 10.1.0.1; the server, at 10.2.0.2, routes them through Brelvo's machine, whose
// firewall marks the replies that belong to a transparent socket and whose policy route
// delivers marked packets locally. The server's player list shows the players' own
// addresses and ports, both keep playing, and (QuakeSpasm) a ban by address keeps its
// player out through Brelvo as it would directly.
TEST_P(LabTest, TransparentShowsThePlayersOwnAddresses) {
  const bool Bans = GetParam().SecondPlayer == SecondFromOneAddress::ReplacesTheFirst;
  MakeServerMachine();
  if (Bans) {
    ASSERT_TRUE(Console_.Type("ban 10.1.0.4") && Console_.Type("ban"));
    ASSERT_TRUE(
        WaitFor([&] { return Game_->Log().find("Banning 10.1.0.4") != std::string::npos; }, 5000))
        << Game_->Log();
  }
  const int Players = Lab_.Space();
  Lab_.Link(Brelvo_, "vc", "10.1.0.1/24", Players, "vc2", "10.1.0.2/24");
  Lab_.Run(Players, {"ip", "addr", "add", "10.1.0.3/24", "dev", "vc2"});
  Lab_.Run(Players, {"ip", "addr", "add", "10.1.0.4/24", "dev", "vc2"});
  Lab_.Run(Server_, {"ip", "route", "add", "10.1.0.0/24", "via", "10.2.0.1"});
  Lab_.Run(Brelvo_, {"ip", "rule", "add", "fwmark", "1", "lookup", "100"});
  Lab_.Run(Brelvo_, {"ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo", "table", "100"});
  Lab_.Rules(Brelvo_,
             "table ip brelvo {\n  chain prerouting {\n    type filter hook prerouting priority "
             "mangle; policy accept;\n    meta l4proto udp socket transparent 1 meta mark set 1\n"
             "  }\n}\n");
  ASSERT_TRUE(Lab_.Ok()) << Lab_.Problems();
  StartBrelvo("Transparent=1\n");
  ASSERT_TRUE(Relay_->Ready()) << Relay_->Log();

  std::unique_ptr<GameClient> First, Second, Banned;
  {
    NetworkLab::Inside In(Lab_, Players);
    ASSERT_TRUE(In.Entered());
    First = std::make_unique<GameClient>("first", From("10.1.0.2", "10.1.0.1"));
    Second = std::make_unique<GameClient>("second", From("10.1.0.3", "10.1.0.1"));
    Banned = std::make_unique<GameClient>("banned", From("10.1.0.4", "10.1.0.1"));
  }
  ASSERT_TRUE(Join(*First, BrelvoPort)) << First->Describe() << "\n" << Diagnostics();
  ASSERT_TRUE(Join(*Second, BrelvoPort, {First.get()})) << Second->Describe() << "\n"
                                                        << Diagnostics();
  Play({First.get(), Second.get()}, 500);
  const auto Since = netquake::Clock::now();
  Play({First.get(), Second.get()}, 3000);
  for (GameClient* P : {First.get(), Second.get()})
    EXPECT_GT(P->UpdatesSince(Since), 0) << P->Describe() << "\n" << Diagnostics();
  EXPECT_EQ(ServerSees(),
            (std::set<std::string>{"10.1.0.2:" + std::to_string(First->LocalPort()),
                                   "10.1.0.3:" + std::to_string(Second->LocalPort())}))
      << Diagnostics();

  if (Bans) {
    Banned->Start(BrelvoPort);
    netquake::Serve({First.get(), Second.get(), Banned.get()}, 5000,
                    [&] { return Banned->Rejected() || Banned->InGame(); });
    EXPECT_TRUE(Banned->Rejected()) << Banned->Describe() << "\n" << Diagnostics();
    EXPECT_FALSE(Banned->Accepted()) << Banned->Describe();
  }
}

// Players at 10.77.0.2 to 10.77.0.5 behind a NAT that gives every flow a port of its own
// ("random"), each player's address mapped to one of the NAT's own (10.88.0.11 to .14),
// in front of the machine at 10.88.0.2 where Brelvo runs with the server beside it, on
// port 26500 of every address (Brelvo names it on loopback). ProxyKeys go to Brelvo's
// [Proxy]; with OnlyLocalPort, a firewall there drops every UDP datagram from the NAT's
// side but those to LocalPort.
void LabTest::MakeNatLab(const std::string& ProxyKeys, bool OnlyLocalPort) {
  Players_ = Lab_.Space();
  const int Nat = Lab_.Space();
  Brelvo_ = Server_ = Lab_.Space();
  Lab_.Link(Players_, "vp", "10.77.0.2/24", Nat, "vn", "10.77.0.1/24");
  Lab_.Link(Nat, "vn2", "10.88.0.1/24", Brelvo_, "vb", "10.88.0.2/24");
  std::string Snat;
  for (int i = 0; i < 4; ++i) {
    const std::string Player = "10.77.0." + std::to_string(2 + i);
    const std::string Public = "10.88.0." + std::to_string(11 + i);
    if (i > 0) Lab_.Run(Players_, {"ip", "addr", "add", Player + "/24", "dev", "vp"});
    Lab_.Run(Nat, {"ip", "addr", "add", Public + "/24", "dev", "vn2"});
    Snat += "    ip saddr " + Player + " oifname \"vn2\" snat to " + Public + " random\n";
  }
  Lab_.Run(Players_, {"ip", "route", "add", "default", "via", "10.77.0.1"});
  Lab_.Run(Nat, {"sh", "-c", "echo 1 >/proc/sys/net/ipv4/ip_forward"});
  Lab_.Rules(Nat, "table ip nat {\n  chain postrouting {\n    type nat hook postrouting priority "
                  "srcnat; policy accept;\n" +
                      Snat + "  }\n}\n");
  if (OnlyLocalPort)
    Lab_.Rules(Brelvo_, "table ip firewall {\n  chain input {\n    type filter hook input priority "
                        "filter; policy accept;\n    iifname \"vb\" udp dport != " +
                            std::to_string(BrelvoPort) + " drop\n  }\n}\n");
  ASSERT_TRUE(Lab_.Ok()) << Lab_.Problems();
  GameServerOptions Options;
  Options.Address = "0.0.0.0";
  Options.Port = 26500;
  Options.Prepare = [this](ChildOptions& Child) { Lab_.StartIn(Server_, Child); };
  Game_ = std::make_unique<GameServer>(Program_, GetParam(), Options);
  {
    const NetworkLab::Inside In(Lab_, Server_);
    ASSERT_TRUE(Game_->Ready()) << Game_->Log();
  }
  BrelvoOptions Relay;
  Relay.Proxy = "RemoteHost=127.0.0.1\nRemotePort=26500\nTCPIP=1\nIPX=0\n" + ProxyKeys;
  Relay.Port = BrelvoPort;
  Relay.Prepare = [this](ChildOptions& Child) { Lab_.StartIn(Brelvo_, Child); };
  Relay_ = std::make_unique<BrelvoRelay>(Relay);
  ASSERT_TRUE(Relay_->Ready()) << Relay_->Log();
}

// Four players behind the NAT, each at Host:Port, as a game plays: a datagram to the
// accepted port right after the accept.
std::vector<std::unique_ptr<GameClient>> LabTest::PlayersBehindTheNat(const std::string& Name) {
  std::vector<std::unique_ptr<GameClient>> All;
  const NetworkLab::Inside In(Lab_, Players_);
  EXPECT_TRUE(In.Entered());
  for (int i = 0; i < 4; ++i) {
    netquake::ClientOptions Behind = From("10.77.0." + std::to_string(2 + i), "10.88.0.2");
    Behind.NopAfterAccept = true;
    All.push_back(std::make_unique<GameClient>(Name + "-" + std::to_string(i + 1), Behind));
  }
  return All;
}

// Four players join through Brelvo one after another and all keep playing.
void LabTest::JoinAndPlay(std::vector<std::unique_ptr<GameClient>>& All, const std::string& How) {
  std::vector<GameClient*> Joined;
  for (auto& P : All) {
    ASSERT_TRUE(Join(*P, BrelvoPort, Joined)) << P->Describe() << "\n" << Diagnostics();
    Joined.push_back(P.get());
  }
  Play(Joined, 500);
  const auto Since = netquake::Clock::now();
  Play(Joined, 2000);
  for (GameClient* P : Joined) {
    EXPECT_GT(P->UpdatesSince(Since), 0) << P->Describe() << "\n" << Diagnostics();
    std::printf("[%s behind a NAT, %s] %s\n", GetParam().Name.c_str(), How.c_str(),
                P->Describe().c_str());
  }
}

// Behind such a NAT, what a player sends to the connection relay leaves the NAT from
// another port than its request to the listener did. The relay finds it there, and four
// players at once get in through Brelvo and keep playing. Directly, DarkPlaces (one port
// for everything) lets a player in; QuakeSpasm (a port of each connection's own) cannot,
// as Brelvo could not before.
TEST_P(LabTest, PlayersBehindANatThatChangesTheirPortsGetIn) {
  MakeNatLab("", false);
  auto Players = PlayersBehindTheNat("player");
  {
    GameClient& Direct = *Players.back();
    Direct.Start(26500);
    netquake::Serve({&Direct}, 5000, [&] { return Direct.InGame(); });
    std::printf("[%s behind a NAT, directly] %s\n", GetParam().Name.c_str(),
                Direct.InGame() ? "in the game" : "not in the game");
    Direct.Disconnect();
    Play({&Direct}, 200);
  }
  Players = PlayersBehindTheNat("player");
  JoinAndPlay(Players, "through brelvo");
  EXPECT_TRUE(Relay_->Shows(" now at port ")) << Relay_->Log();
}

// OnePort=1: the accept names LocalPort, and a firewall in front of Brelvo that lets in
// UDP to LocalPort alone is all it takes; the NAT's one mapping per player carries the
// whole game.
TEST_P(LabTest, OnePortCarriesPlayersThroughOneOpenPort) {
  MakeNatLab("OnePort=1\n", true);
  {
    // The firewall holds: the server's own port cannot be reached from the NAT's side.
    const NetworkLab::Inside In(Lab_, Players_);
    EXPECT_FALSE(netquake::AnswersServerInfo(26500, 600, "10.88.0.2"));
  }
  auto Players = PlayersBehindTheNat("one-port");
  JoinAndPlay(Players, "one port");
  for (const auto& P : Players) EXPECT_EQ(P->GamePort(), BrelvoPort) << P->Describe();
  EXPECT_EQ(Relay_->Log().find(" now at port "), std::string::npos) << Relay_->Log();
}

// Without the capability, or without the policy route, a Brelvo with Transparent=1 says
// what is missing and takes no UDP/IP players.
TEST(LabChecks, TransparentWithoutWhatItNeedsSaysWhatIsMissing) {
  std::string Why;
  if (!NetworkLab::Possible(Why)) GTEST_SKIP() << Why;
  NetworkLab Lab;
  const int Bare = Lab.Space();
  ASSERT_TRUE(Lab.Ok()) << Lab.Problems();
  struct Case {
    const char* What;
    std::vector<std::string> Before;  // ahead of the program on its command line
    const char* Missing;
  };
  const Case Cases[] = {
      {"no policy route", {}, "a policy route that delivers the server's replies to players here"},
      {"neither the capability nor the policy route",
       {"setpriv", "--bounding-set=-net_admin,-net_raw"},
       "the capability CAP_NET_ADMIN or CAP_NET_RAW"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    BrelvoOptions Options;
    Options.Proxy = "RemoteHost=10.2.0.2\nIPX=0\nTransparent=1\n";
    Options.Port = 26000;
    Options.Before = C.Before;
    Options.Prepare = [&](ChildOptions& Child) { Lab.StartIn(Bare, Child); };
    BrelvoRelay Relay(Options);
    EXPECT_TRUE(Relay.Shows(std::string("Transparent=1 needs ") + C.Missing)) << Relay.Log();
    EXPECT_TRUE(Relay.Shows(": TCP/IP players are not taken")) << Relay.Log();
    EXPECT_EQ(Relay.Log().find("TCP/IP initialized"), std::string::npos) << Relay.Log();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, LabTest, testing::ValuesIn(Kinds),
                         [](const testing::TestParamInfo<ServerKind>& I) { return I.param.Name; });

}  // namespace
