// A listener relay: set-up and announcement, the wait loop over its client-facing socket
// and its routes, the routes themselves, the datagrams of clients and of the server, the
// server look-up, and the hand-off of an accepted connection.
#include "ListenerRelay.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "GameDatagram.h"
#include "Un_Proxy.h"

using namespace vcl;
using namespace winsock;

UdpThread::SetUpResult UdpThread::Create(u_short ClientLocalPort, std::int32_t Family,
                                         std::shared_ptr<RelayRegistry> Registry) {
  return Launch(std::make_unique<ListenerRelay>(ClientLocalPort, Family, std::move(Registry)));
}

// ---- Set-up ------------------------------------------------------------------------------

// A set-up that ends in an exception (memory that cannot be had) makes no relay, and no
// destructor runs for it: the constructor closes the sockets made so far.
ListenerRelay::ListenerRelay(u_short ClientLocalPort, std::int32_t ClientFamily,
                             std::shared_ptr<RelayRegistry> Relays)
    : UdpThread(ClientFamily),
      Registry(std::move(Relays)),
      OnePortMode(OnePort && PeerAddress::Traits(ClientFamily).ServerSide) {
  try {
    SetUpListener(ClientLocalPort);
  } catch (...) {
    CloseSockets();
    throw;
  }
}

ListenerRelay::~ListenerRelay() { CloseSockets(); }

// A listener's clients each get a socket of their own towards the server with their
// first datagram (OpenRoute), so its set-up makes only the client-facing socket.
void ListenerRelay::SetUpListener(u_short ClientLocalPort) {
  if (!SetUpClientSide(ClientLocalPort)) return;
  SharedSide = std::make_shared<SharedClientSocket>(ClientSocket);
  ServerAddr = PeerAddress::Any(AF_INET, 0);
  Routes.reserve(MaxClientRoutes);
  ClientAddr = PeerAddress::Any(Family, 0);
  // The buffer starts zero-filled: it may hold an unanswered name query.
  MakeBuffers(true);
  if (OnePortMode) {
    // Every player's datagrams wait on this one socket: as much room as the system gives.
    const std::int32_t Room = 4 << 20;
    for (const int Option : {SO_RCVBUF, SO_SNDBUF})
      setsockopt(ClientSocket, SOL_SOCKET, Option, reinterpret_cast<const char*>(&Room),
                 sizeof Room);
    MakeClientBatch();
  }
  AnnounceListener();
  FinishSetUp();
  if (Traits.ServerSide && Result.HaveClientSideAddr)
    InetListenerPort = Result.ClientSideAddr.Port();
}

// The UDP/IP listener stops counting as Brelvo's own as soon as its socket closes.
void ListenerRelay::CloseSockets() {
  if (Traits.ServerSide && SetUpComplete && ClientSocket != INVALID_SOCKET) InetListenerPort = 0;
  // The shared socket is the client-facing one: it closes there, for the relays too; in
  // one-port mode, whose relays send from it without its lock, with the last of them.
  if (SharedSide != nullptr) {
    if (!OnePortMode) SharedSide->Close();
    SharedSide.reset();
    ClientSocket = INVALID_SOCKET;
  }
  OnePorts.clear();
  UdpThread::CloseSockets();
  while (!Routes.empty()) CloseRoute(Routes.size() - 1);
}

std::string ListenerRelay::PublicAddressText(std::string_view Setting, u_short Port) {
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
    if (static_cast<unsigned char>(C) <= ' ' || static_cast<unsigned char>(C) >= 127 || C == ':')
      return {};
  return std::string(Host) + ":" + std::to_string(Named);
}

// A listener finds its own client-facing address and announces it.
void ListenerRelay::AnnounceListener() {
  if (!Traits.OwnAddressFromSocket) {
    AnnounceInetAddress();
  } else if (!AnnounceIpxAddress()) {
    Log("Can\"t get local IPX address");
  }
}

void ListenerRelay::AnnounceInetAddress() {
  const u_short Port = ClientBindAddr.PortNumber();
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
  winsock::u_long Address = 0;
  std::memcpy(&Address, Host->h_addr_list[0], sizeof Address);
  ClientBindAddr = PeerAddress::Inet(Address, ClientBindAddr.Port());
  LocalAddrText = ClientBindAddr.EndpointText();
  Log("TCP/IP initialized  : " + LocalAddrText);
}

// An IPX listener's own address, as its socket has it now, into ClientBindAddr and
// LocalAddrText, announced when it is new. The IPX network may name this node anew
// while the listener runs (a server that restarted behind a NAT router sees another
// address); the socket then has the new address. False when it cannot be had.
bool ListenerRelay::AnnounceIpxAddress() {
  PeerAddress Own;
  int Length = PeerAddress::Length();
  if (getsockname(ClientSocket, Own.Record(), &Length) == SOCKET_ERROR) return false;
  const std::string Text = Own.EndpointText();
  ClientBindAddr = Own;
  if (Text == LocalAddrText) return true;
  LocalAddrText = Text;
  Log("IPX initialized  : " + LocalAddrText);
  return true;
}

// ---- The wait loop -------------------------------------------------------------------------

void ListenerRelay::Execute() {
  for (;;) {
    FD_ZERO(&ReadSet);
    FD_SET(ClientSocket, &ReadSet);
    for (const ClientRoute& Route : Routes) FD_SET(Route.ServerSocket, &ReadSet);
    const int Ready = select(0, &ReadSet, nullptr, nullptr, ListenerTimeout());
    if (Ready == SOCKET_ERROR) break;
    ListenerPass(Ready);
    if (Terminated()) break;
  }
  CloseSockets();
  CountEnd(false);
}

// One datagram from the client side first, then one from each ready route. A route may
// have been closed or handed off by the time its turn comes; its handle then names no
// route, or a new route's socket, which does not wait.
void ListenerRelay::ListenerPass(int Ready) {
  if (Ready > 0) {
    const u_int Count = ReadSet.fd_count;
    const winsock::fd_set ReadyNow = ReadSet;
    if (FD_ISSET(ClientSocket, &ReadyNow)) {
      if (BatchSpace != nullptr)
        TakeClientBatch();
      else
        HandleClientDatagram();
    }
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
  LetEndedConnectionsGo();
}

// No limit while no route is open and no one-port connection is carried; otherwise until
// the oldest route falls idle, or the next time ended connections are let go.
const winsock::timeval* ListenerRelay::ListenerTimeout() {
  if (Routes.empty() && OnePorts.empty()) return nullptr;
  Clock::time_point Due = OnePorts.empty() ? Clock::time_point::max() : NextLetGo;
  for (const ClientRoute& Route : Routes)
    Due = std::min(Due, Route.LastHeard + std::chrono::milliseconds(RouteIdleMilliseconds));
  const auto Left = std::chrono::duration_cast<std::chrono::microseconds>(Due - Clock::now());
  RouteTimeout =
      WaitOf(std::max(Left, std::chrono::microseconds(0)) + std::chrono::milliseconds(1));
  return &RouteTimeout;
}

// ---- Routes ---------------------------------------------------------------------------------

ListenerRelay::ClientRoute* ListenerRelay::FindRoute(const PeerAddress& Client) {
  for (ClientRoute& Route : Routes)
    if (Route.Client == Client) return &Route;
  return nullptr;
}

// The client's own route towards ServerAddr: a new one for a new client, a new socket
// when the server fields now name another server. Null when none can be had.
ListenerRelay::ClientRoute* ListenerRelay::RouteFor(const PeerAddress& Client) {
  ClientRoute* Route = FindRoute(Client);
  if (Route == nullptr) return OpenRoute(Client);
  if (Route->Server != ServerAddr) {
    closesocket(Route->ServerSocket);
    Route->ServerSocket = INVALID_SOCKET;
    if (!OpenRouteSocket(*Route)) {
      CloseRoute(static_cast<size_t>(Route - Routes.data()));
      return nullptr;
    }
  }
  return Route;
}

// A route for a client heard from for the first time, towards ServerAddr. With every
// place taken, the route heard from longest ago is closed first.
ListenerRelay::ClientRoute* ListenerRelay::OpenRoute(const PeerAddress& Client) {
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

// The route's socket towards ServerAddr, bound as BindRouteSocket says. Non-blocking, so
// that a handle found ready for a route that has since been replaced never makes the
// listener wait.
bool ListenerRelay::OpenRouteSocket(ClientRoute& Route) {
  Route.Server = ServerAddr;
  Route.StrangerLogged = false;
  Route.ServerSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (Route.ServerSocket == INVALID_SOCKET) {
    Log("Can't create socket");
    return false;
  }
  if (!BindRouteSocket(Route)) {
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

// To the client's identity where it has one: a loopback address for a server on this
// machine, one of SourceAddresses for a server elsewhere. Otherwise to any local address.
// A port of the system's choice either way.
bool ListenerRelay::BindRouteSocket(ClientRoute& Route) {
  Route.Identity = SourceIdentity();
  if (Transparent && Traits.ServerSide) return BindTransparent(Route);
  if (BindToIdentity(Route)) return true;
  const PeerAddress Any = PeerAddress::Any(AF_INET, 0);
  return bind(Route.ServerSocket, Any.Record(), PeerAddress::Length()) != SOCKET_ERROR;
}

// Transparent=1: to the client's own address and port, so that the server sees the
// player itself. A port that a relay of the same client already holds (towards another
// server) gives way to one of the system's choice, at the client's address all the same.
bool ListenerRelay::BindTransparent(ClientRoute& Route) {
  const std::int32_t On = 1;
  if (setsockopt(Route.ServerSocket, IPPROTO_IP, IP_TRANSPARENT, reinterpret_cast<const char*>(&On),
                 sizeof On) == SOCKET_ERROR)
    return false;
  if (bind(Route.ServerSocket, Route.Client.Record(), PeerAddress::Length()) != SOCKET_ERROR)
    return true;
  const PeerAddress AnyPort = Route.Client.WithPort(0);
  return bind(Route.ServerSocket, AnyPort.Record(), PeerAddress::Length()) != SOCKET_ERROR;
}

bool ListenerRelay::BindToIdentity(ClientRoute& Route) {
  const bool Local = ServerAddr.IsLoopback();
  if (!Local && !SourceIdentity::HaveConfigured()) return false;
  Route.Identity = SourceIdentity::For(Route.Client, Local ? SourceIdentity::Pool::Loopback
                                                           : SourceIdentity::Pool::Configured);
  if (Route.Identity.Empty()) {
    if (!Local)
      Log("Every one of SourceAddresses is in use: " + Route.Client.Text() +
          " reaches the server from this machine's own address");
    return false;
  }
  const PeerAddress Own = PeerAddress::Inet(Route.Identity.Address(), 0);
  if (bind(Route.ServerSocket, Own.Record(), PeerAddress::Length()) != SOCKET_ERROR) return true;
  Route.Identity = SourceIdentity();
  return false;
}

void ListenerRelay::CloseRoute(size_t Index) {
  if (Routes[Index].ServerSocket != INVALID_SOCKET) closesocket(Routes[Index].ServerSocket);
  Routes.erase(Routes.begin() + static_cast<std::ptrdiff_t>(Index));
}

void ListenerRelay::CloseIdleRoutes() {
  const Clock::time_point Now = Clock::now();
  for (size_t r = Routes.size(); r-- > 0;)
    if (Now - Routes[r].LastHeard >= std::chrono::milliseconds(RouteIdleMilliseconds))
      CloseRoute(r);
}

// ---- Datagrams from clients ---------------------------------------------------------

bool ListenerRelay::HandleClientDatagram() {
  PeerAddress Source;
  const int Received = ReceiveFrom(ClientSocket, Source, "Client Receive Error");
  if (Received == NothingWaits) return false;  // nothing more waits
  if (Received >= 0) HandleFromClient(Source, Received);
  return true;
}

// A datagram from a client in the receive buffer.
void ListenerRelay::HandleFromClient(const PeerAddress& Source, int Received) {
  // Nothing can be sent to port 0, so such a sender can never be a client.
  if (Source.Port() == 0) {
    Log("Dropped a datagram from " + Source.SenderText() + ": no reply can reach port 0");
    return;
  }
  if (!OnePorts.empty() && CarryForConnection(Source, Received)) return;
  const int Prefix = Traits.PrefixLength;
  const char* Game = Buffer.get() + Prefix;
  const int GameLength = Received - Prefix;
  ++PacketsFromClient;
  // Less than a whole IPX prefix carries no game datagram: nothing to forward.
  if (GameLength < 0) {
    Log("Short Message from Client " + Source.SenderText());
    return;
  }
  LogRequest(Game, GameLength, Source);
  ClientAddr = Source;
  if (!ResolveServer()) return;
  if (GameDatagram::Code({Game, static_cast<size_t>(GameLength)}) == GameDatagram::ConnectRequest &&
      PassOnToConnection(Source, Game, GameLength))
    return;

  ClientRoute* Route = RouteFor(Source);
  if (Route == nullptr) return;
  Route->LastHeard = Clock::now();
  if (sendto(Route->ServerSocket, Game, GameLength, 0, ServerAddr.Record(),
             PeerAddress::Length()) == SOCKET_ERROR)
    Log("Server Send Error");
}

// A connection request from a client address and port that a connection relay carries
// towards this server goes out from that relay's server-facing socket, so that the
// server sees it come from where the first one came from and decides as it would
// directly: a duplicate answered again, a player coming back. The relay passes the answer
// on. False when no such relay runs.
bool ListenerRelay::PassOnToConnection(const PeerAddress& Client, const char* Request, int Length) {
  if (Registry == nullptr) return false;
  bool Sent = true;
  const bool Found = Registry->Find([&](ConnectionRelay& Relay) {
    if (Relay.Client() != Client || Relay.ControlAddress() != ServerAddr) return false;
    Sent = Relay.PassOnRequest(Request, Length);
    return true;
  });
  if (Found && !Sent) Log("Server Send Error");
  return Found;
}

void ListenerRelay::LogRequest(const char* Game, int GameLength, const PeerAddress& Client) {
  const std::string From = Client.SenderText();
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
}

// ---- The server look-up ---------------------------------------------------------------

// Sets ServerAddr from the window's server fields, as they read now.
bool ListenerRelay::ResolveServer() {
  Synchronize([this] {
    ServerHostText = Frm_Brelvo != nullptr ? Frm_Brelvo->ED_Address->Text() : "";
    ServerPortText = Frm_Brelvo != nullptr ? Frm_Brelvo->ED_RemotePort->Text() : "";
  });

  winsock::u_long Address = inet_addr(ServerHostText.c_str());
  if (Address == INADDR_NONE && !LookUpServerName(Address)) {
    Log("Can't resolve Servername");
    return false;
  }
  ServerAddr = PeerAddress::Inet(Address, htons(ServerPortFromText(ServerPortText)));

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
bool ListenerRelay::LookUpServerName(winsock::u_long& Address) {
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
bool ListenerRelay::IsOwnListenerAddress(const PeerAddress& Address) {
  const u_short Listening = InetListenerPort;
  if (Listening == 0 || Address.Port() != Listening) return false;
  const SOCKET Probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (Probe == INVALID_SOCKET) return false;
  const PeerAddress Local = Address.WithPort(0);
  const bool Mine = bind(Probe, Local.Record(), PeerAddress::Length()) != SOCKET_ERROR;
  closesocket(Probe);
  return Mine;
}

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

// ---- Datagrams from the server --------------------------------------------------------

// A datagram on one of the routes: a reply for that route's client alone, and heard only
// from the server that the client's request went to.
bool ListenerRelay::HandleRouteDatagram(size_t Index) {
  PeerAddress Source;
  const int Length = ReceiveFrom(Routes[Index].ServerSocket, Source, "Server Receive Error");
  if (Length == NothingWaits) return false;  // nothing waits
  if (Length < 0) return true;
  ClientRoute& Route = Routes[Index];
  if (Source != Route.Server) {
    if (!Route.StrangerLogged) {
      Route.StrangerLogged = true;
      Log("Dropped a datagram from " + Source.SenderText() + ": not the server");
    }
    return true;
  }
  ++PacketsFromServer;
  Route.LastHeard = Clock::now();
  HandleReply(Route, Index, Length, Source);
  return true;
}

void ListenerRelay::HandleReply(ClientRoute& Route, size_t Index, int Length,
                                const PeerAddress& Server) {
  const std::string From = Server.SenderText();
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
    case GameDatagram::ServerInfoReply: Length = RewriteInfoReply(Length, From); break;
    case GameDatagram::PlayerInfoReply: Log("Player Info Reply from " + From); break;
    case GameDatagram::RuleInfoReply: Log("Rule Info Reply from " + From); break;
    case -1: Log("Short Message From Server " + From); break;
    default:
      Log("Unknown Message From Server " +
          std::to_string(static_cast<u_char>(Buffer[GameDatagram::CodeOffset])) + " " + From);
  }
  ReplyToClient(Route.Client, Length);
}

// From the shared socket, which keeps the IPX sequence of every datagram it sends.
void ListenerRelay::ReplyToClient(const PeerAddress& Client, int Length) {
  if (!SendToClient(Client, Length, *SharedSide)) ShowSocketError("Server Send Error");
}

// The reply names the address that clients reach now; its length as it goes on.
int ListenerRelay::RewriteInfoReply(int Length, const std::string& From) {
  if (Traits.OwnAddressFromSocket) AnnounceIpxAddress();
  const int Rewritten =
      GameDatagram::RewriteServerInfo(Buffer.get(), Length, BufferSize, LocalAddrText);
  Log("Server Info Reply from " + From);
  if (Rewritten >= 0) return Rewritten;
  Log("Server Info Reply not rewritten: no address text, or too long");
  return Length;
}

// ---- The hand-off -------------------------------------------------------------------------

// The server accepted a route's client: its connection gets a relay of its own, which
// takes over the route's socket, open, with whatever the server has already sent to it.
// The relay's thread is started before the reply goes out, so that a relay without a
// thread never has its port named to the client; it waits for Go, given once the client
// has its reply, so that the server's first game datagrams never reach a client still
// waiting for its accept.
void ListenerRelay::HandOff(size_t Index, int Length) {
  const std::span<char> Reply(Buffer.get(), static_cast<size_t>(Length));
  const int AcceptedPort = GameDatagram::AcceptedPort(Reply);
  ClientRoute& Route = Routes[Index];
  const PeerAddress Client = Route.Client;
  ConnectionRelay::Peers Who{
      Client,       Route.Server.WithPort(htons(static_cast<u_short>(AcceptedPort))),
      Route.Server, std::move(Route.Identity),
      SharedSide,   OnePortMode ? PeerAddress::Any(Family, ClientBindAddr.Port()) : PeerAddress()};
  const SOCKET HandedOver = Route.ServerSocket;
  Route.ServerSocket = INVALID_SOCKET;
  CloseRoute(Index);

  std::promise<void> Go;
  const int ClientSidePort = StartConnection(std::move(Who), HandedOver, Go);
  if (ClientSidePort < 0) {
    Log("Connection request accepted, but no connection relay could be set up: reply not "
        "forwarded");
    return;
  }
  // The client learns the connection relay's port from the rewritten reply.
  GameDatagram::WriteAcceptPort(Reply, static_cast<std::uint16_t>(ClientSidePort));
  Log("Connection request accepted. ServerPort : " + std::to_string(AcceptedPort) +
      " LocalPort : " + std::to_string(ClientSidePort));
  ReplyToClient(Client, Length);
  Go.set_value();
}

// Makes and starts the connection relay, waiting for Go; the port of its client-facing
// socket in host byte order, or -1 when it could not be had (the relay, set up or not,
// has closed the handed-over socket then), so that a reply naming a port that nothing
// relays is never sent.
int ListenerRelay::StartConnection(ConnectionRelay::Peers Who, SOCKET HandedOver,
                                   std::promise<void>& Go) {
  std::unique_ptr<ConnectionRelay> Connection;
  try {
    Connection = std::make_unique<ConnectionRelay>(std::move(Who), HandedOver, Family, Registry);
  } catch (const std::exception&) {
    // No memory for the relay. Its set-up closed the socket if it had taken it over.
    if (HandedOver != INVALID_SOCKET) closesocket(HandedOver);
    return -1;
  }
  bool Ready = Connection->ReadyToLaunch();
  if (Ready) {
    try {
      Connection->WaitFor(Go.get_future());
    } catch (const std::exception&) {
      Ready = false;
    }
  }
  if (!Ready) {
    Connection->Discard();
    return -1;
  }
  const PeerAddress ClientSide = Connection->ClientSideAddr();
  const std::shared_ptr<OnePortLink> Link = Connection->OnePort();
  const PeerAddress Client = Connection->Client();
  if (!ConnectionRelay::Launch(std::move(Connection)).Running) return -1;  // it has shown why
  if (Link != nullptr) {
    try {
      OnePorts[Client.InetKey()] = Link;
    } catch (const std::bad_alloc&) {
      Link->End();  // no room to carry it: the client's datagrams stay the listener's
    }
  }
  return ClientSide.PortNumber();
}
