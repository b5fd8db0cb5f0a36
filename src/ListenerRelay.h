// A listener relay: takes new clients on LocalPort, one for UDP/IP and one for IPX. It
// reads the control datagrams that pass through it and gives each client a way of its
// own to the server (a route: a socket that hears only the server that the client's
// last datagram went to), so that the server's replies reach the client that asked.
// It looks the server up from the window's fields for every client datagram, rewrites
// the server-info reply to name Brelvo, and hands each connection that the server
// accepts to a ConnectionRelay of its own, which takes over the route's socket. It
// runs until a wait fails (the socket library shut down as the window closes).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ConnectionRelay.h"
#include "SourceIdentity.h"
#include "UdpThreadU.h"
#include "winsock_batch.h"

// The server port as the window's port field gives it: digits with blanks before or
// after them. Empty text, any other character, or a value above 65535 gives 26000.
std::uint16_t ServerPortFromText(const std::string& Text);

class ListenerRelay final : public UdpThread {
 public:
  // A listener keeps a route for at most this many clients at once (its read set holds
  // their sockets and its own client-facing socket); a new client beyond them takes the
  // place of the one heard from longest ago.
  static constexpr int MaxClientRoutes = static_cast<int>(winsock::FD_SETSIZE) - 1;
  // A route that has carried nothing either way for this long is closed.
  static constexpr int RouteIdleMilliseconds = 5000;
  // How long the answer to a look-up of the server field's name is kept: one that found
  // the server, and one that did not.
  static inline std::chrono::milliseconds FoundNameLifetime{10000};
  static inline std::chrono::milliseconds MissingNameLifetime{5000};

  // The address text that PublicAddress gives a listener on Port: "HOST:PORT" as the
  // setting names it, or with the listener's port when it names none. Empty when the
  // setting is not such a text: a host part of printable characters without blanks or
  // colons, and a port of 1 to 65535. Blanks around the whole are ignored.
  static std::string PublicAddressText(std::string_view Setting, winsock::u_short Port);

  // See UdpThread::Create.
  ListenerRelay(winsock::u_short ClientLocalPort, std::int32_t ClientFamily,
                std::shared_ptr<RelayRegistry> Relays);
  ~ListenerRelay() override;

 protected:
  void Execute() override;

 private:
  // A listener's way to the server for one client.
  struct ClientRoute {
    PeerAddress Client{};
    winsock::SOCKET ServerSocket = winsock::INVALID_SOCKET;
    PeerAddress Server{};
    SourceIdentity Identity;  // the socket's own address, when it is the client's identity
    Clock::time_point LastHeard{};
    bool StrangerLogged = false;
  };

  void SetUpListener(winsock::u_short ClientLocalPort);
  void AnnounceListener();
  void AnnounceInetAddress();
  bool AnnounceIpxAddress();
  void CloseSockets() override;

  void ListenerPass(int Ready);
  const winsock::timeval* ListenerTimeout();
  void CloseIdleRoutes();
  ClientRoute* FindRoute(const PeerAddress& Client);
  ClientRoute* RouteFor(const PeerAddress& Client);
  ClientRoute* OpenRoute(const PeerAddress& Client);
  bool OpenRouteSocket(ClientRoute& Route);
  bool BindRouteSocket(ClientRoute& Route);
  bool BindToIdentity(ClientRoute& Route);
  bool BindTransparent(ClientRoute& Route);
  void CloseRoute(size_t Index);

  // Each takes one datagram from its socket; false when none was waiting.
  bool HandleClientDatagram();
  void HandleFromClient(const PeerAddress& Source, int Received);
  void LogRequest(const char* Game, int GameLength, const PeerAddress& Client);
  bool PassOnToConnection(const PeerAddress& Client, const char* Request, int Length);
  OnePortLink* CarrierOf(const PeerAddress& Client, const char* Data, int Length);
  bool CarryForConnection(const PeerAddress& Client, int Length);
  void SendRun(OnePortLink& Link, int First, int End);
  void LetEndedConnectionsGo();
  void MakeClientBatch();
  void TakeClientBatch();
  void ReplyToClient(const PeerAddress& Client, int Length);
  bool HandleRouteDatagram(size_t Index);
  void HandleReply(ClientRoute& Route, size_t Index, int Length, const PeerAddress& Server);
  int RewriteInfoReply(int Length, const std::string& From);

  bool ResolveServer();
  bool LookUpServerName(winsock::u_long& Address);
  bool IsOwnListenerAddress(const PeerAddress& Address);
  void HandOff(size_t Index, int Length);
  int StartConnection(ConnectionRelay::Peers Who, winsock::SOCKET HandedOver,
                      std::promise<void>& Go);

  // The port (network byte order) of the running UDP/IP listener; 0 while there is none.
  static inline std::atomic<winsock::u_short> InetListenerPort{0};

  // The server as the window's fields named it for the last client datagram, and that
  // datagram's sender.
  PeerAddress ServerAddr{};
  PeerAddress ClientAddr{};
  // The address that the server-info reply names: Brelvo's own, as players reach it.
  std::string LocalAddrText;
  // The server fields' texts as the main thread last handed them over.
  std::string ServerHostText;
  std::string ServerPortText;
  // The last name looked up for the server field, and its answer, kept until Until.
  struct NameAnswer {
    bool Asked = false;
    std::string Text;
    bool Found = false;
    winsock::u_long Address = 0;
    Clock::time_point Until{};
  } KeptName;

  // One route per client heard from lately, and the wait's limit.
  std::vector<ClientRoute> Routes;
  winsock::timeval RouteTimeout{};
  // Handed to each connection relay made here.
  std::shared_ptr<RelayRegistry> Registry;
  // The client-facing socket, as the connection relays made here answer from it.
  std::shared_ptr<SharedClientSocket> SharedSide;
  // One-port mode ([Proxy] OnePort, UDP/IP only): the connections whose client side this
  // listener's socket carries, by their client (PeerAddress::InetKey), and when the links
  // of relays that have ended are let go next. Only the listener's thread uses them.
  const bool OnePortMode;
  std::unordered_map<std::uint64_t, std::shared_ptr<OnePortLink>> OnePorts;
  Clock::time_point NextLetGo{};
  // And the client-facing socket's datagrams taken in one call, each in a slot of its
  // own (no slots: one at a time).
  static constexpr size_t ClientBatchLength = 16;
  std::unique_ptr<char[]> BatchSpace;
  std::array<winsock::WSADATAGRAM, ClientBatchLength> ClientBatch{};
};
