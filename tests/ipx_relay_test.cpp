// Game clients on the IPX side, through the program's own listener: a scripted game
// client speaks the IPXNET tunnel as a DOSBox player does (registration, the game's
// four-byte sequence in front of every datagram, its control datagrams), a fake game
// server answers on loopback. Both ways of taking part in an IPX network are played
// through: Brelvo hosting it, and Brelvo joining a hub of our own. Where DOSBox is
// installed, a real DOSBox joins Brelvo's network, and Brelvo joins a DOSBox server.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "brelvo_fixture.h"
#include "ipx_hub.h"
#include "ipx_test_support.h"

using namespace brelvo_testing;

namespace {

namespace it = ipxnet_testing;
namespace ipx = ipxnet::ipx;
using it::Bytes;

constexpr std::uint16_t kControlSocket = 0x4002;  // the game's first dynamic socket under DOSBox
constexpr std::uint16_t kGameSocket = 26000;

std::string Chars(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s.push_back(static_cast<char>(v));
  return s;
}

const std::string ConnectRequest = Chars({0x80, 0x00, 0x00, 0x0c, 0x01}) + "QUAKE" + '\0' + '\x03';
const std::string InfoRequest = Chars({0x80, 0x00, 0x00, 0x0c, 0x02}) + "QUAKE" + '\0' + '\x03';

std::string AcceptReply(unsigned short Port) {
  return Chars({0x80, 0x00, 0x00, 0x09, 0x81, Port & 0xff, Port >> 8, 0x55, 0x66});
}

std::string ServerInfo(const std::string& Address, const std::string& Rest) {
  std::string r = Chars({0x80, 0x00, 0x00, 0x00, 0x83}) + Address + '\0' + Rest;
  r[2] = static_cast<char>(r.size() >> 8);
  r[3] = static_cast<char>(r.size() & 0xff);
  return r;
}

// The four bytes ahead of a datagram from Brelvo's IPX side: the sending socket's
// sequence number, least significant byte first.
std::string SequenceBytes(std::uint32_t N) {
  return Chars({static_cast<int>(N & 0xff), static_cast<int>((N >> 8) & 0xff),
                static_cast<int>((N >> 16) & 0xff), static_cast<int>(N >> 24)});
}

// "NNNNNNNN:HHHHHHHHHHHH:S" as the game reads it; nothing for anything else.
std::optional<ipx::Address> ParseAddressText(const std::string& Text) {
  unsigned net[4], node[6], socket;
  char end;
  if (std::sscanf(Text.c_str(), "%2x%2x%2x%2x:%2x%2x%2x%2x%2x%2x:%u%c", &net[0], &net[1], &net[2],
                  &net[3], &node[0], &node[1], &node[2], &node[3], &node[4], &node[5], &socket,
                  &end) != 11) {
    return std::nullopt;
  }
  ipx::Address address;
  for (int i = 0; i < 4; ++i) address.network[i] = static_cast<std::uint8_t>(net[i]);
  for (int i = 0; i < 6; ++i) address.node[i] = static_cast<std::uint8_t>(node[i]);
  address.socket = static_cast<std::uint16_t>(socket);
  return address;
}

// A game client on the IPX side, as the game's DOS driver under DOSBox sends: every
// datagram from its control socket starts with that socket's sequence number (32-bit,
// little-endian, from 0), and the IPX length field is exact.
class IpxGameClient {
 public:
  explicit IpxGameClient(std::uint16_t TunnelPort) : End(TunnelPort) {}

  // With a DOSBox server: registers. With a hub of Brelvo's: registers and answers the
  // hub's ping, as DOSBox does by itself.
  std::optional<ipx::Node> Register() { return End.Register(3000); }
  std::optional<ipx::Node> Join() { return End.Join(3000); }
  ipx::Address Own() const { return End.At(kControlSocket); }

  // Pings every node, as "ipxnet ping" does, until Node answers or the time is up.
  bool PingFinds(const ipx::Node& Node, int Milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    const auto ping = ipx::ControlPacket({{}, ipx::kBroadcastNode, ipx::kTunnelSocket},
                                         End.At(ipx::kTunnelSocket));
    while (Clock::now() < deadline) {
      if (!End.SendRaw(Bytes(ping.begin(), ping.end()))) return false;
      const auto round = Clock::now() + std::chrono::milliseconds(300);
      while (Clock::now() < round) {
        vcl::Application->ProcessMessages();
        const auto answer = End.Receive(20);
        if (!answer) continue;
        const auto header = ipx::ParseHeader(*answer);
        if (header && header->destination.socket == ipx::kTunnelSocket &&
            header->source.node == Node)
          return true;
      }
    }
    return false;
  }

  bool Send(const ipx::Address& To, const std::string& Game, std::uint16_t From = kControlSocket) {
    const std::uint32_t seq = Sequence++;
    Bytes data = {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8),
                  static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 24)};
    data.insert(data.end(), Game.begin(), Game.end());
    return End.Send(To, From, data);
  }

  struct Received {
    ipx::Header Header;
    std::string Prefix;  // the four bytes in front of the game datagram
    std::string Game;
  };
  // The next packet for the control socket within the time, handling the main
  // thread's calls meanwhile (the relays log through them) when called on it.
  std::optional<Received> Receive(int Milliseconds = 3000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    while (Clock::now() < deadline) {
      if (vcl::IsMainThread()) vcl::Application->ProcessMessages();
      const auto packet = End.ReceiveData(2);
      if (!packet) continue;
      const auto header = ipx::ParseHeader(*packet);
      EXPECT_TRUE(header.has_value()) << "not a whole IPX packet";
      if (!header || packet->size() < ipx::kHeaderSize + 4) return std::nullopt;
      // Other clients' broadcasts to the game's socket: this client does not listen there.
      if (header->destination.socket != kControlSocket) continue;
      const std::string data(packet->begin() + ipx::kHeaderSize, packet->end());
      return Received{*header, data.substr(0, 4), data.substr(4)};
    }
    return std::nullopt;
  }

 private:
  it::TunnelEnd End;
  std::uint32_t Sequence = 0;
};

class IpxRelaying : public Brelvo {
 protected:
  // Brelvo's settings: its IPX listener on ListenerSocket (with Tcpip, a UDP/IP listener
  // on that port too), its server the fake one.
  std::string ProxySettings(bool Tcpip = false) const {
    return std::string("[Proxy]\nTCPIP=") + (Tcpip ? "1" : "0") +
           "\nIPX=1\nDebug=1\nRemoteHost=127.0.0.1\nRemotePort=" + std::to_string(Server.Port()) +
           "\nLocalPort=" + std::to_string(ListenerSocket) + "\n";
  }
  void OpenHosting(bool Tcpip = false) {
    TunnelPort = FreeUdpPort();
    Own = it::LoopbackNode(TunnelPort);
    Open(ProxySettings(Tcpip) +
         "[IPX]\nMode=Host\nAddress=127.0.0.1\nPort=" + std::to_string(TunnelPort) + "\n");
  }
  // Joins a server on ServerPort, from a tunnel port of its own.
  void OpenJoining(std::uint16_t ServerPort) {
    const std::uint16_t own = FreeUdpPort();
    Own = it::LoopbackNode(own);
    TunnelPort = ServerPort;
    Open(ProxySettings() + "[IPX]\nMode=Join\nServer=127.0.0.1\nPort=" +
         std::to_string(ServerPort) + "\nTunnelPort=" + std::to_string(own) + "\n");
  }
  std::string OwnAddressText() const { return OwnAddressText(ListenerSocket); }
  std::string OwnAddressText(std::uint16_t Socket) const {
    return "00000000:" + ipx::NodeText(Own) + ":" + std::to_string(Socket);
  }
  bool LogShows(const std::string& Line, int Milliseconds = 3000) {
    return Settle(
        [&] {
          const auto log = Log();
          return std::find(log.begin(), log.end(), Line) != log.end();
        },
        Milliseconds);
  }
  bool Receive(UdpPeer& Peer, std::string& Data, unsigned short* From = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(3000);
    while (Clock::now() < deadline) {
      if (vcl::IsMainThread()) vcl::Application->ProcessMessages();
      if (Peer.Receive(Data, 2, From)) return true;
    }
    return false;
  }

  // The game's way in: a server query by broadcast, the server's answer naming Brelvo,
  // the connect request to that address, and the accept naming the connection relay's
  // socket. Returns that socket (0 on failure) and the port the server takes the
  // client's game traffic on, in *Game.
  std::uint16_t FindAndConnect(IpxGameClient& Client, UdpPeer& Game, unsigned short* HandOver) {
    const std::string rest = std::string("Test server\0e1m1\0\x03\x08\x03", 21);
    EXPECT_TRUE(Client.Send({{}, ipx::kBroadcastNode, ListenerSocket}, InfoRequest));
    std::string got;
    unsigned short serverSide = 0;
    EXPECT_TRUE(Receive(Server, got, &serverSide));
    EXPECT_EQ(got, InfoRequest);  // without the four bytes in front
    EXPECT_TRUE(Server.SendTo(serverSide, ServerInfo("10.1.2.3:26000", rest)));
    auto info = Client.Receive();
    if (!info) {
      ADD_FAILURE() << "no server info reply";
      return 0;
    }
    EXPECT_EQ(info->Game, ServerInfo(OwnAddressText(), rest));
    EXPECT_EQ(info->Prefix, SequenceBytes(ListenerSent++));  // the listener's socket counts on
    CheckHeader(info->Header, Client, ListenerSocket, info->Prefix.size() + info->Game.size());
    EXPECT_TRUE(LogShows("Server Info Request from 00000000:" + ipx::NodeText(Client.Own().node) +
                         " Port " + std::to_string(kControlSocket)));
    // The server side is UDP/IP, and its sender is named so.
    EXPECT_TRUE(LogShows("Server Info Reply from 127.0.0.1 Port " + std::to_string(Server.Port())));

    // The client takes the address from the text, as the game does.
    const auto address = ParseAddressText(OwnAddressText());
    EXPECT_TRUE(address.has_value());
    if (!address) return 0;
    EXPECT_TRUE(Client.Send(*address, ConnectRequest));
    EXPECT_TRUE(Receive(Server, got, HandOver));
    EXPECT_EQ(got, ConnectRequest);
    EXPECT_TRUE(Server.SendTo(*HandOver, AcceptReply(Game.Port())));
    auto accept = Client.Receive();
    if (!accept) {
      ADD_FAILURE() << "no accept reply";
      return 0;
    }
    EXPECT_EQ(accept->Game.size(), 9u);
    if (accept->Game.size() != 9) return 0;
    EXPECT_EQ(accept->Game.substr(0, 5), AcceptReply(0).substr(0, 5));
    EXPECT_EQ(accept->Prefix, SequenceBytes(ListenerSent++));
    CheckHeader(accept->Header, Client, ListenerSocket, 4 + 9);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(accept->Game[i]); };
    const std::uint32_t socket =
        byte(5) | byte(6) << 8 | byte(7) << 16 | static_cast<std::uint32_t>(byte(8)) << 24;
    EXPECT_GE(socket, 0x4000u);
    EXPECT_LE(socket, 0x7fffu);
    EXPECT_TRUE(LogShows("Connection request accepted. ServerPort : " +
                         std::to_string(Game.Port()) + " LocalPort : " + std::to_string(socket)));
    return static_cast<std::uint16_t>(socket);
  }

  // A packet from Brelvo's node and the given socket to the client's control socket.
  void CheckHeader(const ipx::Header& Header, const IpxGameClient& Client, std::uint16_t From,
                   size_t DataSize) {
    EXPECT_EQ(Header.checksum, 0xffff);
    EXPECT_EQ(Header.length, ipx::kHeaderSize + DataSize);
    EXPECT_EQ(Header.type, 4);
    EXPECT_EQ(Header.destination, Client.Own());
    EXPECT_EQ(Header.source, (ipx::Address{{}, Own, From}));
  }

  // Game datagrams both ways through the connection relay on Socket, which has sent
  // Sent datagrams before.
  void Play(IpxGameClient& Client, UdpPeer& Game, unsigned short HandOver, std::uint16_t Socket,
            int Rounds, std::uint32_t Sent = 0) {
    for (int i = 0; i < Rounds; ++i) {
      const std::string up = "client datagram " + std::to_string(i);
      const std::string down = Chars({0x00, 0x0c}) + "server datagram " + std::to_string(i);
      ASSERT_TRUE(Client.Send({{}, Own, Socket}, up));
      std::string got;
      unsigned short from = 0;
      ASSERT_TRUE(Receive(Game, got, &from));
      EXPECT_EQ(got, up);
      EXPECT_EQ(from, HandOver);
      ASSERT_TRUE(Game.SendTo(HandOver, down));
      const auto reply = Client.Receive();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->Game, down);
      EXPECT_EQ(reply->Prefix, SequenceBytes(Sent + static_cast<std::uint32_t>(i)));
      CheckHeader(reply->Header, Client, Socket, 4 + down.size());
    }
  }

  // The other machine's server, a hub of our own on 127.0.0.1 (Port 0: one the system picks).
  void StartHub(std::uint16_t Port = 0) {
    ipxnet::IpxHubOptions options;
    options.address = htonl(INADDR_LOOPBACK);
    options.port = Port;
    int error = 0;
    Hub = ipxnet::IpxHub::Start(options, &error);
    ASSERT_TRUE(Hub) << error;
  }
  size_t LogCount(const std::string& Line) const {
    const auto log = Log();
    return static_cast<size_t>(std::count(log.begin(), log.end(), Line));
  }
  void TearDown() override {
    CloseForm();
    Hub.reset();
  }

  UdpPeer Server;
  std::uint16_t ListenerSocket = kGameSocket;  // the IPX listener's socket: LocalPort
  std::uint32_t ListenerSent = 0;              // datagrams that the IPX listener has sent
  std::uint16_t TunnelPort = 0;                // where the client's tunnel end registers
  ipx::Node Own{};                             // Brelvo's node
  std::shared_ptr<ipxnet::IpxHub> Hub;
};

enum class Way { Hosting, Joining };

class IpxRelayingBothWays : public IpxRelaying, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    if (GetParam() == Way::Hosting) {
      OpenHosting();
      return;
    }
    ASSERT_NO_FATAL_FAILURE(StartHub());
    OpenJoining(Hub->port());
  }
};

TEST_P(IpxRelayingBothWays, AGameClientFindsConnectsPlaysAndItsRelayEndsAfterSilence) {
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText()))
      << ::testing::PrintToString(Log());
  IpxGameClient client(TunnelPort);
  ASSERT_TRUE(client.Join().has_value());
  UdpPeer game;
  unsigned short handOver = 0;
  const std::uint16_t socket = FindAndConnect(client, game, &handOver);
  ASSERT_NE(socket, 0);
  EXPECT_TRUE(LogShows("New IPX Connection"));
  EXPECT_EQ(ConnectionCount, 1);
  Play(client, game, handOver, socket, 10);
  const auto lastWord = Clock::now();

  // Silence: the connection relay ends after 15 seconds, not before.
  EXPECT_TRUE(Settle([] { return ConnectionCount == 0; }, 25000));
  EXPECT_GE(Clock::now() - lastWord, std::chrono::milliseconds(14500));
  // Its socket is gone: what the client sends there reaches no one.
  ASSERT_TRUE(client.Send({{}, Own, socket}, "too late"));
  std::string got;
  EXPECT_FALSE(Receive(game, got));
}

INSTANTIATE_TEST_SUITE_P(Ipx, IpxRelayingBothWays, ::testing::Values(Way::Hosting, Way::Joining),
                         [](const auto& info) {
                           return info.param == Way::Hosting ? "BrelvoHostsTheNetwork"
                                                             : "BrelvoJoinsAHub";
                         });

// Two clients at once, each with a connection relay of its own.
TEST_F(IpxRelaying, TwoClientsGetRelaysOfTheirOwn) {
  OpenHosting();
  IpxGameClient first(TunnelPort), second(TunnelPort);
  ASSERT_TRUE(first.Join().has_value());
  ASSERT_TRUE(second.Join().has_value());
  UdpPeer game1, game2;
  unsigned short handOver1 = 0, handOver2 = 0;
  const std::uint16_t socket1 = FindAndConnect(first, game1, &handOver1);
  const std::uint16_t socket2 = FindAndConnect(second, game2, &handOver2);
  ASSERT_NE(socket1, 0);
  ASSERT_NE(socket2, 0);
  EXPECT_NE(socket1, socket2);
  EXPECT_EQ(ConnectionCount, 2);
  Play(first, game1, handOver1, socket1, 3);
  Play(second, game2, handOver2, socket2, 3);
}

// A connect request again from a client that plays goes out from its relay's
// server-facing socket; the server's answer reaches the client from the listener's socket,
// next in that socket's sequence, naming the relay's socket.
TEST_F(IpxRelaying, ARequestAgainIsAnsweredFromTheListenersSocket) {
  OpenHosting();
  IpxGameClient client(TunnelPort);
  ASSERT_TRUE(client.Join().has_value());
  UdpPeer game;
  unsigned short handOver = 0;
  const std::uint16_t socket = FindAndConnect(client, game, &handOver);
  ASSERT_NE(socket, 0);
  const auto address = ParseAddressText(OwnAddressText());
  ASSERT_TRUE(address.has_value());
  ASSERT_TRUE(client.Send(*address, ConnectRequest));
  std::string got;
  unsigned short from = 0;
  ASSERT_TRUE(Receive(Server, got, &from));
  EXPECT_EQ(got, ConnectRequest);
  EXPECT_EQ(from, handOver);
  ASSERT_TRUE(Server.SendTo(handOver, AcceptReply(game.Port())));
  const auto accept = client.Receive();
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(accept->Game, AcceptReply(socket).substr(0, 7) + std::string(2, '\0'));
  EXPECT_EQ(accept->Prefix, SequenceBytes(ListenerSent++));
  CheckHeader(accept->Header, client, ListenerSocket, 4 + 9);
  Play(client, game, handOver, socket, 2);
}

// Strangers on both sides of both kinds of relay, and a source at IPX socket 0: dropped
// with one log line for each socket they reach, not counted, and nothing made for them.
TEST_F(IpxRelaying, StrangersAndSocketZeroAreNotHeard) {
  OpenHosting();
  IpxGameClient client(TunnelPort), asking(TunnelPort), stranger(TunnelPort);
  for (auto* c : {&client, &asking, &stranger}) ASSERT_TRUE(c->Join().has_value());
  UdpPeer game, strangerUdp;
  unsigned short handOver = 0;
  const std::uint16_t socket = FindAndConnect(client, game, &handOver);
  ASSERT_NE(socket, 0);
  // A second client's request waits on its route for the server's answer.
  ASSERT_TRUE(asking.Send({{}, Own, kGameSocket}, ConnectRequest));
  std::string got;
  unsigned short route = 0;
  ASSERT_TRUE(Receive(Server, got, &route));
  strangerUdp.Heard(Server.HeardFrom(route));

  const auto nothingFor = [&](auto& Peer) {
    return [&Peer] {
      std::string data;
      const auto deadline = Clock::now() + std::chrono::milliseconds(300);
      while (Clock::now() < deadline) {
        vcl::Application->ProcessMessages();
        if constexpr (std::is_same_v<std::decay_t<decltype(Peer)>, IpxGameClient>) {
          if (Peer.Receive(2)) return false;
        } else if (Peer.Receive(data, 2)) {
          return false;
        }
      }
      return true;
    };
  };
  const auto nodeText = [](const IpxGameClient& c, std::uint16_t Socket) {
    return "00000000:" + ipx::NodeText(c.Own().node) + " Port " + std::to_string(Socket);
  };
  struct Case {
    const char* What;
    std::function<bool()> Send;
    std::function<bool()> NothingArrives;
    std::string LogLine;
    int Lines = 1;  // a relay says it once for each socket; the listener for each request
  };
  const Case cases[] = {
      {"a forged accept reply on the listener's route",
       [&] { return strangerUdp.SendTo(route, AcceptReply(strangerUdp.Port())); },
       nothingFor(asking),
       "Dropped a datagram from 127.0.0.1 Port " + std::to_string(strangerUdp.Port()) +
           ": not the server"},
      {"the server's address at another port, to the connection relay's server side",
       [&] { return Server.SendTo(handOver, "forged"); }, nothingFor(client),
       "Dropped a datagram from 127.0.0.1 Port " + std::to_string(Server.Port()) +
           ": not this connection's server"},
      {"another IPX node to the connection relay's client side",
       [&] {
         return stranger.Send({{}, Own, socket}, "forged");
       },
       nothingFor(game),
       "Dropped a datagram from " + nodeText(stranger, kControlSocket) +
           ": not this connection's client"},
      {"a request from IPX socket 0",
       [&] {
         return client.Send({{}, Own, kGameSocket}, ConnectRequest, 0);
       },
       nothingFor(Server),
       "Dropped a datagram from " + nodeText(client, 0) + ": no reply can reach port 0", 5},
  };
  for (const auto& c : cases) {
    const int fromClient = PacketsFromClient, fromServer = PacketsFromServer;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Send()) << c.What;
    EXPECT_TRUE(c.NothingArrives()) << c.What;
    EXPECT_TRUE(LogShows(c.LogLine)) << c.What << "\n" << ::testing::PrintToString(Log());
    EXPECT_TRUE(Settle(
        [&] {
          const auto log = Log();
          return std::count(log.begin(), log.end(), c.LogLine) == c.Lines;
        },
        1000))
        << c.What;
    EXPECT_EQ(PacketsFromClient, fromClient) << c.What;
    EXPECT_EQ(PacketsFromServer, fromServer) << c.What;
    EXPECT_EQ(ConnectionCount, 1) << c.What;
  }
  // The peers are still heard, both ways, and the waiting client gets its own reply.
  Play(client, game, handOver, socket, 2);
  ASSERT_TRUE(Server.SendTo(route, AcceptReply(strangerUdp.Port())));
  const auto accept = asking.Receive();
  ASSERT_TRUE(accept.has_value());
  EXPECT_EQ(accept->Game.substr(0, 5), AcceptReply(0).substr(0, 5));
  EXPECT_EQ(accept->Prefix, SequenceBytes(ListenerSent));
  EXPECT_EQ(ConnectionCount, 2);
}

// ---- Error boxes -------------------------------------------------------------------------

// A server's datagram too long for the IPX network (more than 1424 bytes with its IPX
// header) cannot be sent to the client: its connection relay shows the box "Server Send
// Error" with 10040 (message too long), as on a display, and handles nothing until the
// box is closed. The other relays go on meanwhile: both listeners answer their clients,
// reading the server fields through the main thread, and another connection relay carries
// its game both ways; its own failures of the same text open no second box but are lines
// of the log. Once the box is closed, the relay passes on what waited for it.
TEST_F(IpxRelaying, AnErrorBoxHoldsUpItsOwnRelayAloneAndItsTextOpensOnce) {
  ShownBoxes shown;
  BoxDeadline rescue(40000);
  ListenerSocket = FreeUdpPort();  // both listeners' port; the UDP/IP one must be free
  OpenHosting(true);
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText()));
  IpxGameClient failing(TunnelPort), other(TunnelPort), asking(TunnelPort);
  for (auto* c : {&failing, &other, &asking}) ASSERT_TRUE(c->Join().has_value());
  UdpPeer game1, game2, udpClient;
  unsigned short handOver1 = 0, handOver2 = 0;
  const std::uint16_t socket1 = FindAndConnect(failing, game1, &handOver1);
  const std::uint16_t socket2 = FindAndConnect(other, game2, &handOver2);
  ASSERT_NE(socket1, 0);
  ASSERT_NE(socket2, 0);
  // The game ports send from where the listener's requests came (a loopback address of
  // each client's own).
  game1.Heard(Server.HeardFrom(handOver1));
  game2.Heard(Server.HeardFrom(handOver2));

  const std::string box = "Error : Server Send Error WSAError : 10040";
  const std::string tooLong = Chars({0x00, 0x0c}) + std::string(ipx::kMaxDataSize - 4, 'x');
  const std::string waiting = Chars({0x00, 0x0c}) + "waits for the box";
  const std::string rest = std::string("Test server\0e1m1\0\x03\x08\x03", 21);
  CheckingThread checks([&](CheckingThread& self) {
    const auto openBoxes = [&] {
      std::vector<std::string> open;
      self.OnMain([&] { open = vcl_testing::OpenBoxes(); });
      return open;
    };
    const auto logLines = [&](const std::string& line) {
      size_t n = 0;
      self.OnMain([&] { n = LogCount(line); });
      return n;
    };
    const std::vector<std::string> justTheBox = {box};
    ASSERT_TRUE(game1.SendTo(handOver1, tooLong));
    ASSERT_TRUE(WaitFor([&] { return openBoxes() == justTheBox; }, 5000))
        << ::testing::PrintToString(openBoxes());
    ASSERT_TRUE(game1.SendTo(handOver1, waiting));

    // The other connection relay fails the same way, twice, and goes on.
    ASSERT_TRUE(game2.SendTo(handOver2, tooLong));
    ASSERT_TRUE(game2.SendTo(handOver2, tooLong));
    EXPECT_TRUE(WaitFor([&] { return logLines(box) == 2; }, 5000)) << logLines(box);
    std::string got;
    unsigned short from = 0;
    ASSERT_TRUE(other.Send({{}, Own, socket2}, "up"));
    EXPECT_TRUE(Receive(game2, got));
    EXPECT_EQ(got, "up");
    ASSERT_TRUE(game2.SendTo(handOver2, Chars({0x00, 0x0c}) + "down"));
    const auto down = other.Receive();
    EXPECT_TRUE(down.has_value());
    if (down) {
      EXPECT_EQ(down->Game, Chars({0x00, 0x0c}) + "down");
    }

    // Both listeners answer a server info request.
    ASSERT_TRUE(udpClient.SendTo(ListenerSocket, InfoRequest));
    ASSERT_TRUE(Receive(Server, got, &from)) << "the UDP/IP listener forwards nothing";
    EXPECT_EQ(got, InfoRequest);
    ASSERT_TRUE(Server.SendTo(from, ServerInfo("10.1.2.3:26000", rest)));
    EXPECT_TRUE(udpClient.Receive(got, 3000)) << "the UDP/IP listener's client hears nothing";
    const std::string announced = "TCP/IP initialized  : ";
    std::string address;
    self.OnMain([&] {
      for (const std::string& line : Log())
        if (line.rfind(announced, 0) == 0) address = line.substr(announced.size());
    });
    EXPECT_EQ(got, ServerInfo(address, rest));
    ASSERT_TRUE(asking.Send({{}, ipx::kBroadcastNode, ListenerSocket}, InfoRequest));
    ASSERT_TRUE(Receive(Server, got, &from)) << "the IPX listener forwards nothing";
    ASSERT_TRUE(Server.SendTo(from, ServerInfo("10.1.2.3:26000", rest)));
    const auto info = asking.Receive();
    EXPECT_TRUE(info.has_value()) << "the IPX listener's client hears nothing";
    if (info) {
      EXPECT_EQ(info->Game, ServerInfo(OwnAddressText(), rest));
    }

    // The relay with the box open has passed nothing on.
    EXPECT_FALSE(failing.Receive(200).has_value());
    EXPECT_EQ(openBoxes(), justTheBox);
    bool closed = false;
    self.OnMain([&] { closed = vcl_testing::CloseBox(box); });
    EXPECT_TRUE(closed);
    const auto late = failing.Receive();
    EXPECT_TRUE(late.has_value()) << "the relay does not go on once its box is closed";
    if (late) {
      EXPECT_EQ(late->Game, waiting);
    }
    EXPECT_TRUE(openBoxes().empty());
    EXPECT_EQ(logLines(box), 2u);
  });
  checks.Start();
  EXPECT_TRUE(Settle([&] { return checks.Done.load(); }, 60000));
  EXPECT_FALSE(rescue.Expired);
  EXPECT_EQ(ConnectionCount, 2);
}

// A game server on this machine at LocalPort, reached by IPX players alone: the UDP/IP
// listener is switched off, or cannot have the port because the server holds it. Then
// no listener of Brelvo's receives at the server's address, and nothing is refused.
TEST_F(IpxRelaying, IpxPlayersReachAGameServerOnThisMachineAtLocalPort) {
  const std::string rest = std::string("Test server\0e1m1\0\x03\x08\x03", 21);
  struct Case {
    const char* What;
    const char* Tcpip;
    const char* Error;  // what the UDP/IP listener shows, if anything
  };
  const Case cases[] = {
      {"UDP/IP listener switched off", "0", ""},
      {"UDP/IP listener without its port", "1", "Error : Can\"t bind socket WSAError : 10048\n"},
  };
  for (const auto& c : cases) {
    // The game's port is 26000; any port shows the same, and this one is no other test's.
    const std::uint16_t port = FreeUdpPort();
    UdpPeer localServer(port);
    TunnelPort = FreeUdpPort();
    Own = it::LoopbackNode(TunnelPort);
    {
      StderrCapture err;
      Open(std::string("[Proxy]\nIPX=1\nDebug=1\nRemoteHost=127.0.0.1\nTCPIP=") + c.Tcpip +
           "\nRemotePort=" + std::to_string(port) + "\nLocalPort=" + std::to_string(port) +
           "\n[IPX]\nMode=Host\nAddress=127.0.0.1\nPort=" + std::to_string(TunnelPort) + "\n");
      err.Restore();
      EXPECT_NE(err.Text().find(c.Error), std::string::npos) << c.What << "\n" << err.Text();
    }
    ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText(port))) << c.What;
    IpxGameClient client(TunnelPort);
    ASSERT_TRUE(client.Join().has_value()) << c.What;
    ASSERT_TRUE(client.Send({{}, ipx::kBroadcastNode, port}, InfoRequest));
    std::string got;
    unsigned short from = 0;
    ASSERT_TRUE(Receive(localServer, got, &from)) << c.What << "\n"
                                                  << ::testing::PrintToString(Log());
    EXPECT_EQ(got, InfoRequest) << c.What;
    ASSERT_TRUE(localServer.SendTo(from, ServerInfo("10.1.2.3:26000", rest)));
    const auto info = client.Receive();
    ASSERT_TRUE(info.has_value()) << c.What;
    EXPECT_EQ(info->Game, ServerInfo(OwnAddressText(port), rest)) << c.What;
    const auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Server address is Brelvo's own listener: datagram dropped"),
              0)
        << c.What;
    CloseForm();
  }
}

// ---- A network whose server comes late or goes away ------------------------------------

// The usual order where both run as services: Brelvo first, the network's server ten
// seconds later. The IPX listener waits for it without an error box, and comes up, with
// its announcement, once the server has answered.
TEST_F(IpxRelaying, JoiningAHubThatStartsLaterBringsTheListenerUpThen) {
  const std::uint16_t hubPort = FreeUdpPort();
  StderrCapture err;
  const auto started = Clock::now();
  OpenJoining(hubPort);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       BannerText, "IPX network not up yet: the IPX listener starts once it is"}));
  // Nothing comes before the server does.
  EXPECT_FALSE(Settle([&] { return Log().size() > 2; },
                      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           started + std::chrono::seconds(10) - Clock::now())
                                           .count())));
  ASSERT_NO_FATAL_FAILURE(StartHub(hubPort));
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText(), 5000))
      << ::testing::PrintToString(Log());
  err.Restore();
  EXPECT_EQ(err.Text().find("Error :"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("IPX: no answer from the IPX network's server at 127.0.0.1 port " +
                            std::to_string(hubPort) + " yet"),
            std::string::npos)
      << err.Text();

  IpxGameClient client(hubPort);
  ASSERT_TRUE(client.Join().has_value());
  UdpPeer game;
  unsigned short handOver = 0;
  const std::uint16_t socket = FindAndConnect(client, game, &handOver);
  ASSERT_NE(socket, 0);
  Play(client, game, handOver, socket, 3);
  EXPECT_EQ(LogCount("IPX initialized  : " + OwnAddressText()), 1u);
}

// The server restarts while Brelvo runs, and knows nothing of it: Brelvo registers again
// by itself, and players who come afterwards find and reach the same listener.
TEST_F(IpxRelaying, JoiningAHubThatRestartsLetsPlayersConnectAfterwards) {
  const std::uint16_t hubPort = FreeUdpPort();
  ASSERT_NO_FATAL_FAILURE(StartHub(hubPort));
  OpenJoining(hubPort);
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText()));
  {
    IpxGameClient before(hubPort);
    ASSERT_TRUE(before.Join().has_value());
    UdpPeer game;
    unsigned short handOver = 0;
    const std::uint16_t socket = FindAndConnect(before, game, &handOver);
    ASSERT_NE(socket, 0);
    Play(before, game, handOver, socket, 2);
  }
  Hub.reset();  // stopped, and at once started again, as a service restarts
  ASSERT_NO_FATAL_FAILURE(StartHub(hubPort));
  IpxGameClient after(hubPort);
  ASSERT_TRUE(after.Join().has_value());
  ASSERT_TRUE(after.PingFinds(Own, 8000)) << "Brelvo did not register with the restarted hub";
  EXPECT_EQ(Hub->counters().slots, 2u);
  UdpPeer game;
  unsigned short handOver = 0;
  const std::uint16_t socket = FindAndConnect(after, game, &handOver);
  ASSERT_NE(socket, 0);
  Play(after, game, handOver, socket, 2);
  EXPECT_EQ(LogCount("IPX initialized  : " + OwnAddressText()), 1u);  // the same listener
}

// The network's server, scripted: it answers every registration with the node it is
// told to name, and keeps every other packet for the test. Its own thread answers, so
// that Brelvo's start (which waits for the first answer) finds it there.
class ScriptedTunnelServer {
 public:
  explicit ScriptedTunnelServer(const ipx::Node& Named) : Named_(Named) {
    Thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedTunnelServer() {
    Stop_ = true;
    Thread_.join();
  }
  std::uint16_t Port() const { return Socket_.Port(); }
  void Name(const ipx::Node& Node) {
    std::lock_guard<std::mutex> hold(Lock_);
    Named_ = Node;
  }
  // Registrations answered with Node so far.
  int Answered(const ipx::Node& Node) {
    std::lock_guard<std::mutex> hold(Lock_);
    return static_cast<int>(std::count(Answers_.begin(), Answers_.end(), Node));
  }
  // A packet to the end that registered last, as the server forwards it.
  bool Forward(const Bytes& Packet) {
    std::lock_guard<std::mutex> hold(Lock_);
    return EndPort_ != 0 && Socket_.SendTo(EndPort_, std::string(Packet.begin(), Packet.end()));
  }
  // The next packet that is not a registration, within the time.
  std::optional<Bytes> Next(int Milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(Milliseconds);
    while (Clock::now() < deadline) {
      vcl::Application->ProcessMessages();
      {
        std::lock_guard<std::mutex> hold(Lock_);
        if (!Packets_.empty()) {
          Bytes packet = std::move(Packets_.front());
          Packets_.erase(Packets_.begin());
          return packet;
        }
      }
      usleep(2000);
    }
    return std::nullopt;
  }

 private:
  void Run() {
    // Bounded by the test's time as well as by Stop_.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!Stop_ && Clock::now() < end) {
      std::string data;
      unsigned short from = 0;
      if (!Socket_.Receive(data, 20, &from)) continue;
      const Bytes packet(data.begin(), data.end());
      const auto header = ipx::ParseHeader(packet);
      std::lock_guard<std::mutex> hold(Lock_);
      if (header && ipx::IsRegistration(*header)) {
        EndPort_ = from;
        const auto answer = ipx::ControlPacket({{}, Named_, ipx::kTunnelSocket},
                                               {{0, 0, 0, 1}, {}, ipx::kTunnelSocket});
        if (Socket_.SendTo(from, std::string(answer.begin(), answer.end())))
          Answers_.push_back(Named_);
      } else {
        Packets_.push_back(packet);
      }
    }
  }

  UdpPeer Socket_;
  std::mutex Lock_;
  ipx::Node Named_;
  std::vector<ipx::Node> Answers_;
  std::vector<Bytes> Packets_;
  unsigned short EndPort_ = 0;
  std::atomic<bool> Stop_{false};
  std::thread Thread_;
};

// A server that names Brelvo's node anew (one that restarted behind a NAT router sees
// another address and port): from then on the listener announces the new address, and
// server info replies name it, so that players connect where Brelvo is now.
TEST_F(IpxRelaying, ServerInfoRepliesNameTheNodeTheServerNamesNow) {
  const std::uint16_t own = FreeUdpPort();
  ScriptedTunnelServer tunnel(it::LoopbackNode(own));
  Own = it::LoopbackNode(own);
  Open(ProxySettings() + "[IPX]\nMode=Join\nServer=127.0.0.1\nPort=" +
       std::to_string(tunnel.Port()) + "\nTunnelPort=" + std::to_string(own) + "\n");
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText()))
      << ::testing::PrintToString(Log());

  const ipx::Node moved = {10, 9, 8, 7, 0x65, 0x91};
  tunnel.Name(moved);
  // Named so at the next registration.
  ASSERT_TRUE(Settle([&] { return tunnel.Answered(moved) > 0; }, 8000));
  Own = moved;

  const ipx::Address player = {{}, {10, 0, 0, 5, 0x12, 0x34}, kControlSocket};
  const std::string rest = std::string("Test server\0e1m1\0\x03\x08\x03", 21);
  ASSERT_TRUE(tunnel.Forward(it::Packet({{}, ipx::kBroadcastNode, kGameSocket}, player,
                                        it::Concat(Bytes(4, 0), it::ToBytes(InfoRequest)))));
  std::string got;
  unsigned short route = 0;
  ASSERT_TRUE(Receive(Server, got, &route));
  EXPECT_EQ(got, InfoRequest);
  ASSERT_TRUE(Server.SendTo(route, ServerInfo("10.1.2.3:26000", rest)));
  const auto reply = tunnel.Next(3000);
  ASSERT_TRUE(reply.has_value());
  const auto header = ipx::ParseHeader(*reply);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->destination, player);
  EXPECT_EQ(header->source, (ipx::Address{{}, moved, kGameSocket}));
  const Bytes data = it::DataOf(*reply);
  EXPECT_EQ(std::string(data.begin(), data.end()),
            SequenceBytes(0) +
                ServerInfo(OwnAddressText(), rest));  // the listener's first datagram
  // Announced before the reply that names it went out.
  const auto log = Log();
  const auto announced =
      std::find(log.begin(), log.end(), "IPX initialized  : " + OwnAddressText());
  const auto replied =
      std::find(log.begin(), log.end(),
                "Server Info Reply from 127.0.0.1 Port " + std::to_string(Server.Port()));
  EXPECT_TRUE(announced < replied && replied != log.end()) << ::testing::PrintToString(log);
}

// ---- With a real DOSBox ---------------------------------------------------------------

TEST_F(IpxRelaying, DosboxJoinsBrelvosNetworkAndPingFindsIt) {
  if (it::Dosbox::Program().empty()) GTEST_SKIP() << "DOSBox is not installed";
  OpenHosting();
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText()));
  it::Dosbox dosbox(
      {"ipxnet connect 127.0.0.1 " + std::to_string(TunnelPort), "ipxnet ping > PING.TXT", "exit"});
  const bool ended = Settle([&] { return dosbox.WaitExit(0); }, 60000);
  ASSERT_TRUE(ended) << dosbox.File("output.txt");
  EXPECT_NE(dosbox.File("output.txt").find("IPX: Connected to server."), std::string::npos)
      << dosbox.File("output.txt");
  const std::string ping = dosbox.File("PING.TXT");
  EXPECT_NE(ping.find("Response from 127.0.0.1, port " + std::to_string(TunnelPort)),
            std::string::npos)
      << ping;
}

TEST_F(IpxRelaying, BrelvoJoinsADosboxServerAndItsPlayersReachTheListener) {
  if (it::Dosbox::Program().empty()) GTEST_SKIP() << "DOSBox is not installed";
  const std::uint16_t port = FreeUdpPort();
  it::Dosbox dosbox({"ipxnet startserver " + std::to_string(port)});  // and stays
  // The server is up once it answers a registration (of the scripted client).
  IpxGameClient client(port);
  bool registered = false;
  for (int i = 0; i < 60 && !registered; ++i) registered = client.Register().has_value();
  ASSERT_TRUE(registered) << dosbox.File("output.txt");

  OpenJoining(port);
  ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText()))
      << ::testing::PrintToString(Log());
  UdpPeer game;
  unsigned short handOver = 0;
  const std::uint16_t socket = FindAndConnect(client, game, &handOver);
  ASSERT_NE(socket, 0);
  Play(client, game, handOver, socket, 5);
  dosbox.Kill();
}

// DOSBox's server started after Brelvo, and later started again: it never frees a slot
// and pings nobody, so it knows Brelvo only from Brelvo's own registrations.
TEST_F(IpxRelaying, BrelvoWaitsForADosboxServerAndFindsItAgainAfterARestart) {
  if (it::Dosbox::Program().empty()) GTEST_SKIP() << "DOSBox is not installed";
  const std::uint16_t port = FreeUdpPort();
  OpenJoining(port);  // nobody there yet
  ASSERT_EQ(Log().size(), 2u);
  for (int start = 0; start < 2; ++start) {
    it::Dosbox dosbox({"ipxnet startserver " + std::to_string(port)});
    IpxGameClient client(port);
    bool registered = false;
    for (int i = 0; i < 60 && !registered; ++i) registered = client.Register().has_value();
    ASSERT_TRUE(registered) << dosbox.File("output.txt");
    ASSERT_TRUE(LogShows("IPX initialized  : " + OwnAddressText(), 5000))
        << ::testing::PrintToString(Log());
    ASSERT_TRUE(client.PingFinds(Own, 8000)) << "start " << start;
    UdpPeer game;
    unsigned short handOver = 0;
    const std::uint16_t socket = FindAndConnect(client, game, &handOver);
    ASSERT_NE(socket, 0) << "start " << start;
    Play(client, game, handOver, socket, 2);
    dosbox.Kill();
  }
  EXPECT_EQ(LogCount("IPX initialized  : " + OwnAddressText()), 1u);
}

}  // namespace
