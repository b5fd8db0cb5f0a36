// The relay: set-up, the wait loop, and the services every relay uses (the log, the
// error box, IPX address text). The listener's routes and the datagram handlers follow
// the wait loop.
#include "UdpThreadU.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "UdpThreadU_testing.h"
#include "Un_Proxy.h"

using namespace vcl;
using namespace winsock;

namespace {
constexpr int AddressLength = static_cast<int>(sizeof(TSockAddr));
constexpr std::int32_t IdleSeconds = 15;

// The port (UDP/IP) or socket number (IPX) of an address, in network byte order.
u_short PortOf(const TSockAddr& Address, std::int32_t Family) {
  return Family == AF_IPX ? Address.ipx.sa_socket : Address.in.sin_port;
}
}  // namespace

// ---- Loopback source addresses ----------------------------------------------------------

namespace {
// 127.64.0.0 to 127.127.255.255, leaving out addresses whose last byte is 0 or 255: four
// million addresses, far from 127.0.0.1 and from the 127.0.1.x that hosts files use.
constexpr std::uint32_t FirstSource = 0x7f400000;
constexpr std::uint32_t SourceCount = 0x00400000;

struct SourcePool {
  std::mutex Lock;
  std::unordered_set<std::uint32_t> Taken;
  std::uint32_t Next = 0;
};
SourcePool& Pool() {
  static SourcePool* const Instance = new SourcePool;  // lives as long as the process
  return *Instance;
}
}  // namespace

LoopbackSource LoopbackSource::Take() {
  SourcePool& P = Pool();
  LoopbackSource Lease;
  std::lock_guard<std::mutex> Hold(P.Lock);
  // Every lease belongs to a socket, so far fewer are taken than there are addresses.
  for (std::uint32_t Tries = 0; Tries < SourceCount && P.Taken.size() < SourceCount / 2; ++Tries) {
    const std::uint32_t Candidate = FirstSource + P.Next;
    P.Next = (P.Next + 1) % SourceCount;
    const std::uint32_t Last = Candidate & 0xff;
    if (Last == 0 || Last == 0xff || P.Taken.count(Candidate)) continue;
    try {
      P.Taken.insert(Candidate);
    } catch (const std::bad_alloc&) {
      break;
    }
    Lease.Address_ = Candidate;
    break;
  }
  return Lease;
}

LoopbackSource& LoopbackSource::operator=(LoopbackSource&& Other) noexcept {
  if (this != &Other) {
    Release();
    Address_ = Other.Address_;
    Other.Address_ = 0;
  }
  return *this;
}

void LoopbackSource::Release() {
  if (Address_ == 0) return;
  SourcePool& P = Pool();
  std::lock_guard<std::mutex> Hold(P.Lock);
  P.Taken.erase(Address_);
  Address_ = 0;
}

int LoopbackSource::InUse() {
  SourcePool& P = Pool();
  std::lock_guard<std::mutex> Hold(P.Lock);
  return static_cast<int>(P.Taken.size());
}

bool IsLoopback(const in_addr& Address) { return (ntohl(Address.s_addr) >> 24) == 127; }

bool SamePeer(const TSockAddr& A, const TSockAddr& B, std::int32_t Family) {
  if (Family == AF_IPX)
    return std::memcmp(A.ipx.sa_netnum, B.ipx.sa_netnum, 4) == 0 &&
           std::memcmp(A.ipx.sa_nodenum, B.ipx.sa_nodenum, 6) == 0 &&
           A.ipx.sa_socket == B.ipx.sa_socket;
  return A.in.sin_port == B.in.sin_port && A.in.sin_addr.s_addr == B.in.sin_addr.s_addr;
}

// ---- Set-up ------------------------------------------------------------------------------

namespace {
// Buffers still to be had before the one that cannot be (UdpThreadTesting); -1: no fault.
std::atomic<int> BuffersBeforeFault{-1};

// A relay's buffer of Size bytes, zero-filled if asked. Throws std::bad_alloc when it
// cannot be had.
std::unique_ptr<char[]> NewBuffer(std::int64_t Size, bool ZeroFilled) {
  int Left = BuffersBeforeFault.load();
  while (Left >= 0 && !BuffersBeforeFault.compare_exchange_weak(Left, Left - 1)) {
  }
  if (Left == 0) throw std::bad_alloc();
  const auto Bytes = static_cast<std::size_t>(Size);
  return std::unique_ptr<char[]>(ZeroFilled ? new char[Bytes]() : new char[Bytes]);
}
}  // namespace

void UdpThreadTesting::FailBufferAfter(int Count) { BuffersBeforeFault.store(Count); }

UdpThread::SetUpResult UdpThread::Create(u_short ClientLocalPort, std::int32_t Family) {
  return Launch(std::unique_ptr<UdpThread>(new UdpThread(ClientLocalPort, Family)));
}

UdpThread::SetUpResult UdpThread::Launch(std::unique_ptr<UdpThread> Relay) {
  SetUpResult Result = Relay->Result;
  if (Relay->SetUpComplete) {
    try {
      Relay->Start();
      Relay.release();  // from here on the relay belongs to its own thread
      return Result;
    } catch (const std::exception&) {
      // No thread to be had: the relay fails like one whose sockets could not be made.
      Relay->AbandonSetUp();
      Result = SetUpResult{};
    }
  }
  return Result;  // a failed relay relays nothing; its sockets are already closed
}

// Undoes a set-up that completed but whose thread could not be started.
void UdpThread::AbandonSetUp() {
  Discard();
  WSASetLastError(WSAENOBUFS);
  ShowSocketError("Can't start relay thread");
}

// Undoes a completed set-up: the relay will never run.
void UdpThread::Discard() {
  CloseSockets();
  if (IsListener || !SetUpComplete) return;
  SetUpComplete = false;
  if (--ConnectionCount == 0) {
    PacketsFromClient = 0;
    PacketsFromServer = 0;
  }
}

// A set-up that ends in an exception (memory that cannot be had) makes no relay, and no
// destructor runs for it: each constructor closes the sockets made or taken over so far.
UdpThread::UdpThread(u_short ClientLocalPort, std::int32_t Family_) {
  IsListener = true;
  Family = Family_;
  try {
    SetUpListener(ClientLocalPort);
  } catch (...) {
    CloseSockets();
    throw;
  }
}

// A connection relay is set up in these steps: its role and family, the server-facing
// socket taken over, the client-facing socket, its two peers, the idle limit, its memory,
// its announcement and count; then set-up is complete.
UdpThread::UdpThread(const TSockAddr& ClientAddress, const TSockAddr& ServerAddress,
                     SOCKET& HandedOverSocket, LoopbackSource Source_, std::int32_t Family_) {
  IsListener = false;
  Family = Family_;
  TakeOverServerSide(HandedOverSocket, std::move(Source_));
  try {
    SetUpConnection(ClientAddress, ServerAddress);
  } catch (...) {
    CloseSockets();
    throw;
  }
}

// A listener's clients each get a socket of their own towards the server with their
// first datagram (OpenRoute), so its set-up makes only the client-facing socket.
void UdpThread::SetUpListener(u_short ClientLocalPort) {
  if (!SetUpClientSide(ClientLocalPort)) return;
  ServerBindAddr.in.sin_family = AF_INET;
  ServerBindAddr.in.sin_addr.s_addr = htonl(INADDR_ANY);
  ServerAddr.in.sin_family = AF_INET;
  Routes.reserve(MaxClientRoutes);
  ClientAddr.in.sin_family = static_cast<u_short>(Family);
  // The buffer starts zero-filled: it may hold an unanswered name query.
  Buffer = NewBuffer(BufferSize, true);
  if (Family == AF_IPX) PrefixedBuffer = NewBuffer(BufferSize + GameDatagram::IpxPrefixLength, true);
  AnnounceListener();
  TimeoutRef = nullptr;
  FinishSetUp();
}

void UdpThread::SetUpConnection(const TSockAddr& ClientAddress, const TSockAddr& ServerAddress) {
  if (!SetUpClientSide(0)) return;
  TakePeers(ClientAddress, ServerAddress);
  IdleTimeout.tv_sec = IdleSeconds;
  IdleTimeout.tv_usec = 0;
  MakeConnectionMemory();
  AnnounceConnection();
  FinishSetUp();
}

// The server-facing socket is the one this client's requests went out from: the server
// knows the client by its address, and what it has sent there already waits in it.
void UdpThread::TakeOverServerSide(SOCKET& HandedOverSocket, LoopbackSource Source_) {
  ServerSocket = HandedOverSocket;
  HandedOverSocket = INVALID_SOCKET;
  Source = std::move(Source_);
}

// The server at its accepted port and the client the connection was made for.
void UdpThread::TakePeers(const TSockAddr& ClientAddress, const TSockAddr& ServerAddress) {
  ServerAddr = ServerAddress;
  ServerAddr.in.sin_family = AF_INET;
  ClientAddr = ClientAddress;
  ClientAddr.in.sin_family = static_cast<u_short>(Family);
}

// The receive buffer (only ever read where a datagram was written), on the IPX side the
// buffer for the prefix, and the backlog's non-blocking receives and batch slots.
void UdpThread::MakeConnectionMemory() {
  Buffer = NewBuffer(BufferSize, false);
  if (Family == AF_IPX) PrefixedBuffer = NewBuffer(BufferSize + GameDatagram::IpxPrefixLength, true);
  Backlog.SetUp(*this, ClientSocket, ServerSocket, ClientAddr, ServerAddr, Family == AF_INET, BufferSize);
}

void UdpThread::AnnounceConnection() {
  Log(Family == AF_IPX ? "New IPX Connection" : "New TCP/IP Connection");
  TimeoutRef = &IdleTimeout;
  ++ConnectionCount;
}

// The client-facing socket, bound to ClientLocalPort (network byte order; 0: one the
// system chooses). False, with the sockets closed, when set-up cannot go on.
bool UdpThread::SetUpClientSide(u_short ClientLocalPort) {
  ClientBindAddr.in.sin_family = static_cast<u_short>(Family);
  if (Family == AF_IPX) {
    ClientBindAddr.ipx.sa_socket = ClientLocalPort;
    ClientSocket = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    const std::int32_t Broadcast = 1;
    if (setsockopt(ClientSocket, SOL_SOCKET, SO_BROADCAST,
                   reinterpret_cast<const char*>(&Broadcast), sizeof Broadcast) == SOCKET_ERROR) {
      ShowSocketError("Setsockopt Error");
      CloseSockets();
      return false;
    }
  } else {
    ClientBindAddr.in.sin_port = ClientLocalPort;
    ClientBindAddr.in.sin_addr.s_addr = htonl(INADDR_ANY);
    ClientSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  }
  // No stop here: the bind below fails on the missing socket and reports it too.
  if (ClientSocket == INVALID_SOCKET) ShowSocketError("Can't create socket");
  if (bind(ClientSocket, &ClientBindAddr, AddressLength) == SOCKET_ERROR) {
    ShowSocketError("Can\"t bind socket");
    CloseSockets();
    return false;
  }
  return true;
}

// The address text that PublicAddress gives a listener on Port: "HOST:PORT" as the
// setting names it, or with the listener's port when it names none. Empty when the
// setting is not such a text: a host part of printable characters without blanks or
// colons, and a port of 1 to 65535. Blanks around the whole are ignored.
std::string UdpThread::PublicAddressText(std::string_view Setting, u_short Port) {
  const auto Blank = [](char C) { return C == ' ' || C == '\t'; };
  while (!Setting.empty() && Blank(Setting.front())) Setting.remove_prefix(1);
  while (!Setting.empty() && Blank(Setting.back())) Setting.remove_suffix(1);
  std::string_view Host = Setting;
  unsigned long Named = Port;
  if (const size_t Colon = Setting.rfind(':'); Colon != std::string_view::npos) {
    Host = Setting.substr(0, Colon);
    const std::string_view Digits = Setting.substr(Colon + 1);
    if (Digits.empty() || Digits.size() > 5) return {};
    Named = 0;
    for (const char C : Digits) {
      if (C < '0' || C > '9') return {};
      Named = Named * 10 + static_cast<unsigned long>(C - '0');
    }
    if (Named == 0 || Named > 65535) return {};
  }
  if (Host.empty()) return {};
  for (const char C : Host)
    if (static_cast<unsigned char>(C) <= ' ' || static_cast<unsigned char>(C) >= 127 || C == ':') return {};
  return std::string(Host) + ":" + std::to_string(Named);
}

// A listener finds its own client-facing address and announces it.
void UdpThread::AnnounceListener() {
  if (Family == AF_IPX) {
    if (!AnnounceIpxAddress()) Log("Can\"t get local IPX address");
    return;
  }
  const u_short Port = ntohs(ClientBindAddr.in.sin_port);
  if (!PublicAddress.empty()) {
    const std::string Public = PublicAddressText(PublicAddress, Port);
    if (!Public.empty()) {
      LocalAddrText = Public;
      Log("TCP/IP initialized  : " + LocalAddrText);
      return;
    }
    Log("PublicAddress not used: \"" + PublicAddress + "\" is neither HOST nor HOST:PORT");
  }
  // The name query's result is not tested: on failure the zero-filled buffer gives the
  // empty name, which stands for this host.
  gethostname(Buffer.get(), BufferSize);
  const hostent* Host = gethostbyname(Buffer.get());
  if (Host == nullptr || Host->h_addr_list[0] == nullptr) {
    Log("Can't get local IP-Address");
    return;
  }
  std::memcpy(&ClientBindAddr.in.sin_addr, Host->h_addr_list[0], 4);
  LocalAddrText = std::string(inet_ntoa(ClientBindAddr.in.sin_addr)) + ":" + std::to_string(Port);
  Log("TCP/IP initialized  : " + LocalAddrText);
}

// An IPX listener's own address, as its socket has it now, into ClientBindAddr and
// LocalAddrText, announced when it is new. The IPX network may name this node anew
// while the listener runs (a server that restarted behind a NAT router sees another
// address); the socket then has the new address. False when it cannot be had.
bool UdpThread::AnnounceIpxAddress() {
  TSockAddr Own{};
  int Length = AddressLength;
  if (getsockname(ClientSocket, &Own, &Length) == SOCKET_ERROR) return false;
  const std::string Text = IpxAddressText(Own) + ":" + std::to_string(ntohs(Own.ipx.sa_socket));
  ClientBindAddr = Own;
  if (Text == LocalAddrText) return true;
  LocalAddrText = Text;
  Log("IPX initialized  : " + LocalAddrText);
  return true;
}

void UdpThread::FinishSetUp() {
  // The creator learns the client-side address from this record, never from the relay
  // itself, which may have ended and released itself by the time the creator looks.
  int Length = AddressLength;
  Result.HaveClientSideAddr =
      getsockname(ClientSocket, &Result.ClientSideAddr, &Length) != SOCKET_ERROR;
  Result.Running = true;
  if (IsListener && Family == AF_INET && Result.HaveClientSideAddr)
    InetListenerPort = Result.ClientSideAddr.in.sin_port;

  SetFreeOnTerminate(true);
  SetUpComplete = true;
}

UdpThread::~UdpThread() { CloseSockets(); }

void UdpThread::CloseSockets() {
  if (IsListener && Family == AF_INET && SetUpComplete && ClientSocket != INVALID_SOCKET)
    InetListenerPort = 0;
  if (ClientSocket != INVALID_SOCKET) closesocket(ClientSocket);
  if (ServerSocket != INVALID_SOCKET) closesocket(ServerSocket);
  ClientSocket = INVALID_SOCKET;
  ServerSocket = INVALID_SOCKET;
  while (!Routes.empty()) CloseRoute(Routes.size() - 1);
}

// ---- The wait loop -------------------------------------------------------------------------

void UdpThread::Execute() {
  if (StartSignal.valid()) StartSignal.wait();  // a connection relay, until its client has the reply
  for (;;) {
    FD_ZERO(&ReadSet);
    FD_SET(ClientSocket, &ReadSet);
    if (IsListener) {
      for (const ClientRoute& Route : Routes) FD_SET(Route.ServerSocket, &ReadSet);
    } else {
      FD_SET(ServerSocket, &ReadSet);
    }
    const int Ready = select(0, &ReadSet, nullptr, nullptr, IsListener ? ListenerTimeout() : TimeoutRef);
    if (Ready == SOCKET_ERROR) break;
    if (IsListener) {
      ListenerPass(Ready);
      if (Terminated()) break;
      continue;
    }
    Backlog.Take(FD_ISSET(ClientSocket, &ReadSet), FD_ISSET(ServerSocket, &ReadSet));
    if (Terminated() || Ready == 0) break;
  }
  CloseSockets();
  if (!IsListener) --ConnectionCount;
  if (ConnectionCount == 0) {
    PacketsFromClient = 0;
    PacketsFromServer = 0;
  }
}

// One datagram from the client side first, then one from each ready route. A route may
// have been closed or handed off by the time its turn comes; its handle then names no
// route, or a new route's socket, which does not wait.
void UdpThread::ListenerPass(int Ready) {
  if (Ready > 0) {
    const u_int Count = ReadSet.fd_count;
    const winsock::fd_set ReadyNow = ReadSet;
    if (FD_ISSET(ClientSocket, &ReadyNow)) HandleClientDatagram();
    for (u_int i = 0; i < Count; ++i) {
      const SOCKET Handle = ReadyNow.fd_array[i];
      if (Handle == ClientSocket) continue;
      for (size_t r = 0; r < Routes.size(); ++r) {
        if (Routes[r].ServerSocket != Handle) continue;
        HandleRouteDatagram(r);
        break;
      }
    }
  }
  CloseIdleRoutes();
}

// No limit while no route is open; otherwise until the oldest route falls idle.
const winsock::timeval* UdpThread::ListenerTimeout() {
  if (Routes.empty()) return nullptr;
  Clock::time_point Oldest = Routes.front().LastHeard;
  for (const ClientRoute& Route : Routes) Oldest = std::min(Oldest, Route.LastHeard);
  const auto Left = std::chrono::duration_cast<std::chrono::microseconds>(
      Oldest + std::chrono::milliseconds(RouteIdleMilliseconds) - Clock::now());
  const std::int64_t Micros = std::max<std::int64_t>(Left.count(), 0) + 1000;
  RouteTimeout.tv_sec = static_cast<std::int32_t>(Micros / 1000000);
  RouteTimeout.tv_usec = static_cast<std::int32_t>(Micros % 1000000);
  return &RouteTimeout;
}

// ---- A connection relay's backlog ---------------------------------------------------------

bool UdpThread::TakeOne(bool FromClient) {
  return FromClient ? HandleClientDatagram() : HandleServerDatagram();
}

void UdpThread::Counted(bool FromClient, int Count) {
  (FromClient ? PacketsFromClient : PacketsFromServer) += Count;
}

void UdpThread::ReceiveFailed(bool FromClient) {
  Log(FromClient ? "Client Receive Error" : "Server Receive Error");
}

void UdpThread::SendFailed(bool FromClient) {
  if (FromClient)
    Log("Server Send Error");
  else
    ShowSocketError("Server Send Error");
}

// A connection relay hears each side only from its peer: the client it was made for, the
// server at its accepted port. A stranger's datagram is neither counted nor forwarded;
// the first one on each side is logged, the rest go without a line, so that no flood of
// them reaches the log.
bool UdpThread::IsPeer(const TSockAddr& Source, bool ClientSide) {
  if (SamePeer(Source, ClientSide ? ClientAddr : ServerAddr, ClientSide ? Family : AF_INET))
    return true;
  bool& Logged = ClientSide ? ClientStrangerLogged : ServerStrangerLogged;
  if (!Logged) {
    Logged = true;
    Log("Dropped a datagram from " + SenderText(Source, ClientSide) +
        (ClientSide ? ": not this connection's client" : ": not this connection's server"));
  }
  return false;
}

// ---- A listener's routes ---------------------------------------------------------------

UdpThread::ClientRoute* UdpThread::FindRoute(const TSockAddr& Client) {
  for (ClientRoute& Route : Routes)
    if (SamePeer(Route.Client, Client, Family)) return &Route;
  return nullptr;
}

// A route for a client heard from for the first time, towards ServerAddr. With every
// place taken, the route heard from longest ago is closed first.
UdpThread::ClientRoute* UdpThread::OpenRoute(const TSockAddr& Client) {
  if (static_cast<int>(Routes.size()) >= MaxClientRoutes) {
    size_t Oldest = 0;
    for (size_t r = 1; r < Routes.size(); ++r)
      if (Routes[r].LastHeard < Routes[Oldest].LastHeard) Oldest = r;
    CloseRoute(Oldest);
  }
  ClientRoute Route;
  Route.Client = Client;
  if (!OpenRouteSocket(Route)) return nullptr;
  Routes.push_back(std::move(Route));
  return &Routes.back();
}

// The route's socket towards ServerAddr: for a server on this machine bound to a
// loopback address of the route's own (where one can be had), otherwise to any local
// address; a port of the system's choice either way. Non-blocking, so that a handle
// found ready for a route that has since been replaced never makes the listener wait.
bool UdpThread::OpenRouteSocket(ClientRoute& Route) {
  Route.Server = ServerAddr;
  Route.StrangerLogged = false;
  Route.ServerSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (Route.ServerSocket == INVALID_SOCKET) {
    Log("Can't create socket");
    return false;
  }
  TSockAddr Bind = ServerBindAddr;
  bool Bound = false;
  if (IsLoopback(ServerAddr.in.sin_addr)) {
    Route.Source = LoopbackSource::Take();
    if (!Route.Source.Empty()) {
      TSockAddr Own = Bind;
      Own.in.sin_addr.s_addr = Route.Source.Address();
      Bound = bind(Route.ServerSocket, &Own, AddressLength) != SOCKET_ERROR;
      if (!Bound) Route.Source = LoopbackSource();
    }
  } else {
    Route.Source = LoopbackSource();
  }
  if (!Bound && bind(Route.ServerSocket, &Bind, AddressLength) == SOCKET_ERROR) {
    Log("Can't bind socket");
    closesocket(Route.ServerSocket);
    Route.ServerSocket = INVALID_SOCKET;
    return false;
  }
  winsock::u_long On = 1;
  ioctlsocket(Route.ServerSocket, FIONBIO, &On);
  Route.LastHeard = Clock::now();
  return true;
}

void UdpThread::CloseRoute(size_t Index) {
  if (Routes[Index].ServerSocket != INVALID_SOCKET) closesocket(Routes[Index].ServerSocket);
  Routes.erase(Routes.begin() + static_cast<std::ptrdiff_t>(Index));
}

void UdpThread::CloseIdleRoutes() {
  const Clock::time_point Now = Clock::now();
  for (size_t r = Routes.size(); r-- > 0;)
    if (Now - Routes[r].LastHeard >= std::chrono::milliseconds(RouteIdleMilliseconds)) CloseRoute(r);
}

// ---- Datagrams from clients ---------------------------------------------------------

bool UdpThread::HandleClientDatagram() {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  const int Received = recvfrom(ClientSocket, Buffer.get(), BufferSize, 0, &Source, &SourceLength);
  if (Received == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return false;  // nothing more waits
    Log("Client Receive Error");
    return true;
  }
  if (!IsListener && !IsPeer(Source, true)) return true;
  // Nothing can be sent to port 0, so such a sender can never be a client.
  if (IsListener && PortOf(Source, Family) == 0) {
    Log("Dropped a datagram from " + SenderText(Source, true) + ": no reply can reach port 0");
    return true;
  }
  const bool Ipx = Family == AF_IPX;
  char* Game = Ipx ? Buffer.get() + GameDatagram::IpxPrefixLength : Buffer.get();
  const int GameLength = Ipx ? Received - GameDatagram::IpxPrefixLength : Received;
  ++PacketsFromClient;

  // Less than a whole IPX prefix carries no game datagram: nothing to forward.
  if (GameLength < 0) {
    if (IsListener) Log("Short Message from Client " + SenderText(Source, true));
    return true;
  }
  if (!IsListener) {
    if (sendto(ServerSocket, Game, GameLength, 0, &ServerAddr, AddressLength) == SOCKET_ERROR)
      Log("Server Send Error");
    return true;
  }

  const std::string From = SenderText(Source, true);
  switch (GameDatagram::Code({Game, static_cast<size_t>(GameLength)})) {
    case GameDatagram::ConnectRequest: Log("Connection Request from " + From); break;
    case GameDatagram::ServerInfoRequest: Log("Server Info Request from " + From); break;
    case GameDatagram::PlayerInfoRequest: Log("Player Info Request from " + From); break;
    case GameDatagram::RuleInfoRequest: Log("Rule Info Request from " + From); break;
    case -1: Log("Short Message from Client " + From); break;
    default:
      Log("Unknown Message from Client " +
          std::to_string(static_cast<u_char>(Game[GameDatagram::CodeOffset])) + " " + From);
  }
  ClientAddr = Source;
  if (!ResolveServer()) return true;

  // The client's own route; a new one for a new client, a new socket when the server
  // fields now name another server.
  ClientRoute* Route = FindRoute(Source);
  if (Route != nullptr && !SamePeer(Route->Server, ServerAddr, AF_INET)) {
    closesocket(Route->ServerSocket);
    Route->ServerSocket = INVALID_SOCKET;
    if (!OpenRouteSocket(*Route)) {
      CloseRoute(static_cast<size_t>(Route - Routes.data()));
      return true;
    }
  }
  if (Route == nullptr && (Route = OpenRoute(Source)) == nullptr) return true;
  Route->LastHeard = Clock::now();
  if (sendto(Route->ServerSocket, Game, GameLength, 0, &ServerAddr, AddressLength) == SOCKET_ERROR)
    Log("Server Send Error");
  return true;
}

// Sets ServerAddr from the window's server fields, as they read now.
bool UdpThread::ResolveServer() {
  Synchronize([this] {
    ServerHostText = Frm_Brelvo != nullptr ? Frm_Brelvo->ED_Address->Text() : "";
    ServerPortText = Frm_Brelvo != nullptr ? Frm_Brelvo->ED_RemotePort->Text() : "";
  });

  winsock::u_long Address = inet_addr(ServerHostText.c_str());
  if (Address == INADDR_NONE && !LookUpServerName(Address)) {
    Log("Can't resolve Servername");
    return false;
  }
  ServerAddr.in.sin_addr.s_addr = Address;
  ServerAddr.in.sin_port = htons(ServerPortFromText(ServerPortText));

  // A server field naming Brelvo's own listener would send every datagram round the
  // listener for ever.
  if (IsOwnListenerAddress(ServerAddr)) {
    Log("Server address is Brelvo's own listener: datagram dropped");
    return false;
  }
  return true;
}

// The address of the name in the server field. An answer, found or not, is kept for a
// while for the field's text, so that a client's datagram does not wait for a name
// server behind every other one, and a name that is not found is not asked for again at
// each datagram either; a field that reads otherwise is looked up at once.
bool UdpThread::LookUpServerName(winsock::u_long& Address) {
  // An empty field names no server; it must never stand for this machine.
  if (ServerHostText.find_first_not_of(' ') == std::string::npos) return false;
  const Clock::time_point Now = Clock::now();
  if (!KeptName.Asked || KeptName.Text != ServerHostText || Now >= KeptName.Until) {
    const hostent* Host = gethostbyname(ServerHostText.c_str());
    KeptName.Asked = true;
    KeptName.Text = ServerHostText;
    KeptName.Found = Host != nullptr && Host->h_addr_list[0] != nullptr;
    if (KeptName.Found) std::memcpy(&KeptName.Address, Host->h_addr_list[0], 4);
    // Timed from the answer: a slow name server does not shorten what is kept.
    KeptName.Until = Clock::now() + (KeptName.Found ? FoundNameLifetime : MissingNameLifetime);
  }
  Address = KeptName.Address;
  return KeptName.Found;
}

// True when Brelvo's UDP/IP listener receives at Address: its port on this machine,
// while that listener runs. An address is this machine's when a socket can be bound to
// it. Without a UDP/IP listener (switched off, or its port held by another program,
// such as a game server on this machine that IPX players reach) nothing is refused.
bool UdpThread::IsOwnListenerAddress(const TSockAddr& Address) {
  const u_short Listening = InetListenerPort;
  if (Listening == 0 || Address.in.sin_port != Listening) return false;
  const SOCKET Probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (Probe == INVALID_SOCKET) return false;
  TSockAddr Local{};
  Local.in.sin_family = AF_INET;
  Local.in.sin_addr = Address.in.sin_addr;
  const bool Mine = bind(Probe, &Local, AddressLength) != SOCKET_ERROR;
  closesocket(Probe);
  return Mine;
}

// ---- Datagrams from the server --------------------------------------------------------

// A connection relay's server side.
bool UdpThread::HandleServerDatagram() {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  const int Length = recvfrom(ServerSocket, Buffer.get(), BufferSize, 0, &Source, &SourceLength);
  if (Length == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return false;  // nothing more waits
    Log("Server Receive Error");
    return true;
  }
  if (!IsPeer(Source, false)) return true;
  ++PacketsFromServer;
  SendToClient(ClientAddr, Length);
  return true;
}

// A datagram on one of a listener's routes: a reply for that route's client alone, and
// heard only from the server that the client's request went to.
bool UdpThread::HandleRouteDatagram(size_t Index) {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  const int Length =
      recvfrom(Routes[Index].ServerSocket, Buffer.get(), BufferSize, 0, &Source, &SourceLength);
  if (Length == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return false;  // nothing waits
    Log("Server Receive Error");
    return true;
  }
  ClientRoute& Route = Routes[Index];
  if (!SamePeer(Source, Route.Server, AF_INET)) {
    if (!Route.StrangerLogged) {
      Route.StrangerLogged = true;
      Log("Dropped a datagram from " + SenderText(Source, false) + ": not the server");
    }
    return true;
  }
  ++PacketsFromServer;
  Route.LastHeard = Clock::now();
  HandleReply(Route, Index, Length, Source);
  return true;
}

void UdpThread::HandleReply(ClientRoute& Route, size_t Index, int Length, const TSockAddr& Source) {
  const std::string From = SenderText(Source, false);
  const std::span<const char> Reply(Buffer.get(), static_cast<size_t>(Length));
  switch (GameDatagram::Code(Reply)) {
    case GameDatagram::AcceptReply:
      if (GameDatagram::AcceptedPort(Reply) < 0) {
        Log("Short Message From Server " + From);
        break;
      }
      HandOff(Index, Length);
      return;
    case GameDatagram::RejectReply: Log("Connection request rejected"); break;
    case GameDatagram::ServerInfoReply: {
      // The reply names the address that clients reach now.
      if (Family == AF_IPX) AnnounceIpxAddress();
      const int Rewritten =
          GameDatagram::RewriteServerInfo(Buffer.get(), Length, BufferSize, LocalAddrText);
      Log("Server Info Reply from " + From);
      if (Rewritten < 0)
        Log("Server Info Reply not rewritten: no address text, or too long");
      else
        Length = Rewritten;
      break;
    }
    case GameDatagram::PlayerInfoReply: Log("Player Info Reply from " + From); break;
    case GameDatagram::RuleInfoReply: Log("Rule Info Reply from " + From); break;
    case -1: Log("Short Message From Server " + From); break;
    default:
      Log("Unknown Message From Server " +
          std::to_string(static_cast<u_char>(Buffer[GameDatagram::CodeOffset])) + " " + From);
  }
  SendToClient(Route.Client, Length);
}

// The server accepted a route's client: its connection gets a relay of its own, which
// takes over the route's socket, open, with whatever the server has already sent to it.
// The relay's thread is started before the reply goes out, so that a relay without a
// thread never has its port named to the client; it waits for StartSignal, given once
// the client has its reply, so that the server's first game datagrams never reach a
// client still waiting for its accept.
void UdpThread::HandOff(size_t Index, int Length) {
  const std::span<char> Reply(Buffer.get(), static_cast<size_t>(Length));
  const int AcceptedPort = GameDatagram::AcceptedPort(Reply);
  const TSockAddr Client = Routes[Index].Client;
  TSockAddr AcceptedServer = Routes[Index].Server;
  AcceptedServer.in.sin_port = htons(static_cast<u_short>(AcceptedPort));
  SOCKET HandedOver = Routes[Index].ServerSocket;
  LoopbackSource Source = std::move(Routes[Index].Source);
  Routes[Index].ServerSocket = INVALID_SOCKET;
  CloseRoute(Index);

  const auto Withhold = [this] {
    Log("Connection request accepted, but no connection relay could be set up: reply not "
        "forwarded");
  };
  std::unique_ptr<UdpThread> Connection;
  try {
    Connection.reset(new UdpThread(Client, AcceptedServer, HandedOver, std::move(Source), Family));
  } catch (const std::exception&) {
    // No memory for the relay. Its set-up closed the socket if it had taken it over.
    if (HandedOver != INVALID_SOCKET) closesocket(HandedOver);
    Withhold();
    return;
  }
  // The client learns the connection relay's port from the rewritten reply; a reply
  // naming a port that nothing relays is never sent.
  std::promise<void> Go;
  bool Ready = Connection->SetUpComplete && Connection->Result.HaveClientSideAddr;
  if (Ready) {
    try {
      Connection->StartSignal = Go.get_future();
    } catch (const std::exception&) {
      Ready = false;
    }
  }
  if (!Ready) {
    Connection->Discard();
    Withhold();
    return;  // the relay, set up or not, closes the handed-over socket as it goes
  }
  const TSockAddr ClientSide = Connection->Result.ClientSideAddr;
  if (!Launch(std::move(Connection)).Running) {
    Withhold();  // the relay has shown why, and closed its sockets
    return;
  }
  const int ClientSidePort = Family == AF_IPX
                                 ? (u_char(ClientSide.bytes[12]) << 8) | u_char(ClientSide.bytes[13])
                                 : ntohs(ClientSide.in.sin_port);
  GameDatagram::WriteAcceptPort(Reply, static_cast<std::uint16_t>(ClientSidePort));
  Log("Connection request accepted. ServerPort : " + std::to_string(AcceptedPort) +
      " LocalPort : " + std::to_string(ClientSidePort));
  SendToClient(Client, Length);
  Go.set_value();
}

// On IPX every datagram carries the socket's sequence number ahead of it (32-bit, least
// significant byte first, from 0, one more for each datagram sent): the game's DOS
// driver hands datagrams that piled up between two of its reads to the game in that
// order. Its Windows driver skips the four bytes.
void UdpThread::SendToClient(const TSockAddr& Client, int Length) {
  const char* Data = Buffer.get();
  if (Family == AF_IPX) {
    const std::uint32_t Sequence = IpxSequence++;
    for (int i = 0; i < GameDatagram::IpxPrefixLength; ++i)
      PrefixedBuffer[i] = static_cast<char>(Sequence >> (8 * i));
    std::memcpy(PrefixedBuffer.get() + GameDatagram::IpxPrefixLength, Buffer.get(),
                static_cast<size_t>(Length));
    Data = PrefixedBuffer.get();
    Length += GameDatagram::IpxPrefixLength;
  }
  if (sendto(ClientSocket, Data, Length, 0, &Client, AddressLength) == SOCKET_ERROR)
    ShowSocketError("Server Send Error");
}

// "address Port port" of a datagram's sender, as the listener's log lines name it. The
// server side is always UDP/IP; the client side is IPX on an IPX relay.
std::string UdpThread::SenderText(const TSockAddr& Source, bool ClientSide) const {
  if (ClientSide && Family == AF_IPX)
    return IpxAddressText(Source) + " Port " + std::to_string(ntohs(Source.ipx.sa_socket));
  return std::string(inet_ntoa(Source.in.sin_addr)) + " Port " +
         std::to_string(ntohs(Source.in.sin_port));
}

void UdpThread::Log(const std::string& Text) {
  LogText = Text;
  Synchronize([this] {
    if (Frm_Brelvo != nullptr) Frm_Brelvo->AppendLog(LogText);
  });
}

// The relay waits until the box is closed. A box with the same text already open (this
// failure of another relay, or an earlier one's that has not been closed yet) is not
// opened again: the failure is a line of the log instead.
void UdpThread::ShowSocketError(const std::string& Message) {
  const int ErrorCode = WSAGetLastError();
  const std::string Text = "Error : " + Message + " WSAError : " + std::to_string(ErrorCode);
  Synchronize([&Text] {
    if (MessageDlg(Text, mtError, mbOK, 0) == mrNone && Frm_Brelvo != nullptr)
      Frm_Brelvo->AppendLog(Text);
  });
}

std::string UdpThread::IpxAddressText(const TSockAddr& Address) {
  const u_char* Net = Address.ipx.sa_netnum;
  const u_char* Node = Address.ipx.sa_nodenum;
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.2X%.2X%.2X%.2X:%.2X%.2X%.2X%.2X%.2X%.2X", Net[0], Net[1],
                Net[2], Net[3], Node[0], Node[1], Node[2], Node[3], Node[4], Node[5]);
  return Text;
}

// ---- The server port field ------------------------------------------------------------

std::uint16_t ServerPortFromText(const std::string& Text) {
  constexpr std::uint16_t DefaultPort = 26000;
  const size_t First = Text.find_first_not_of(' ');
  if (First == std::string::npos) return DefaultPort;
  const size_t Last = Text.find_last_not_of(' ');
  std::uint32_t Value = 0;
  for (size_t i = First; i <= Last; ++i) {
    if (Text[i] < '0' || Text[i] > '9') return DefaultPort;
    Value = Value * 10 + static_cast<std::uint32_t>(Text[i] - '0');
    if (Value > 65535) return DefaultPort;  // not a port
  }
  return static_cast<std::uint16_t>(Value);
}

// ---- The layout of control datagrams ------------------------------------------------

namespace GameDatagram {

int Code(std::span<const char> Datagram) {
  if (Datagram.size() <= static_cast<size_t>(CodeOffset)) return -1;
  return static_cast<u_char>(Datagram[CodeOffset]);
}

int AcceptedPort(std::span<const char> Datagram) {
  if (Datagram.size() < static_cast<size_t>(BodyOffset + 2)) return -1;
  return static_cast<u_char>(Datagram[BodyOffset]) |
         (static_cast<u_char>(Datagram[BodyOffset + 1]) << 8);
}

void WriteAcceptPort(std::span<char> Datagram, std::uint16_t Port) {
  const char Field[AcceptPortLength] = {static_cast<char>(Port & 0xff),
                                        static_cast<char>(Port >> 8), 0, 0};
  for (int i = 0; i < AcceptPortLength; ++i) {
    const size_t At = static_cast<size_t>(BodyOffset + i);
    if (At < Datagram.size()) Datagram[At] = Field[i];
  }
}

int RewriteServerInfo(char* Datagram, int Length, int Capacity, std::string_view Text) {
  if (Length <= BodyOffset) return -1;
  const void* Nul = std::memchr(Datagram + BodyOffset, 0, static_cast<size_t>(Length - BodyOffset));
  if (Nul == nullptr) return -1;
  const int OldTextLength = static_cast<int>(static_cast<const char*>(Nul) - (Datagram + BodyOffset));
  const int NewTextLength = static_cast<int>(Text.size());
  const int NewLength = Length + NewTextLength - OldTextLength;
  if (NewLength > Capacity || NewLength > 0xffff) return -1;

  // The rest of the reply moves behind the new text and its NUL.
  const int RestFrom = BodyOffset + OldTextLength + 1;
  std::memmove(Datagram + BodyOffset + NewTextLength + 1, Datagram + RestFrom,
               static_cast<size_t>(Length - RestFrom));
  std::memcpy(Datagram + BodyOffset, Text.data(), Text.size());
  Datagram[BodyOffset + NewTextLength] = 0;
  Datagram[2] = static_cast<char>(NewLength >> 8);
  Datagram[3] = static_cast<char>(NewLength & 0xff);
  return NewLength;
}

}  // namespace GameDatagram
