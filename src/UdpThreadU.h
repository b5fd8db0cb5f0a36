// The relay unit. A relay (UdpThread) owns its sockets and a receive buffer; its own
// thread waits on them and forwards each datagram. A connection relay has two sockets,
// one facing the game server (always UDP/IP) and one facing its game client (UDP/IP or
// IPX), and hears each only from its peer. A listener relay takes new clients on
// LocalPort and gives each client a socket of its own towards the server (a route), so
// that the server's replies reach the client that asked; when the server accepts a
// connection, the client's route socket, open, becomes the server side of a connection
// relay of its own, which ends after 15 seconds of silence. Relays release themselves
// when they end; nothing else holds them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RelayBacklog.h"
#include "vcl.h"
#include "winsock.h"

// The part of the game's control datagrams that the relays read and rewrite. Offsets
// count from the start of the game datagram (on the IPX side, after the IPX prefix).
// Every function stays within the bytes it is given.
namespace GameDatagram {

enum MessageCode : std::uint8_t {
  ConnectRequest = 0x01,
  ServerInfoRequest = 0x02,
  PlayerInfoRequest = 0x03,
  RuleInfoRequest = 0x04,
  AcceptReply = 0x81,
  RejectReply = 0x82,
  ServerInfoReply = 0x83,
  PlayerInfoReply = 0x84,
  RuleInfoReply = 0x85,
};

constexpr int CodeOffset = 4;         // the message code
constexpr int BodyOffset = 5;         // what follows it
constexpr int AcceptPortLength = 4;   // an AcceptReply's port field, bytes 5 to 8
constexpr int IpxPrefixLength = 4;    // ahead of every datagram on the IPX side

// The message code, or -1 when the datagram is too short to hold one.
int Code(std::span<const char> Datagram);
// The accepted port of an AcceptReply (bytes 5 and 6, least significant first), or -1
// when the datagram is too short to hold it.
int AcceptedPort(std::span<const char> Datagram);
// Writes Port into an AcceptReply's port field as a 32-bit number, least significant
// byte first; the bytes of the field that lie beyond the datagram's end are not written.
void WriteAcceptPort(std::span<char> Datagram, std::uint16_t Port);
// Rewrites a ServerInfoReply in place: its address text (from offset 5 up to its NUL) is
// replaced by Text and the length field (bytes 2 and 3, most significant first) set to
// the new length. Capacity is the room behind Datagram's start. Returns the new length,
// or -1 with the datagram untouched when it holds no NUL-ended text or the result
// would not fit in Capacity bytes.
int RewriteServerInfo(char* Datagram, int Length, int Capacity, std::string_view Text);

}  // namespace GameDatagram

// The server port as the window's port field gives it: digits with blanks before or
// after them. Empty text, any other character, or a value above 65535 gives 26000.
std::uint16_t ServerPortFromText(const std::string& Text);

// An address of its own in 127.0.0.0/8 for each client of a game server on this machine.
// A server that keeps one connection per client address (as the classic engines do)
// then sees every player apart, although all of them come through one Brelvo. Leases
// are handed out in turn from a large block and given back when their holder goes; a
// lease moves with the socket that is bound to it.
class LoopbackSource {
 public:
  LoopbackSource() = default;
  // A free address, or an empty lease when every one is taken.
  static LoopbackSource Take();
  ~LoopbackSource() { Release(); }
  LoopbackSource(LoopbackSource&& Other) noexcept : Address_(Other.Address_) { Other.Address_ = 0; }
  LoopbackSource& operator=(LoopbackSource&& Other) noexcept;
  LoopbackSource(const LoopbackSource&) = delete;
  LoopbackSource& operator=(const LoopbackSource&) = delete;

  bool Empty() const { return Address_ == 0; }
  // The address in network byte order.
  winsock::u_long Address() const { return winsock::htonl(Address_); }
  // Leases held now, process-wide.
  static int InUse();

 private:
  void Release();
  std::uint32_t Address_ = 0;  // host byte order; 0: none
};

// True when Address lies in 127.0.0.0/8.
bool IsLoopback(const winsock::in_addr& Address);
// True when A and B name the same peer: for UDP/IP the address and port, for IPX the
// network, node and socket number.
bool SamePeer(const winsock::TSockAddr& A, const winsock::TSockAddr& B, std::int32_t Family);

class UdpThread : public vcl::TThread, private RelayBacklog::Relay {
 public:
  // What the creator learns of a new relay: whether its set-up completed (it then runs
  // and releases itself; otherwise it has already been released), and the local address
  // of its client-side socket as set-up recorded it before the relay's thread started.
  struct SetUpResult {
    bool Running = false;
    bool HaveClientSideAddr = false;
    winsock::TSockAddr ClientSideAddr{};
  };

  // Makes a listener relay: set-up runs on the caller's thread, then the relay's own
  // thread starts. Failures are reported by the relay itself, with an error box or a log
  // line; memory that cannot be had ends set-up with std::bad_alloc, the relay's sockets
  // closed. ClientLocalPort is in network byte order; Family is AF_INET or AF_IPX.
  static SetUpResult Create(winsock::u_short ClientLocalPort, std::int32_t Family);
  static std::string PublicAddressText(std::string_view Setting, winsock::u_short Port);

  // The network and node number of an IPX address as text, "NNNNNNNN:HHHHHHHHHHHH".
  static std::string IpxAddressText(const winsock::TSockAddr& Address);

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

  ~UdpThread() override;

 protected:
  void Execute() override;

 private:
  using Clock = std::chrono::steady_clock;

  // A listener's way to the server for one client: a socket of its own, which hears
  // only the server that the client's last datagram went to.
  struct ClientRoute {
    winsock::TSockAddr Client{};
    winsock::SOCKET ServerSocket = winsock::INVALID_SOCKET;
    winsock::TSockAddr Server{};
    LoopbackSource Source;  // the socket's own address, for a server on this machine
    Clock::time_point LastHeard{};
    bool StrangerLogged = false;
  };

  // Listener relays: no server address yet, no server-facing socket of their own.
  UdpThread(winsock::u_short ClientLocalPort, std::int32_t Family);
  // Connection relays: the client, the server at its accepted port, and the listener's
  // socket towards it, which the relay takes over at once (HandedOverSocket is then
  // INVALID_SOCKET) and closes, whatever becomes of it.
  UdpThread(const winsock::TSockAddr& ClientAddress, const winsock::TSockAddr& ServerAddress,
            winsock::SOCKET& HandedOverSocket, LoopbackSource Source, std::int32_t Family);

  // Starts a relay whose set-up completed; releases it otherwise.
  static SetUpResult Launch(std::unique_ptr<UdpThread> Relay);

  void SetUpListener(winsock::u_short ClientLocalPort);
  void SetUpConnection(const winsock::TSockAddr& ClientAddress,
                       const winsock::TSockAddr& ServerAddress);
  void TakeOverServerSide(winsock::SOCKET& HandedOverSocket, LoopbackSource Source);
  void TakePeers(const winsock::TSockAddr& ClientAddress, const winsock::TSockAddr& ServerAddress);
  void MakeConnectionMemory();
  void AnnounceConnection();
  bool SetUpClientSide(winsock::u_short ClientLocalPort);
  void AnnounceListener();
  bool AnnounceIpxAddress();
  void FinishSetUp();

  void ListenerPass(int Ready);
  const winsock::timeval* ListenerTimeout();
  void CloseIdleRoutes();
  ClientRoute* FindRoute(const winsock::TSockAddr& Client);
  ClientRoute* OpenRoute(const winsock::TSockAddr& Client);
  bool OpenRouteSocket(ClientRoute& Route);
  void CloseRoute(size_t Index);

  // Each takes one datagram from its socket; false when none was waiting.
  bool HandleClientDatagram();
  bool HandleServerDatagram();
  bool HandleRouteDatagram(size_t Index);
  void HandleReply(ClientRoute& Route, size_t Index, int Length, const winsock::TSockAddr& Source);
  bool IsPeer(const winsock::TSockAddr& Source, bool ClientSide) override;
  // What a connection relay does for its backlog (RelayBacklog::Relay).
  bool TakeOne(bool FromClient) override;
  void Counted(bool FromClient, int Count) override;
  void ReceiveFailed(bool FromClient) override;
  void SendFailed(bool FromClient) override;
  bool ResolveServer();
  bool LookUpServerName(winsock::u_long& Address);
  bool IsOwnListenerAddress(const winsock::TSockAddr& Address);
  // The port (network byte order) of the running UDP/IP listener; 0 while there is none.
  static inline std::atomic<winsock::u_short> InetListenerPort{0};
  void HandOff(size_t Index, int Length);
  void SendToClient(const winsock::TSockAddr& Client, int Length);
  std::string SenderText(const winsock::TSockAddr& Source, bool ClientSide) const;
  void Log(const std::string& Text);
  void ShowSocketError(const std::string& Message);
  void CloseSockets();
  void AbandonSetUp();
  void Discard();

  winsock::SOCKET ServerSocket = winsock::INVALID_SOCKET;
  winsock::SOCKET ClientSocket = winsock::INVALID_SOCKET;
  winsock::TSockAddr ServerAddr{};
  winsock::TSockAddr ServerBindAddr{};
  winsock::TSockAddr ClientAddr{};
  winsock::TSockAddr ClientBindAddr{};
  winsock::fd_set ReadSet{};
  winsock::timeval IdleTimeout{};
  const winsock::timeval* TimeoutRef = nullptr;
  std::unique_ptr<char[]> Buffer;
  bool IsListener = false;
  std::string LogText;
  std::int32_t Family = 0;
  std::string LocalAddrText;

  // IPX side only: the datagram towards the client with its four-byte prefix.
  std::unique_ptr<char[]> PrefixedBuffer;
  std::uint32_t IpxSequence = 0;  // of the next datagram from the IPX client-facing socket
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

  // Listener relays: one route per client heard from lately, and the wait's limit.
  std::vector<ClientRoute> Routes;
  winsock::timeval RouteTimeout{};

  // Connection relays: the address the server-facing socket is bound to, when it is one
  // of this machine's loopback addresses of its own; whether a stranger's datagram has
  // been logged on either side (only the first one is).
  LoopbackSource Source;
  bool ClientStrangerLogged = false;
  bool ServerStrangerLogged = false;

  // Connection relays: what piles up on a socket is taken in one pass.
  RelayBacklog Backlog;

  bool SetUpComplete = false;
  SetUpResult Result;
  // A handed-off connection relay's thread waits for this before it relays anything.
  std::future<void> StartSignal;
};
