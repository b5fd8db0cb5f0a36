// Relaying on loopback through the program's own listener: a fake game server and fake
// clients on real UDP sockets, the window's fields naming the server.
#include <sys/resource.h>

#include <random>

#include "brelvo_fixture.h"

using namespace testing_support;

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
    EXPECT_TRUE(Server.SendTo(handOver, AcceptReply(Game.Port())));
    std::string reply;
    if (!Receive(Player, reply) || reply.size() != 9) {
      ADD_FAILURE() << "no accept reply";
      return 0;
    }
    return static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
  }

  UdpPeer Server, Client;
  unsigned short Port = 0;
  std::string OwnAddress;
};

TEST_F(Relaying, AConnectionIsHandedToARelayOfItsOwnAndEndsAfterSilence) {
  const unsigned short handOver = Forward(Client, ConnectRequest);
  EXPECT_GE(LogIndex("Connection Request from " + From(Client)), 0);

  UdpPeer game;  // the port the server takes this client's game traffic on
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  std::string reply;
  unsigned short from = 0;
  ASSERT_TRUE(Receive(Client, reply, 3000, &from));
  EXPECT_EQ(from, Port);
  ASSERT_EQ(reply.size(), 9u);
  const unsigned short connection = static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
  EXPECT_NE(connection, 0);
  EXPECT_EQ(reply.substr(0, 5), AcceptReply(0).substr(0, 5));
  EXPECT_EQ(Byte(reply, 7), 0);
  EXPECT_EQ(Byte(reply, 8), 0);
  const int created = LogIndex("New TCP/IP Connection");
  const int accepted = LogIndex("Connection request accepted. ServerPort : " +
                                std::to_string(game.Port()) +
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

  // The listener has a fresh server-facing socket for the next client.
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
    std::string Text = std::string(side) + " " + std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.');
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
  EXPECT_EQ(std::count(log.begin() + static_cast<long>(logLines), log.end(), "Client Receive Error"), 1);
  EXPECT_EQ(std::count(log.begin() + static_cast<long>(logLines), log.end(), "Server Receive Error"), 1);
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
  for (const std::string& host : {std::string(64, 'x') + ".invalid", std::string(), std::string("   ")}) {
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

TEST_F(Relaying, RepliesGoToTheLastSenderAndFieldEditsTakeEffectAtOnce) {
  UdpPeer other;
  Forward(Client, InfoRequest);
  const unsigned short serverSide = Forward(other, InfoRequest);
  ASSERT_TRUE(Server.SendTo(serverSide, Bytes({0x80, 0, 0, 6, 0x84, 0})));
  std::string got;
  EXPECT_TRUE(Receive(other, got));
  EXPECT_TRUE(Nothing(Client));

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
  // Closing the listener's server socket frees one descriptor: the connection relay's
  // server side takes it, its client side finds none.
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

  // Once descriptors are back, the next client is served.
  const unsigned short next = Forward(Client, ConnectRequest);
  ASSERT_TRUE(Server.SendTo(next, AcceptReply(game.Port())));
  std::string reply;
  EXPECT_TRUE(Receive(Client, reply));
  EXPECT_EQ(ConnectionCount, 1);
}

TEST_F(Relaying, ListenerWithoutServerSocketServesAgainOnceDescriptorsReturn) {
  const unsigned short handOver = Forward(Client, ConnectRequest);
  UdpPeer game;
  NoSpareDescriptors exhausted(512);
  ASSERT_TRUE(exhausted.Ok());
  // With the one descriptor left and the one the listener frees, the connection relay
  // gets both of its sockets and the listener none for itself.
  exhausted.Spare();
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  const bool logged = LogShows("Can't create socket");
  exhausted.Release();
  ASSERT_TRUE(logged);
  EXPECT_EQ(ConnectionCount, 1);
  EXPECT_TRUE(Nothing(Client));  // the reply is not forwarded

  // The next client datagram gets a new server-facing socket and goes through.
  UdpPeer next;
  const unsigned short fresh = Forward(next, ConnectRequest);
  EXPECT_NE(fresh, 0);
  EXPECT_NE(fresh, handOver);
  ASSERT_TRUE(Server.SendTo(fresh, AcceptReply(game.Port())));
  std::string reply;
  EXPECT_TRUE(Receive(next, reply));
  EXPECT_EQ(ConnectionCount, 2);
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
  const unsigned short handOver = Forward(fresh, ConnectRequest);
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  std::string reply;
  ASSERT_TRUE(Receive(fresh, reply));
  ASSERT_EQ(reply.size(), 9u);
  const unsigned short connection = static_cast<unsigned short>(Byte(reply, 5) | Byte(reply, 6) << 8);
  ASSERT_TRUE(fresh.SendTo(connection, "play"));
  std::string got;
  ASSERT_TRUE(Receive(game, got));
  EXPECT_EQ(got, "play");
}

}  // namespace
