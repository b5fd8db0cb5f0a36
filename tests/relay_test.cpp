// Relaying on loopback through the program's own listener: a fake game server and fake
// clients on real UDP sockets, the window's fields naming the server.
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "ConnectionRelay.h"
#include "UdpThreadU_testing.h"
#include "brelvo_fixture.h"

using namespace brelvo_testing;

namespace {

std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s.push_back(static_cast<char>(v));
  return s;
}

int Byte(const std::string& s, size_t i) { return static_cast<unsigned char>(s.at(i)); }

const std::string ConnectRequest = Bytes({0x80, 0x00, 0x00, 0x0c, 0x01}) + "QUAKE" + '\0' + '\x03';
const std::string InfoRequest = Bytes({0x80, 0x00, 0x00, 0x0c, 0x02}) + "QUAKE" + '\0' + '\x03';

std::string AcceptReply(unsigned short Port) {
  return Bytes({0x80, 0x00, 0x00, 0x09, 0x81, Port & 0xff, Port >> 8, 0x55, 0x66});
}

std::string ServerInfo(const std::string& Address, const std::string& Rest) {
  std::string r = Bytes({0x80, 0x00, 0x00, 0x00, 0x83}) + Address + '\0' + Rest;
  r[2] = static_cast<char>(r.size() >> 8);
  r[3] = static_cast<char>(r.size() & 0xff);
  return r;
}

int OpenDescriptors() {
  int Count = 0;
  for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++Count;
  return Count;
}

class Relaying : public Brelvo {
 protected:
  void SetUp() override {
    Port = FreeUdpPort();
    Open("[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" +
         std::to_string(Server.Port()) + "\nLocalPort=" + std::to_string(Port) + "\n");
    OwnAddress = HostAddressText() + ":" + std::to_string(Port);
  }

  // One datagram on Peer within Milliseconds, handling the main thread's calls meanwhile.
  bool Receive(UdpPeer& Peer, std::string& Data, int Milliseconds = 3000,
               unsigned short* From = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    while (Clock::now() < deadline) {
      vcl::Application->ProcessMessages();
      if (Peer.Receive(Data, 2, From)) return true;
    }
    return false;
  }
  bool Nothing(UdpPeer& Peer, int Milliseconds = 300) {
    std::string ignored;
    return !Receive(Peer, ignored, Milliseconds);
  }
  int LogIndex(const std::string& Line) const {
    const auto log = Log();
    const auto it = std::find(log.begin(), log.end(), Line);
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
  }
  bool LogShows(const std::string& Line, int Milliseconds = 3000) {
    return Settle([&] { return LogIndex(Line) >= 0; }, Milliseconds);
  }
  std::string From(const UdpPeer& Peer) const {
    return "127.0.0.1 Port " + std::to_string(Peer.Port());
  }
  // A client datagram through the listener to the server; the port the listener sent
  // it from (its server-facing socket).
  unsigned short Forward(UdpPeer& Sender, const std::string& Datagram) {
    EXPECT_TRUE(Sender.SendTo(Port, Datagram));
    std::string got;
    unsigned short from = 0;
    EXPECT_TRUE(Receive(Server, got, 3000, &from));
    EXPECT_EQ(got, Datagram);
    return from;
  }

  // The connect handshake through the listener; the connection relay's client-side port.
  unsigned short Connect(UdpPeer& Player, UdpPeer& Game, unsigned short* HandOver = nullptr) {
    const unsigned short handOver = Forward(Player, ConnectRequest);
    if (HandOver) *HandOver = handOver;
    Game.Heard(Server.HeardFrom(handOver));  // the game socket answers where the request came from
    EXPECT_TRUE(Server.SendTo(handOver, AcceptReply(Game.Port())));
    std::string reply;
    if (!Receive(Player, reply) || reply.size() != 9) {
      ADD_FAILURE() << "no accept reply";
      return 0;
    }
    return static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
  }

  // The clients of the connection relays that the window lists as running, as the log
  // names them, in order.
  std::set<std::string> Listed() const {
    std::set<std::string> clients;
    Form->ConnectionRelays()->ForEach(
        [&](const ConnectionRelay& Relay) { clients.insert(Relay.Client().SenderText()); });
    return clients;
  }

  UdpPeer Server, Client;
  unsigned short Port = 0;
  std::string OwnAddress;
};

TEST_F(Relaying, AConnectionIsHandedToARelayOfItsOwnAndEndsAfterSilence) {
  const unsigned short handOver = Forward(Client, ConnectRequest);
  EXPECT_GE(LogIndex("Connection Request from " + From(Client)), 0);

  UdpPeer game;  // the port the server takes this client's game traffic on
  game.Heard(Server.HeardFrom(handOver));
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  std::string reply;
  unsigned short from = 0;
  ASSERT_TRUE(Receive(Client, reply, 3000, &from));
  EXPECT_EQ(from, Port);
  ASSERT_EQ(reply.size(), 9u);
  const unsigned short connection =
      static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
  EXPECT_NE(connection, 0);
  EXPECT_EQ(reply.substr(0, 5), AcceptReply(0).substr(0, 5));
  EXPECT_EQ(Byte(reply, 7), 0);
  EXPECT_EQ(Byte(reply, 8), 0);
  const int created = LogIndex("New TCP/IP Connection");
  const int accepted =
      LogIndex("Connection request accepted. ServerPort : " + std::to_string(game.Port()) +
               " LocalPort : " + std::to_string(connection));
  EXPECT_GE(created, 0);
  EXPECT_GT(accepted, created);
  EXPECT_EQ(ConnectionCount, 1);

  // Game traffic both ways, from the port the listener used for the request.
  const size_t logLines = Log().size();
  for (int i = 0; i < 10; ++i) {
    const std::string up = "client datagram " + std::to_string(i);
    const std::string down = Bytes({0x81, 0x83}) + "server datagram " + std::to_string(i);
    ASSERT_TRUE(Client.SendTo(connection, up));
    std::string got;
    ASSERT_TRUE(Receive(game, got, 3000, &from));
    EXPECT_EQ(got, up);
    EXPECT_EQ(from, handOver);
    ASSERT_TRUE(game.SendTo(handOver, down));
    ASSERT_TRUE(Receive(Client, got, 3000, &from));
    EXPECT_EQ(got, down);  // forwarded unchanged, whatever its bytes
    EXPECT_EQ(from, connection);
  }
  EXPECT_EQ(Log().size(), logLines);  // nothing logged per datagram
  EXPECT_EQ(PacketsFromClient, 11);
  EXPECT_EQ(PacketsFromServer, 11);

  // The next client has a server-facing socket of its own.
  UdpPeer next;
  EXPECT_NE(Forward(next, ConnectRequest), handOver);

  EXPECT_TRUE(Settle([] { return ConnectionCount == 0; }, 20000));
  EXPECT_EQ(PacketsFromClient, 0);
  EXPECT_EQ(PacketsFromServer, 0);
}

TEST_F(Relaying, ABurstThroughAConnectionRelayArrivesWholeInOrderAndCounted) {
  UdpPeer game;
  unsigned short handOver = 0;
  const unsigned short connection = Connect(Client, game, &handOver);
  ASSERT_NE(connection, 0);
  const size_t logLines = Log().size();
  constexpr int Burst = 100;  // well within a loopback socket's receive buffer
  // Mostly small datagrams, some of them around 2 KiB and one of the largest that fits.
  auto datagram = [](const char* side, int i) {
    const size_t Size = i == 60 ? 8192 : i % 25 == 7 ? 2040 + static_cast<size_t>(i % 20) : 0;
    std::string Text =
        std::string(side) + " " + std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.');
    if (Text.size() < Size) Text.append(Size - Text.size(), static_cast<char>('a' + i % 26));
    return Text;
  };
  const std::string TooLong(8193, 'x');
  // Several rounds, so that the relay sees both a backlog and single datagrams. In the
  // second, a datagram too long for the buffer sits in the middle of each side's burst.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < Burst; ++i) {
      ASSERT_TRUE(Client.SendTo(connection, datagram("up", i)));
      if (round == 1 && i == 50) {
        ASSERT_TRUE(Client.SendTo(connection, TooLong));
      }
    }
    for (int i = 0; i < Burst; ++i) {
      ASSERT_TRUE(game.SendTo(handOver, datagram("down", i)));
      if (round == 1 && i == 50) {
        ASSERT_TRUE(game.SendTo(handOver, TooLong));
      }
    }
    for (int i = 0; i < Burst; ++i) {
      std::string got;
      ASSERT_TRUE(Receive(game, got)) << "round " << round << " datagram " << i;
      EXPECT_EQ(got, datagram("up", i));
    }
    for (int i = 0; i < Burst; ++i) {
      std::string got;
      ASSERT_TRUE(Receive(Client, got)) << "round " << round << " datagram " << i;
      EXPECT_EQ(got, datagram("down", i));
    }
    ASSERT_TRUE(Client.SendTo(connection, "single"));
    std::string got;
    ASSERT_TRUE(Receive(game, got));
    EXPECT_EQ(got, "single");
  }
  EXPECT_EQ(PacketsFromClient, 1 + 3 * (Burst + 1));
  EXPECT_EQ(PacketsFromServer, 1 + 3 * Burst);
  // Nothing logged for any datagram that was forwarded; one line for each too long.
  const auto log = Log();
  ASSERT_EQ(log.size(), logLines + 2);
  EXPECT_EQ(
      std::count(log.begin() + static_cast<long>(logLines), log.end(), "Client Receive Error"), 1);
  EXPECT_EQ(
      std::count(log.begin() + static_cast<long>(logLines), log.end(), "Server Receive Error"), 1);
}

TEST_F(Relaying, ServerRepliesAreLoggedAndRewrittenOrPassedOn) {
  const std::string rest = std::string("Test server\0e1m1\0\x03\x08\x03", 21);
  struct Case {
    std::string Reply, Expected, LogLine;
  };
  const std::string sender = From(Server);
  const Case cases[] = {
      {ServerInfo("10.1.2.3:26000", rest), ServerInfo(OwnAddress, rest),
       "Server Info Reply from " + sender},
      {ServerInfo("a-much-longer-address-text.example:26000", rest), ServerInfo(OwnAddress, rest),
       "Server Info Reply from " + sender},
      {ServerInfo("", rest), ServerInfo(OwnAddress, rest), "Server Info Reply from " + sender},
      {Bytes({0x80, 0, 0, 0x0a, 0x82}) + "full\0", Bytes({0x80, 0, 0, 0x0a, 0x82}) + "full\0",
       "Connection request rejected"},
      {Bytes({0x80, 0, 0, 0x08, 0x84, 0, 'p', 0}), Bytes({0x80, 0, 0, 0x08, 0x84, 0, 'p', 0}),
       "Player Info Reply from " + sender},
      {Bytes({0x80, 0, 0, 0x07, 0x85, 'r', 0}), Bytes({0x80, 0, 0, 0x07, 0x85, 'r', 0}),
       "Rule Info Reply from " + sender},
      {Bytes({0x80, 0, 0, 0x06, 0x86, 9}), Bytes({0x80, 0, 0, 0x06, 0x86, 9}),
       "Unknown Message From Server 134 " + sender},
      {Bytes({0x80, 0, 0, 0x05, 0x01}), Bytes({0x80, 0, 0, 0x05, 0x01}),
       "Unknown Message From Server 1 " + sender},
      // Too short for what the listener reads: logged as such, passed on unchanged.
      {Bytes({0x80, 0, 0}), Bytes({0x80, 0, 0}), "Short Message From Server " + sender},
      {Bytes({0x80, 0, 0, 6, 0x81, 0x90}), Bytes({0x80, 0, 0, 6, 0x81, 0x90}),
       "Short Message From Server " + sender},
      {Bytes({0x80, 0, 0, 8, 0x83, 'a', 'b', 'c'}), Bytes({0x80, 0, 0, 8, 0x83, 'a', 'b', 'c'}),
       "Server Info Reply not rewritten: no address text, or too long"},
  };
  for (const auto& c : cases) {
    const unsigned short serverSide = Forward(Client, InfoRequest);
    const size_t before = Log().size();
    ASSERT_TRUE(Server.SendTo(serverSide, c.Reply));
    std::string got;
    ASSERT_TRUE(Receive(Client, got)) << c.LogLine;
    EXPECT_EQ(got, c.Expected) << c.LogLine;
    EXPECT_TRUE(LogShows(c.LogLine)) << c.LogLine;
    EXPECT_GT(Log().size(), before);
  }
  EXPECT_EQ(ConnectionCount, 0);  // the short accept reply made no connection relay
}

// [Proxy] PublicAddress names the address that the listener announces and that every
// server info reply carries; a value that is not HOST or HOST:PORT is said so and left.
TEST_F(Relaying, PublicAddressIsWhatPlayersAreTold) {
  const std::string rest = std::string("Test server\0e1m1\0\x03\x08\x03", 21);
  const std::string port = std::to_string(Port);
  struct Case {
    std::string Setting, Announced;  // Announced empty: the setting is not used
  };
  const Case cases[] = {
      {"play.example.org:27500", "play.example.org:27500"},
      {" 203.0.113.5 ", "203.0.113.5:" + port},
      {"203.0.113.5:65535", "203.0.113.5:65535"},
      {"host:0", ""},
      {"host:65536", ""},
      {"host:", ""},
      {":27500", ""},
      {"two words", ""},
      {"a:b:27500", ""},
      {"host:27a", ""},
  };
  for (const auto& c : cases) {
    CloseForm();
    Open("[Proxy]\nIPX=0\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" +
         std::to_string(Server.Port()) + "\nLocalPort=" + port + "\nPublicAddress=" + c.Setting +
         "\n");
    const std::string announced = c.Announced.empty() ? OwnAddress : c.Announced;
    EXPECT_TRUE(LogShows("TCP/IP initialized  : " + announced)) << c.Setting << "\n"
                                                                << ::testing::PrintToString(Log());
    const std::string refusal =
        "PublicAddress not used: \"" + c.Setting + "\" is neither HOST nor HOST:PORT";
    EXPECT_EQ(LogIndex(refusal) >= 0, c.Announced.empty()) << c.Setting;
    const unsigned short serverSide = Forward(Client, InfoRequest);
    ASSERT_TRUE(Server.SendTo(serverSide, ServerInfo("10.1.2.3:26000", rest)));
    std::string got;
    ASSERT_TRUE(Receive(Client, got)) << c.Setting;
    EXPECT_EQ(got, ServerInfo(announced, rest)) << c.Setting;
  }
}

TEST_F(Relaying, ClientRequestsAreLoggedByTheirCode) {
  struct Case {
    std::string Datagram, LogLine;
  };
  const std::string sender = From(Client);
  const Case cases[] = {
      {ConnectRequest, "Connection Request from " + sender},
      {InfoRequest, "Server Info Request from " + sender},
      {Bytes({0x80, 0, 0, 6, 0x03, 0}), "Player Info Request from " + sender},
      {Bytes({0x80, 0, 0, 6, 0x04, 0}), "Rule Info Request from " + sender},
      {Bytes({0x80, 0, 0, 5, 0x81}), "Unknown Message from Client 129 " + sender},
      {Bytes({0x80, 0, 0, 5, 0x00}), "Unknown Message from Client 0 " + sender},
      {"not a control datagram", "Unknown Message from Client 97 " + sender},
      {Bytes({0x80, 0, 0}), "Short Message from Client " + sender},
      {"", "Short Message from Client " + sender},
  };
  for (const auto& c : cases) {
    Forward(Client, c.Datagram);  // forwarded whole, whatever it holds
    EXPECT_TRUE(LogShows(c.LogLine)) << c.LogLine;
  }
  EXPECT_EQ(PacketsFromClient, static_cast<int>(std::size(cases)));
}

TEST_F(Relaying, DatagramsThatCannotBeForwarded) {
  // A host name that cannot be resolved (its first label is too long for any name
  // service, so the look-up fails on this machine), and an empty field: counted, logged,
  // not sent.
  for (const std::string& host :
       {std::string(64, 'x') + ".invalid", std::string(), std::string("   ")}) {
    Form->ED_Address->SetText(host);
    const int counted = PacketsFromClient;
    const size_t before = Log().size();
    ASSERT_TRUE(Client.SendTo(Port, ConnectRequest));
    EXPECT_TRUE(Settle([&] { return Log().size() >= before + 2; }, 5000)) << host;
    const auto log = Log();
    ASSERT_GE(log.size(), before + 2);
    EXPECT_EQ(log[before], "Connection Request from " + From(Client));
    EXPECT_EQ(log[before + 1], "Can't resolve Servername") << host;
    EXPECT_EQ(PacketsFromClient, counted + 1);
    EXPECT_TRUE(Nothing(Server));
  }

  // The server field naming Brelvo's own listener: dropped once, no loop.
  Form->ED_Address->SetText("127.0.0.1");
  Form->ED_RemotePort->SetText(std::to_string(Port));
  ASSERT_TRUE(Client.SendTo(Port, ConnectRequest));
  EXPECT_TRUE(LogShows("Server address is Brelvo's own listener: datagram dropped"));
  Settle([] { return false; }, 300);
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Connection Request from " + From(Client)), 4);
  EXPECT_TRUE(Nothing(Server));
  Form->ED_RemotePort->SetText(std::to_string(Server.Port()));

  // Longer than the buffer, both ways: not counted, not forwarded, not even in part.
  const int counted = PacketsFromClient;
  ASSERT_TRUE(Client.SendTo(Port, std::string(8193, 'x')));
  EXPECT_TRUE(LogShows("Client Receive Error"));
  EXPECT_EQ(PacketsFromClient, counted);
  EXPECT_TRUE(Nothing(Server));
  EXPECT_EQ(Forward(Client, std::string(8192, 'y')) != 0, true);  // the largest that fits

  const unsigned short serverSide = Forward(Client, InfoRequest);
  const int fromServer = PacketsFromServer;
  ASSERT_TRUE(Server.SendTo(serverSide, std::string(9000, 'z')));
  EXPECT_TRUE(LogShows("Server Receive Error"));
  EXPECT_EQ(PacketsFromServer, fromServer);
  EXPECT_TRUE(Nothing(Client));
}

TEST_F(Relaying, RepliesGoToTheClientThatAskedAndFieldEditsTakeEffectAtOnce) {
  UdpPeer other;
  const unsigned short firstRoute = Forward(Client, InfoRequest);
  const unsigned short secondRoute = Forward(other, InfoRequest);
  EXPECT_NE(firstRoute, secondRoute);
  ASSERT_TRUE(Server.SendTo(firstRoute, Bytes({0x80, 0, 0, 6, 0x84, 0})));
  std::string got;
  EXPECT_TRUE(Receive(Client, got));
  EXPECT_TRUE(Nothing(other));
  ASSERT_TRUE(Server.SendTo(secondRoute, Bytes({0x80, 0, 0, 6, 0x84, 1})));
  EXPECT_TRUE(Receive(other, got));
  EXPECT_EQ(got, Bytes({0x80, 0, 0, 6, 0x84, 1}));
  EXPECT_TRUE(Nothing(Client));
  // The same client asking again goes the same way.
  EXPECT_EQ(Forward(Client, InfoRequest), firstRoute);

  // A host name is looked up for each datagram; an edited port is used by the next one.
  Form->ED_Address->SetText("localhost");
  Forward(Client, InfoRequest);
  UdpPeer second;
  Form->ED_RemotePort->SetText(std::to_string(second.Port()));
  ASSERT_TRUE(Client.SendTo(Port, InfoRequest));
  EXPECT_TRUE(Receive(second, got));
  EXPECT_EQ(got, InfoRequest);
  EXPECT_TRUE(Nothing(Server));
}

TEST_F(Relaying, WhenBothSocketsAreReadyTheClientComesFirst) {
  const unsigned short serverSide = Forward(Client, InfoRequest);
  // While the main thread is busy, the listener waits in its log call with one request;
  // a server reply and a second request arrive meanwhile.
  ASSERT_TRUE(Client.SendTo(Port, Bytes({0x80, 0, 0, 6, 0x03, 0})));
  usleep(100000);
  ASSERT_TRUE(Server.SendTo(serverSide, Bytes({0x80, 0, 0, 6, 0x84, 0})));
  ASSERT_TRUE(Client.SendTo(Port, Bytes({0x80, 0, 0, 6, 0x04, 0})));
  usleep(100000);
  ASSERT_TRUE(LogShows("Player Info Reply from " + From(Server)));
  const int rule = LogIndex("Rule Info Request from " + From(Client));
  const int reply = LogIndex("Player Info Reply from " + From(Server));
  EXPECT_GE(rule, 0);
  EXPECT_GT(reply, rule);
}

TEST_F(Relaying, HandOffWithoutResourcesSendsNoReply) {
  const unsigned short handOver = Forward(Client, ConnectRequest);
  UdpPeer game;
  StderrCapture err;
  NoSpareDescriptors exhausted(512);
  ASSERT_TRUE(exhausted.Ok());
  // The connection relay takes over the client's route socket and finds no descriptor
  // for its client side.
  const int fromClient = PacketsFromClient;
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  const bool logged = LogShows(
      "Connection request accepted, but no connection relay could be set up: reply not forwarded");
  exhausted.Release();
  err.Restore();
  EXPECT_TRUE(logged);
  EXPECT_NE(err.Text().find("Error : Can't create socket WSAError : 10024\n"), std::string::npos)
      << err.Text();
  EXPECT_TRUE(Nothing(Client));
  EXPECT_EQ(ConnectionCount, 0);
  EXPECT_EQ(PacketsFromClient, fromClient);
  EXPECT_EQ(PacketsFromServer, 1);

  // Once descriptors are back, the next client is served.
  const unsigned short next = Forward(Client, ConnectRequest);
  ASSERT_TRUE(Server.SendTo(next, AcceptReply(game.Port())));
  std::string reply;
  EXPECT_TRUE(Receive(Client, reply));
  EXPECT_EQ(ConnectionCount, 1);
}

// Without memory for the connection relay's buffers the client's route socket, handed
// over, is closed with the relay that could not be set up; the listener goes on.
TEST_F(Relaying, HandOffWithoutMemorySendsNoReplyAndClosesTheHandedOverSocket) {
  UdpPeer game;
  const int before = OpenDescriptors();
  const unsigned short handOver = Forward(Client, ConnectRequest);
  EXPECT_EQ(OpenDescriptors(), before + 1);  // the client's route
  brelvo_testing::FailBufferAfter(0);
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  const bool logged = LogShows(
      "Connection request accepted, but no connection relay could be set up: reply not forwarded");
  brelvo_testing::FailBufferAfter(-1);
  EXPECT_TRUE(logged);
  EXPECT_TRUE(Nothing(Client));
  EXPECT_EQ(ConnectionCount, 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(Listed().empty());  // a relay that never ran is never listed

  UdpPeer next;
  EXPECT_NE(Connect(next, game), 0);
  EXPECT_EQ(ConnectionCount, 1);
  EXPECT_EQ(Listed(), std::set<std::string>{From(next)});
}

TEST_F(Relaying, AClientWithoutARouteIsServedOnceDescriptorsReturn) {
  {
    NoSpareDescriptors exhausted(512);
    ASSERT_TRUE(exhausted.Ok());
    ASSERT_TRUE(Client.SendTo(Port, ConnectRequest));
    const bool logged = LogShows("Can't create socket");
    exhausted.Release();
    ASSERT_TRUE(logged);
    EXPECT_TRUE(Nothing(Server));
  }
  EXPECT_EQ(PacketsFromClient, 1);
  UdpPeer game;
  const unsigned short connection = Connect(Client, game);
  ASSERT_NE(connection, 0);
  EXPECT_EQ(ConnectionCount, 1);
}

TEST_F(Relaying, RandomDatagramsBothWaysLeaveTheListenerWorking) {
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> length(0, 700), byte(0, 255), coin(0, 9);
  unsigned short serverSide = Forward(Client, InfoRequest);
  for (int i = 0; i < 3000; ++i) {
    std::string datagram(static_cast<size_t>(length(random)), '\0');
    for (auto& c : datagram) c = static_cast<char>(byte(random));
    if (coin(random) < 5) {
      Client.SendTo(Port, datagram);
      std::string got;
      unsigned short from = 0;
      // Whatever the server side receives tells where the listener now sends from.
      while (Server.Receive(got, 0, &from)) serverSide = from;
    } else {
      Server.SendTo(serverSide, datagram);
    }
    if (i % 16 == 0) vcl::Application->ProcessMessages();
  }
  // Let the listener work through what is still queued: quiet when its log stops growing.
  size_t lines = 0;
  auto quietSince = Clock::now();
  Settle(
      [&] {
        if (Log().size() != lines) lines = Log().size(), quietSince = Clock::now();
        return Clock::now() - quietSince > std::chrono::milliseconds(300);
      },
      20000);
  std::string drained;
  while (Client.Receive(drained, 0)) {
  }
  while (Server.Receive(drained, 0)) {
  }

  // A fresh client still connects and plays.
  UdpPeer fresh, game;
  const unsigned short connection = Connect(fresh, game);
  ASSERT_NE(connection, 0);
  ASSERT_TRUE(fresh.SendTo(connection, "play"));
  std::string got;
  ASSERT_TRUE(Receive(game, got));
  EXPECT_EQ(got, "play");
}

// ---- Each client its own way to the server -------------------------------------------

TEST_F(Relaying, ConnectionRelaysEndAfterFifteenSilentSeconds) {
  UdpPeer silentClient, busyClient, silentGame, busyGame;
  const auto start = Clock::now();
  ASSERT_NE(Connect(silentClient, silentGame), 0);
  const unsigned short busy = Connect(busyClient, busyGame);
  ASSERT_NE(busy, 0);
  EXPECT_EQ(ConnectionCount, 2);
  // Each relay is listed from its start until its end, and by its own client.
  const std::set<std::string> both{From(silentClient), From(busyClient)};
  EXPECT_EQ(Listed(), both);
  EXPECT_EQ(Form->ConnectionRelays()->Count(), 2);

  // One datagram every 6 seconds keeps the busy relay alive past its first 15 seconds.
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (int i = 0; i < 4; ++i) {
    Settle([&] { return elapsed() >= 6.0 * i; }, 7000);
    ASSERT_TRUE(busyClient.SendTo(busy, "tick"));
  }
  const double lastSend = elapsed();
  EXPECT_TRUE(Settle([] { return ConnectionCount == 1; }, 1000)) << "silent relay lived on";
  EXPECT_GT(PacketsFromClient, 0) << "counters reset while a connection relay lives";
  EXPECT_EQ(Listed(), std::set<std::string>{From(busyClient)});

  EXPECT_TRUE(Settle([] { return ConnectionCount == 0; }, 20000));
  EXPECT_GE(elapsed(), lastSend + 14.0);
  EXPECT_EQ(PacketsFromClient, 0);
  EXPECT_EQ(PacketsFromServer, 0);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(Form->ConnectionRelays()->Count(), 0);
}

// A server that starts the sign-on the moment it accepts: the client gets the accept
// reply and then every datagram, in order, each sent once.
TEST_F(Relaying, WhatTheServerSendsRightAfterItsAcceptReachesTheClientInOrder) {
  for (int join = 0; join < 5; ++join) {
    UdpPeer player, game;
    const unsigned short handOver = Forward(player, ConnectRequest);
    game.Heard(Server.HeardFrom(handOver));
    ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(game.SendTo(handOver, "sign-on " + std::to_string(i)));

    std::string got;
    unsigned short from = 0;
    ASSERT_TRUE(Receive(player, got, 3000, &from)) << "join " << join;
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(Byte(got, 4), 0x81);
    EXPECT_EQ(from, Port);
    const unsigned short connection = static_cast<unsigned short>(Byte(got, 5) | Byte(got, 6) << 8);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(Receive(player, got, 3000, &from)) << "join " << join << " datagram " << i;
      EXPECT_EQ(got, "sign-on " + std::to_string(i));
      EXPECT_EQ(from, connection);
    }
  }
  EXPECT_EQ(ConnectionCount, 5);
}

// A fake server that keeps one connection per client address, as the classic engines
// do: a connect request from an address that has one drops the old one.
class OneConnectionPerAddress {
 public:
  explicit OneConnectionPerAddress(UdpPeer& Main) : Main_(Main) {}
  // Takes one connect request and accepts it on a game socket of its own.
  bool Accept(const std::function<bool(std::string&, unsigned short&, std::string&)>& Receive) {
    std::string Request, Address;
    unsigned short From = 0;
    if (!Receive(Request, From, Address)) return false;
    for (auto& [Other, Index] : ByAddress_)
      if (Other == Address) Dropped_.at(static_cast<size_t>(Index)) = true;
    Games_.push_back(std::make_unique<UdpPeer>());
    Dropped_.push_back(false);
    ByAddress_.emplace_back(Address, static_cast<int>(Games_.size()) - 1);
    Games_.back()->Heard(Main_.HeardFrom(From));
    return Main_.SendTo(From, AcceptReply(Games_.back()->Port()));
  }
  // Echoes what waits on every connection that has not been dropped.
  void Echo() {
    std::string Data;
    unsigned short From = 0;
    for (size_t i = 0; i < Games_.size(); ++i)
      while (Games_[i]->Receive(Data, 0, &From))
        if (!Dropped_[i]) Games_[i]->SendTo(From, Data);
  }
  int Dropped() const {
    return static_cast<int>(std::count(Dropped_.begin(), Dropped_.end(), true));
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> All;
    for (const auto& Entry : ByAddress_) All.push_back(Entry.first);
    return All;
  }

 private:
  UdpPeer& Main_;
  std::vector<std::unique_ptr<UdpPeer>> Games_;
  std::vector<bool> Dropped_;
  std::vector<std::pair<std::string, int>> ByAddress_;
};

// Each client address is seen from an address of its own, and a client address from the
// same one whatever port it sends from, as the server would see them directly: a fifth
// player from the first one's address takes the first one's place at such a server.
TEST_F(Relaying, PlayersOfAServerOnThisMachineComeFromAddressesOfTheirOwn) {
  OneConnectionPerAddress server(Server);
  UdpPeer players[5] = {UdpPeer(0, "127.0.0.11"), UdpPeer(0, "127.0.0.12"),
                        UdpPeer(0, "127.0.0.13"), UdpPeer(0, "127.0.0.14"),
                        UdpPeer(0, "127.0.0.11")};
  unsigned short connections[5] = {};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(players[i].SendTo(Port, ConnectRequest));
    ASSERT_TRUE(server.Accept([&](std::string& Data, unsigned short& From, std::string& Address) {
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      while (Clock::now() < deadline) {
        vcl::Application->ProcessMessages();
        if (Server.Receive(Data, 2, &From, &Address)) return true;
      }
      return false;
    }));
    std::string reply;
    ASSERT_TRUE(Receive(players[i], reply));
    ASSERT_EQ(reply.size(), 9u);
    connections[i] = static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
  }
  const auto addresses = server.Addresses();
  ASSERT_EQ(addresses.size(), 5u);
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.begin() + 4).size(), 4u);
  EXPECT_EQ(addresses[4], addresses[0]);
  EXPECT_EQ(server.Dropped(), 1);
  for (const auto& a : addresses) {
    EXPECT_EQ(a.rfind("127.", 0), 0u) << a;
    EXPECT_NE(a.rfind("127.0.", 0), 0u) << a;
  }
  // The other four keep playing.
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i < 5; ++i)
      ASSERT_TRUE(players[i].SendTo(connections[i], "move " + std::to_string(i)));
    for (int i = 1; i < 5; ++i) {
      std::string got;
      bool echoed = false;
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      while (!echoed && Clock::now() < deadline) {
        server.Echo();
        vcl::Application->ProcessMessages();
        echoed = players[i].Receive(got, 2);
      }
      ASSERT_TRUE(echoed) << "player " << i << " round " << round;
      EXPECT_EQ(got, "move " + std::to_string(i));
    }
  }
}

TEST_F(Relaying, ClientsConnectingAtOnceEachGetTheirOwnAcceptReply) {
  constexpr int Players = 4;
  UdpPeer players[Players], games[Players];
  for (auto& p : players) ASSERT_TRUE(p.SendTo(Port, ConnectRequest));
  // The server answers each request where it came from, in the order they arrived.
  std::vector<unsigned short> routes;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (routes.size() < Players && Clock::now() < deadline) {
    vcl::Application->ProcessMessages();
    std::string got;
    unsigned short from = 0;
    if (Server.Receive(got, 2, &from)) routes.push_back(from);
  }
  ASSERT_EQ(routes.size(), static_cast<size_t>(Players));
  for (int i = 0; i < Players; ++i) {
    games[i].Heard(Server.HeardFrom(routes[i]));
    ASSERT_TRUE(Server.SendTo(routes[i], AcceptReply(games[i].Port())));
  }
  // Each player gets one reply, on the first try, from a connection relay of its own
  // that reaches the game socket the server gave that player.
  std::set<unsigned short> connections;
  std::map<unsigned short, int> gameOfConnection;
  for (int i = 0; i < Players; ++i) {
    std::string reply;
    ASSERT_TRUE(Receive(players[i], reply)) << "player " << i;
    ASSERT_EQ(reply.size(), 9u);
    const unsigned short connection =
        static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
    connections.insert(connection);
    ASSERT_TRUE(players[i].SendTo(connection, "I am " + std::to_string(i)));
  }
  EXPECT_EQ(connections.size(), static_cast<size_t>(Players));
  std::set<std::string> arrived;
  for (int i = 0; i < Players; ++i) {
    std::string got;
    for (int g = 0; g < Players; ++g)
      if (games[g].Receive(got, 0)) arrived.insert(std::to_string(g) + ": " + got);
    Settle([] { return false; }, 20);
  }
  for (int g = 0; g < Players; ++g) {
    std::string got;
    while (Receive(games[g], got, 300)) arrived.insert(std::to_string(g) + ": " + got);
  }
  std::set<std::string> expected;
  for (int i = 0; i < Players; ++i)
    expected.insert(std::to_string(i) + ": I am " + std::to_string(i));
  EXPECT_EQ(arrived, expected);
  for (auto& p : players) EXPECT_TRUE(Nothing(p, 100));  // no second reply for anyone
  EXPECT_EQ(ConnectionCount, Players);
}

TEST_F(Relaying, AClientThatKeepsAskingTakesNobodyElsesReply) {
  UdpPeer greedy, player, game;
  // The greedy client asks before, during and after the other's handshake; the server
  // answers all of its requests with player info.
  const unsigned short greedyRoute = Forward(greedy, InfoRequest);
  const unsigned short handOver = Forward(player, ConnectRequest);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Forward(greedy, InfoRequest), greedyRoute);
  game.Heard(Server.HeardFrom(handOver));
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Forward(greedy, InfoRequest), greedyRoute);
    ASSERT_TRUE(Server.SendTo(greedyRoute, Bytes({0x80, 0, 0, 6, 0x84, i})));
  }
  std::string reply;
  ASSERT_TRUE(Receive(player, reply));
  EXPECT_EQ(Byte(reply, 4), 0x81);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Receive(greedy, reply));
    EXPECT_EQ(reply, Bytes({0x80, 0, 0, 6, 0x84, i}));
  }
  EXPECT_TRUE(Nothing(greedy));
  EXPECT_TRUE(Nothing(player));
}

// Datagrams from anyone but the peer of a socket: dropped, not counted, nothing made, and
// one log line per socket however many come.
// Sets how long a connection relay takes answers to a request, for one test.
class AnswerTimeFor {
 public:
  explicit AnswerTimeFor(std::chrono::milliseconds Time) { ConnectionRelay::AnswerTime = Time; }
  ~AnswerTimeFor() { ConnectionRelay::AnswerTime = Saved; }
  AnswerTimeFor(const AnswerTimeFor&) = delete;
  AnswerTimeFor& operator=(const AnswerTimeFor&) = delete;

 private:
  std::chrono::milliseconds Saved = ConnectionRelay::AnswerTime;
};

TEST_F(Relaying, StrangersOnEitherSideAreNotHeard) {
  // The server's answers to a request are taken only for a while after it; past that, even
  // the server's listen address is a stranger to a connection relay.
  const AnswerTimeFor NoAnswers(std::chrono::milliseconds(0));
  // Another host: a relay that has not heard its client yet takes any port of the
  // client's own host for the client's.
  UdpPeer game, stranger(0, "127.0.0.2");
  unsigned short handOver = 0;
  const unsigned short connection = Connect(Client, game, &handOver);
  ASSERT_NE(connection, 0);
  UdpPeer asking;
  const unsigned short route = Forward(asking, InfoRequest);
  const std::string routeAddress = inet_ntoa(Server.HeardFrom(route).sin_addr);

  struct Case {
    const char* What;
    UdpPeer* From;
    unsigned short To;
    sockaddr_in At;
    UdpPeer* MustGetNothing;
    std::string LogLine;
  };
  const std::string strangerText = "127.0.0.2 Port " + std::to_string(stranger.Port());
  const Case cases[] = {
      {"a forged accept reply on a listener's route", &stranger, route, Server.HeardFrom(route),
       &asking, "Dropped a datagram from " + strangerText + ": not the server"},
      {"the server's own address at another port, to a connection relay's server side", &Server,
       handOver, Server.HeardFrom(handOver), &Client,
       "Dropped a datagram from " + From(Server) + ": not this connection's server"},
      {"a stranger to a connection relay's client side",
       &stranger,
       connection,
       {},
       &game,
       "Dropped a datagram from " + strangerText + ": not this connection's client"},
  };
  for (const auto& c : cases) {
    const int fromClient = PacketsFromClient, fromServer = PacketsFromServer;
    if (c.At.sin_port != 0) c.From->Heard(c.At);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.From->SendTo(c.To, AcceptReply(game.Port())));
    EXPECT_TRUE(Nothing(*c.MustGetNothing)) << c.What;
    EXPECT_TRUE(LogShows(c.LogLine)) << c.What;
    const auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), c.LogLine), 1) << c.What;
    EXPECT_EQ(PacketsFromClient, fromClient) << c.What;
    EXPECT_EQ(PacketsFromServer, fromServer) << c.What;
    EXPECT_EQ(ConnectionCount, 1) << c.What;
  }
  // The peers are still heard, both ways.
  ASSERT_TRUE(Server.SendTo(route, Bytes({0x80, 0, 0, 6, 0x84, 0})));
  std::string got;
  EXPECT_TRUE(Receive(asking, got));
  ASSERT_TRUE(Client.SendTo(connection, "up"));
  EXPECT_TRUE(Receive(game, got));
  EXPECT_EQ(got, "up");
  ASSERT_TRUE(game.SendTo(handOver, "down"));
  EXPECT_TRUE(Receive(Client, got));
  EXPECT_EQ(got, "down");
  EXPECT_NE(routeAddress, "");
}

// A client that asks again from the address and port that a connection relay carries (a
// retry, or a rejoin) reaches the server from that relay's server-facing socket, as the
// first time. The server's answers come to the client from the listener's port, whether
// they come from the server's listen port or, as from a server that serves everything on
// one port, from the accepted one: an accept of the same connection names the relay's
// port again; one at another port moves the relay there; a reject passes as it came.
TEST_F(Relaying, ARequestAgainFromAConnectedClientGoesOutFromItsRelay) {
  UdpPeer game, moved;
  unsigned short handOver = 0;
  const unsigned short connection = Connect(Client, game, &handOver);
  ASSERT_NE(connection, 0);
  moved.Heard(Server.HeardFrom(handOver));
  const std::string Reject = Bytes({0x80, 0x00, 0x00, 0x0a, 0x82}) + "full" + '\0';
  struct Case {
    const char* What;
    UdpPeer* Answering;
    std::string Answer;
    std::string Expected;
    UdpPeer* GameNow;
  };
  const Case cases[] = {
      {"the same accept again, from the listen port", &Server, AcceptReply(game.Port()),
       AcceptReply(connection).substr(0, 7) + '\0' + '\0', &game},
      {"the same accept again, from the accepted port", &game, AcceptReply(game.Port()),
       AcceptReply(connection).substr(0, 7) + '\0' + '\0', &game},
      {"an accept at another port", &Server, AcceptReply(moved.Port()),
       AcceptReply(connection).substr(0, 7) + '\0' + '\0', &moved},
      {"a reject", &Server, Reject, Reject, &moved},
  };
  for (const Case& c : cases) {
    const int fromServer = PacketsFromServer;
    EXPECT_EQ(Forward(Client, ConnectRequest), handOver) << c.What;
    ASSERT_TRUE(c.Answering->SendTo(handOver, c.Answer)) << c.What;
    std::string got;
    unsigned short from = 0;
    ASSERT_TRUE(Receive(Client, got, 3000, &from)) << c.What;
    EXPECT_EQ(from, Port) << c.What;
    EXPECT_EQ(got, c.Expected) << c.What;
    EXPECT_EQ(PacketsFromServer, fromServer + 1) << c.What;
    EXPECT_EQ(ConnectionCount, 1) << c.What;
    // The game goes on with the server's connection as the last accept named it.
    ASSERT_TRUE(Client.SendTo(connection, "up"));
    ASSERT_TRUE(Receive(*c.GameNow, got)) << c.What;
    EXPECT_EQ(got, "up");
    ASSERT_TRUE(c.GameNow->SendTo(handOver, "down"));
    ASSERT_TRUE(Receive(Client, got, 3000, &from)) << c.What;
    EXPECT_EQ(from, connection) << c.What;
  }
  EXPECT_GE(LogIndex("Connection request accepted. ServerPort : " + std::to_string(moved.Port()) +
                     " LocalPort : " + std::to_string(connection)),
            0);
  EXPECT_GE(LogIndex("Connection request rejected"), 0);
  // A request from another port of the same address goes out from a socket of its own,
  // from the same address: the server sees the same player on a new port.
  UdpPeer otherPort;
  const unsigned short route = Forward(otherPort, ConnectRequest);
  EXPECT_NE(route, handOver);
  EXPECT_EQ(Server.HeardFrom(route).sin_addr.s_addr, Server.HeardFrom(handOver).sin_addr.s_addr);
}

// A player behind a NAT that gives each flow a port of its own: its first datagram to the
// connection relay comes from another port of its address than its request did. The
// relay takes that port for the client's, says so once, sends the server's datagrams
// there, and from then on hears that port alone; another host is a stranger throughout.
TEST_F(Relaying, ARelayFindsItsClientAtAnotherPortOfItsAddress) {
  UdpPeer game, behindNat, otherHost(0, "127.0.0.2");
  unsigned short handOver = 0;
  const unsigned short connection = Connect(Client, game, &handOver);
  ASSERT_NE(connection, 0);
  std::string got;
  ASSERT_TRUE(otherHost.SendTo(connection, "not the player"));
  EXPECT_TRUE(Nothing(game));
  EXPECT_TRUE(LogShows("Dropped a datagram from 127.0.0.2 Port " +
                       std::to_string(otherHost.Port()) + ": not this connection's client"));

  ASSERT_TRUE(behindNat.SendTo(connection, "first"));
  ASSERT_TRUE(Receive(game, got));
  EXPECT_EQ(got, "first");
  const std::string found =
      "Client " + From(Client) + " now at port " + std::to_string(behindNat.Port());
  EXPECT_TRUE(LogShows(found));
  ASSERT_TRUE(game.SendTo(handOver, "down"));
  unsigned short from = 0;
  ASSERT_TRUE(Receive(behindNat, got, 3000, &from));
  EXPECT_EQ(got, "down");
  EXPECT_EQ(from, connection);
  EXPECT_TRUE(Nothing(Client));

  // Now the port the listener saw is a stranger's, like any other.
  ASSERT_TRUE(Client.SendTo(connection, "old port"));
  ASSERT_TRUE(behindNat.SendTo(connection, "second"));
  ASSERT_TRUE(Receive(game, got));
  EXPECT_EQ(got, "second");
  EXPECT_TRUE(Nothing(game));
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), found), 1);
  EXPECT_EQ(ConnectionCount, 1);
}

// One-port mode ([Proxy] OnePort=1): the listener's socket is every connection's client
// side.
class OnePortRelaying : public Relaying {
 protected:
  void SetUp() override {
    Port = FreeUdpPort();
    Open("[Proxy]\nIPX=0\nDebug=1\nOnePort=1\nRemoteHost=127.0.0.1\nRemotePort=" +
         std::to_string(Server.Port()) + "\nLocalPort=" + std::to_string(Port) + "\n");
  }
};

// The accept reply names LocalPort, and the connection's game traffic goes both ways
// through it, logging nothing. Anyone else's datagram there is the listener's, as ever,
// and reaches no relay; a request again from the client still goes out from its relay.
TEST_F(OnePortRelaying, TheListenersPortCarriesTheConnection) {
  UdpPeer game;
  unsigned short handOver = 0;
  const unsigned short connection = Connect(Client, game, &handOver);
  EXPECT_EQ(connection, Port);
  const size_t logLines = Log().size();
  for (int i = 0; i < 5; ++i) {
    const std::string up = "up " + std::to_string(i), down = "down " + std::to_string(i);
    ASSERT_TRUE(Client.SendTo(Port, up));
    std::string got;
    unsigned short from = 0;
    ASSERT_TRUE(Receive(game, got, 3000, &from));
    EXPECT_EQ(got, up);
    EXPECT_EQ(from, handOver);
    ASSERT_TRUE(game.SendTo(handOver, down));
    ASSERT_TRUE(Receive(Client, got, 3000, &from));
    EXPECT_EQ(got, down);
    EXPECT_EQ(from, Port);
  }
  EXPECT_EQ(Log().size(), logLines);
  EXPECT_EQ(PacketsFromClient, 6);
  EXPECT_EQ(PacketsFromServer, 6);
  // One too long for the buffer is not carried, and the next one is.
  ASSERT_TRUE(Client.SendTo(Port, std::string(8193, 'x')));
  ASSERT_TRUE(Client.SendTo(Port, "after"));
  std::string got;
  ASSERT_TRUE(Receive(game, got));
  EXPECT_EQ(got, "after");
  EXPECT_TRUE(LogShows("Client Receive Error"));

  UdpPeer stranger;
  const unsigned short route = Forward(stranger, InfoRequest);
  EXPECT_NE(route, handOver);
  EXPECT_TRUE(Nothing(game));
  EXPECT_EQ(Forward(Client, ConnectRequest), handOver);
  EXPECT_EQ(ConnectionCount, 1);
}

// The listener hears the client for its relay: a client that keeps sending keeps its
// relay while the server is silent; once both are, the relay ends, and the client's
// datagrams at LocalPort are the listener's again.
TEST_F(OnePortRelaying, AClientHeardByTheListenerKeepsItsRelay) {
  const struct IdleFor {
    IdleFor() { ConnectionRelay::IdleTime = std::chrono::milliseconds(1500); }
    ~IdleFor() { ConnectionRelay::IdleTime = std::chrono::milliseconds(15000); }
  } Short;
  UdpPeer game;
  unsigned short handOver = 0;
  ASSERT_EQ(Connect(Client, game, &handOver), Port);
  std::string got;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Client.SendTo(Port, "still here"));
    ASSERT_TRUE(Receive(game, got));
    Settle([] { return false; }, 300);
  }
  EXPECT_EQ(ConnectionCount, 1);
  EXPECT_TRUE(Settle([] { return ConnectionCount == 0; }, 5000));
  const unsigned short route = Forward(Client, InfoRequest);
  EXPECT_NE(route, handOver);
  EXPECT_TRUE(Nothing(game));
}

// A UDP datagram with source port 0, which only a raw socket can send.
bool SendFromPortZero(unsigned short To, const std::string& Payload, bool& Permitted) {
  const int Raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  Permitted = Raw >= 0;
  if (Raw < 0) return false;
  std::string Packet(8, '\0');
  const auto Length = static_cast<std::uint16_t>(8 + Payload.size());
  Packet[2] = static_cast<char>(To >> 8);
  Packet[3] = static_cast<char>(To & 0xff);
  Packet[4] = static_cast<char>(Length >> 8);
  Packet[5] = static_cast<char>(Length & 0xff);  // checksum 0: none
  Packet += Payload;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool Sent = sendto(Raw, Packet.data(), Packet.size(), 0, reinterpret_cast<sockaddr*>(&A),
                           sizeof A) == static_cast<ssize_t>(Packet.size());
  close(Raw);
  return Sent;
}

TEST_F(Relaying, ADatagramFromPortZeroIsNeverTakenAsAClient) {
  bool permitted = false;
  for (int i = 0; i < 3; ++i) {
    const bool sent = SendFromPortZero(Port, ConnectRequest, permitted);
    if (!permitted) GTEST_SKIP() << "no raw sockets for this user: cannot send from port 0";
    ASSERT_TRUE(sent);
  }
  const std::string line = "Dropped a datagram from 127.0.0.1 Port 0: no reply can reach port 0";
  EXPECT_TRUE(Settle(
      [&] {
        const auto log = Log();
        return std::count(log.begin(), log.end(), line) == 3;
      },
      3000));
  EXPECT_TRUE(Nothing(Server));
  EXPECT_EQ(PacketsFromClient, 0);
  EXPECT_EQ(LogIndex("Connection Request from 127.0.0.1 Port 0"), -1);
  UdpPeer game;
  EXPECT_NE(Connect(Client, game), 0);  // and the listener serves on
}

// A flood of requests from ever new source addresses: the listener holds a route for at
// most MaxClientRoutes clients, a client that comes meanwhile still connects, and once
// the flood is over and the routes have gone idle, no descriptor is left over.
TEST_F(Relaying, RoutesAreBoundedUnderAFloodOfSourcesAndAllGoAway) {
  const int before = OpenDescriptors();
  const int leasesBefore = SourceIdentity::InUse();
  constexpr int Sources = 3 * ListenerRelay::MaxClientRoutes;
  int mostOpen = 0;
  for (int i = 0; i < Sources; ++i) {
    UdpPeer source;
    ASSERT_TRUE(source.SendTo(Port, InfoRequest));
    if (i % 8 == 0) {
      Settle([] { return false; }, 4);
      mostOpen = std::max(mostOpen, OpenDescriptors() - before);
    }
  }
  std::string got;
  int arrived = 0;
  Settle(
      [&] {
        while (Server.Receive(got, 0)) ++arrived;
        return arrived == Sources;
      },
      10000);
  EXPECT_EQ(arrived, Sources);  // each forwarded, from a route of its own
  mostOpen = std::max(mostOpen, OpenDescriptors() - before);
  EXPECT_LE(mostOpen,
            ListenerRelay::MaxClientRoutes + 2);  // +2: this test's own socket and listing
  EXPECT_LE(SourceIdentity::InUse() - leasesBefore, ListenerRelay::MaxClientRoutes);

  {
    UdpPeer game;
    EXPECT_NE(Connect(Client, game), 0);
    EXPECT_EQ(ConnectionCount, 1);
  }
  EXPECT_TRUE(Settle([&] { return ConnectionCount == 0 && OpenDescriptors() == before; },
                     ListenerRelay::RouteIdleMilliseconds + 20000));
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(SourceIdentity::InUse(), leasesBefore);
}

}  // namespace
