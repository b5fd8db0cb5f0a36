// The relay: set-up, the wait loop, and the services every relay uses (the log, the
// error box, IPX address text). The datagram handlers follow the wait loop.
#include "UdpThreadU.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "Un_Proxy.h"

using namespace vcl;
using namespace winsock;

namespace {
constexpr int AddressLength = static_cast<int>(sizeof(TSockAddr));
constexpr std::int32_t IdleSeconds = 15;
}  // namespace

UdpThread::SetUpResult UdpThread::Create(TSockAddr ClientAddress, u_short ClientLocalPort,
                                         TSockAddr ServerAddress, u_short ServerLocalPort,
                                         std::int32_t Family, bool Listener) {
  auto* Relay = new UdpThread(ClientAddress, ClientLocalPort, ServerAddress, ServerLocalPort,
                              Family, Listener);
  SetUpResult Result = Relay->Result;
  if (Relay->SetUpComplete) {
    try {
      Relay->Start();  // from here on the relay belongs to its own thread
      return Result;
    } catch (const std::exception&) {
      // No thread to be had: the relay fails like one whose sockets could not be made.
      Relay->AbandonSetUp();
      Result = SetUpResult{};
    }
  }
  delete Relay;  // a failed relay relays nothing; its sockets are already closed
  return Result;
}

// Undoes a set-up that completed but whose thread could not be started.
void UdpThread::AbandonSetUp() {
  CloseSockets();
  if (!IsListener) --ConnectionCount;
  WSASetLastError(WSAENOBUFS);
  ShowSocketError("Can't start relay thread");
}

UdpThread::UdpThread(TSockAddr ClientAddress, u_short ClientLocalPort, TSockAddr ServerAddress,
                     u_short ServerLocalPort, std::int32_t Family_, bool Listener) {
  IsListener = Listener;
  Family = Family_;

  ServerBindAddr.in.sin_family = AF_INET;
  ServerBindAddr.in.sin_port = ServerLocalPort;
  ServerBindAddr.in.sin_addr.s_addr = htonl(INADDR_ANY);

  ServerSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (ServerSocket == INVALID_SOCKET) {
    ShowSocketError("Can\"t create socket");
    CloseSockets();
    return;
  }
  if (bind(ServerSocket, &ServerBindAddr, AddressLength) == SOCKET_ERROR) {
    ShowSocketError("Can\"t bind socket");
    CloseSockets();
    return;
  }

  ClientBindAddr.in.sin_family = static_cast<u_short>(Family);
  if (Family == AF_IPX) {
    ClientBindAddr.ipx.sa_socket = ClientLocalPort;
    ClientSocket = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    const std::int32_t Broadcast = 1;
    if (setsockopt(ClientSocket, SOL_SOCKET, SO_BROADCAST,
                   reinterpret_cast<const char*>(&Broadcast), sizeof Broadcast) == SOCKET_ERROR) {
      ShowSocketError("Setsockopt Error");
      CloseSockets();
    return;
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
    return;
  }

  ServerAddr = ServerAddress;
  ServerAddr.in.sin_family = AF_INET;
  ClientAddr = ClientAddress;
  ClientAddr.in.sin_family = static_cast<u_short>(Family);
  IdleTimeout.tv_sec = IdleSeconds;
  IdleTimeout.tv_usec = 0;
  // The listener's buffer starts zero-filled (it may hold an unanswered name query);
  // a connection relay's is only ever read where a datagram was written.
  Buffer.reset(IsListener ? new char[BufferSize]() : new char[BufferSize]);
  if (Family == AF_IPX)
    PrefixedBuffer.reset(new char[BufferSize + GameDatagram::IpxPrefixLength]());

  if (IsListener) {
    if (Family == AF_IPX) {
      int Length = AddressLength;
      if (getsockname(ClientSocket, &ClientBindAddr, &Length) == SOCKET_ERROR) {
        Log("Can\"t get local IPX address");
      } else {
        LocalAddrText = IpxAddressText(ClientBindAddr) + ":" +
                        std::to_string(ntohs(ClientBindAddr.ipx.sa_socket));
        Log("IPX initialized  : " + LocalAddrText);
      }
    } else {
      // The name query's result is not tested: on failure the zero-filled buffer gives
      // the empty name, which stands for this host.
      gethostname(Buffer.get(), BufferSize);
      const hostent* Host = gethostbyname(Buffer.get());
      if (Host == nullptr || Host->h_addr_list[0] == nullptr) {
        Log("Can't get local IP-Address");
      } else {
        std::memcpy(&ClientBindAddr.in.sin_addr, Host->h_addr_list[0], 4);
        LocalAddrText = std::string(inet_ntoa(ClientBindAddr.in.sin_addr)) + ":" +
                        std::to_string(ntohs(ClientBindAddr.in.sin_port));
        Log("TCP/IP initialized  : " + LocalAddrText);
      }
    }
    TimeoutRef = nullptr;
  } else {
    Log(Family == AF_IPX ? "New IPX Connection" : "New TCP/IP Connection");
    TimeoutRef = &IdleTimeout;
    // Non-blocking receives let the relay take a backlog in one pass (TakeFrom).
    winsock::u_long On = 1;
    NonBlocking = ioctlsocket(ClientSocket, FIONBIO, &On) != SOCKET_ERROR &&
                  ioctlsocket(ServerSocket, FIONBIO, &On) != SOCKET_ERROR;
    // Without memory for the batch slots the relay takes one datagram at a time.
    if (Family == AF_INET)
      BatchSpace.reset(new (std::nothrow) char[static_cast<size_t>(BatchLength) * static_cast<size_t>(BufferSize)]);
    if (BatchSpace) {
      Batching = true;
      const int Head = std::min(BatchHeadBytes, static_cast<int>(BufferSize));
      const int Tail = static_cast<int>(BufferSize) - Head;
      char* const Tails = BatchSpace.get() + BatchLength * Head;
      for (int i = 0; i < BatchLength; ++i) {
        Batch[i].parts[0] = {static_cast<winsock::u_long>(Head), BatchSpace.get() + i * Head};
        Batch[i].parts[1] = {static_cast<winsock::u_long>(Tail), Tail > 0 ? Tails + i * Tail : nullptr};
      }
    }
    ++ConnectionCount;
  }

  // The creator learns the client-side address from this record, never from the relay
  // itself, which may have ended and released itself by the time the creator looks.
  int Length = AddressLength;
  Result.HaveClientSideAddr =
      getsockname(ClientSocket, &Result.ClientSideAddr, &Length) != SOCKET_ERROR;
  Result.Running = true;

  SetFreeOnTerminate(true);
  SetUpComplete = true;
}

UdpThread::~UdpThread() = default;

void UdpThread::CloseSockets() {
  if (ClientSocket != INVALID_SOCKET) closesocket(ClientSocket);
  if (ServerSocket != INVALID_SOCKET) closesocket(ServerSocket);
  ClientSocket = INVALID_SOCKET;
  ServerSocket = INVALID_SOCKET;
}

void UdpThread::Execute() {
  for (;;) {
    FD_ZERO(&ReadSet);
    FD_SET(ClientSocket, &ReadSet);
    // A listener that could not replace its server-facing socket after a hand-off waits
    // for clients alone and makes a new one for the next client datagram.
    if (ServerSocket != INVALID_SOCKET || !IsListener) FD_SET(ServerSocket, &ReadSet);
    const int Ready = select(0, &ReadSet, nullptr, nullptr, TimeoutRef);
    if (Ready == SOCKET_ERROR) break;
    if (FD_ISSET(ClientSocket, &ReadSet)) TakeFrom(true);
    if (FD_ISSET(ServerSocket, &ReadSet)) TakeFrom(false);
    if (Terminated() || Ready == 0) break;
  }
  CloseSockets();
  if (!IsListener) --ConnectionCount;
  if (ConnectionCount == 0) {
    PacketsFromClient = 0;
    PacketsFromServer = 0;
  }
}

// Handles what waits on a ready socket. A listener takes one datagram. A connection
// relay also takes what has piled up behind it: while the socket was found busy last
// time, and otherwise on every ProbeInterval-th pass, so that traffic of one datagram at
// a time pays for no more than one datagram. On UDP/IP it takes up to BatchLength in one
// call (TakeBatch); on IPX up to DrainLimit one after another. The datagrams of each side
// keep their order, and the client's side still goes first.
void UdpThread::TakeFrom(bool FromClient) {
  constexpr int DrainLimit = 16;
  constexpr unsigned ProbeInterval = 8;
  bool (UdpThread::*const Handle)() =
      FromClient ? &UdpThread::HandleClientDatagram : &UdpThread::HandleServerDatagram;
  Backlog& Side = FromClient ? ClientBacklog : ServerBacklog;
  const bool Probe = !IsListener && (Side.Busy || ++Side.Passes % ProbeInterval == 0);
  if (Batching && Probe) {
    // Busy until QuietBatches batches in a row found one datagram or none, so that a
    // steady flow does not drop back to single receives at its first lull.
    constexpr unsigned QuietBatches = 4;
    if (TakeBatch(FromClient) > 1) {
      Side.Busy = true;
      Side.Quiet = 0;
    } else if (Side.Busy && ++Side.Quiet >= QuietBatches) {
      Side.Busy = false;
      Side.Quiet = 0;
    }
    return;
  }
  if (!(this->*Handle)() || !NonBlocking || !Probe) return;
  int Taken = 1;
  while (Taken < DrainLimit && (this->*Handle)()) ++Taken;
  Side.Busy = Taken > 1;
}

// Takes what waits on one side of a UDP/IP connection relay and passes it on, with what
// goes on the wire, in the counters and in the log exactly as one datagram at a time
// would have it: every datagram counted, failures reported in their place. Returns how
// many datagrams it took.
int UdpThread::TakeBatch(bool FromClient) {
  const int Taken = recvfrom_batch(FromClient ? ClientSocket : ServerSocket, Batch.data(), BatchLength);
  if (Taken == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) Log(FromClient ? "Client Receive Error" : "Server Receive Error");
    return 0;
  }
  std::atomic<std::int32_t>& Counter = FromClient ? PacketsFromClient : PacketsFromServer;
  int First = 0;
  for (int i = 0; i < Taken; ++i) {
    if (Batch[i].error == 0) continue;
    Counter += i - First;
    ForwardBatch(FromClient, First, i);
    Log(FromClient ? "Client Receive Error" : "Server Receive Error");
    First = i + 1;
  }
  Counter += Taken - First;
  ForwardBatch(FromClient, First, Taken);
  return Taken;
}

// Sends Batch[First..End) on: the client's datagrams to the server, the server's to the
// client.
void UdpThread::ForwardBatch(bool FromClient, int First, int End) {
  const SOCKET To = FromClient ? ServerSocket : ClientSocket;
  const TSockAddr& Destination = FromClient ? ServerAddr : ClientAddr;
  while (First < End) {
    const int Sent = sendto_batch(To, &Batch[First], End - First, &Destination, AddressLength);
    if (Sent > 0) {
      First += Sent;
      continue;
    }
    if (FromClient)
      Log("Server Send Error");
    else
      ShowSocketError("Server Send Error");
    ++First;  // that one is lost, as a failed send of one datagram is
  }
}

// ---- Datagrams from clients ---------------------------------------------------------

bool UdpThread::HandleClientDatagram() {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  // Only the listener needs to know who sent it.
  const int Received = recvfrom(ClientSocket, Buffer.get(), BufferSize, 0, IsListener ? &Source : nullptr,
                                IsListener ? &SourceLength : nullptr);
  if (Received == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return false;  // nothing more waits
    Log("Client Receive Error");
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

  if (IsListener) {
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
    if (ServerSocket == INVALID_SOCKET && !OpenServerSocket()) return true;
  }

  if (sendto(ServerSocket, Game, GameLength, 0, &ServerAddr, AddressLength) == SOCKET_ERROR)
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
  if (Address == INADDR_NONE) {
    // An empty field names no server; it must never stand for this machine.
    const bool NoName = ServerHostText.find_first_not_of(' ') == std::string::npos;
    const hostent* Host = NoName ? nullptr : gethostbyname(ServerHostText.c_str());
    if (Host == nullptr || Host->h_addr_list[0] == nullptr) {
      Log("Can't resolve Servername");
      return false;
    }
    std::memcpy(&Address, Host->h_addr_list[0], 4);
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

// True when Address is LocalPort on this machine, where the UDP/IP listener takes
// clients. An address is this machine's when a socket can be bound to it.
bool UdpThread::IsOwnListenerAddress(const TSockAddr& Address) {
  if (Address.in.sin_port != htons(LocalPort)) return false;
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

bool UdpThread::HandleServerDatagram() {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  int Length = recvfrom(ServerSocket, Buffer.get(), BufferSize, 0, IsListener ? &Source : nullptr,
                        IsListener ? &SourceLength : nullptr);
  if (Length == SOCKET_ERROR) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return false;  // nothing more waits
    Log("Server Receive Error");
    return true;
  }
  ++PacketsFromServer;

  if (IsListener) {
    const std::string From = SenderText(Source, false);
    const std::span<const char> Reply(Buffer.get(), static_cast<size_t>(Length));
    switch (GameDatagram::Code(Reply)) {
      case GameDatagram::AcceptReply:
        if (GameDatagram::AcceptedPort(Reply) < 0) {
          Log("Short Message From Server " + From);
          break;
        }
        HandOff(Length);
        return true;
      case GameDatagram::RejectReply: Log("Connection request rejected"); break;
      case GameDatagram::ServerInfoReply: {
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
  }
  SendToClient(Length);
  return true;
}

// The server accepted the client heard last: its connection gets a relay of its own,
// which takes over the port that the client's requests were sent from.
void UdpThread::HandOff(int Length) {
  const std::span<char> Reply(Buffer.get(), static_cast<size_t>(Length));
  const int AcceptedPort = GameDatagram::AcceptedPort(Reply);

  TSockAddr ServerSide{};
  int ServerSideLength = AddressLength;
  if (getsockname(ServerSocket, &ServerSide, &ServerSideLength) == SOCKET_ERROR) {
    Log("Can't get local address of server socket");
    return;
  }
  const u_short HandOverPort = ServerSide.in.sin_port;
  if (closesocket(ServerSocket) == SOCKET_ERROR) {
    Log("Can't close socket");
    return;
  }
  ServerSocket = INVALID_SOCKET;

  TSockAddr AcceptedServer = ServerAddr;
  AcceptedServer.in.sin_port = htons(static_cast<u_short>(AcceptedPort));
  const SetUpResult Connection =
      Create(ClientAddr, 0, AcceptedServer, HandOverPort, Family, false);

  // The client learns the connection relay's port from the rewritten reply; a reply
  // naming a port that nothing relays is never sent.
  int ClientSidePort = -1;
  if (Connection.Running && Connection.HaveClientSideAddr) {
    ClientSidePort = Family == AF_IPX
                         ? (u_char(Connection.ClientSideAddr.bytes[12]) << 8) |
                               u_char(Connection.ClientSideAddr.bytes[13])
                         : ntohs(Connection.ClientSideAddr.in.sin_port);
    GameDatagram::WriteAcceptPort(Reply, static_cast<std::uint16_t>(ClientSidePort));
  }

  if (!OpenServerSocket()) return;
  if (ClientSidePort < 0) {
    Log("Connection request accepted, but no connection relay could be set up: reply not "
        "forwarded");
    return;
  }
  Log("Connection request accepted. ServerPort : " + std::to_string(AcceptedPort) +
      " LocalPort : " + std::to_string(ClientSidePort));
  SendToClient(Length);
}

// A fresh server-facing socket for a listener, bound to ServerBindAddr. A socket that
// cannot be bound is kept all the same: sending binds it to a port of the system's choice.
bool UdpThread::OpenServerSocket() {
  ServerSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (ServerSocket == INVALID_SOCKET) {
    Log("Can't create socket");
    return false;
  }
  if (bind(ServerSocket, &ServerBindAddr, AddressLength) == SOCKET_ERROR) {
    Log("Can't bind socket");
    return false;
  }
  return true;
}

void UdpThread::SendToClient(int Length) {
  const char* Data = Buffer.get();
  if (Family == AF_IPX) {
    std::memcpy(PrefixedBuffer.get() + GameDatagram::IpxPrefixLength, Buffer.get(),
                static_cast<size_t>(Length));
    Data = PrefixedBuffer.get();
    Length += GameDatagram::IpxPrefixLength;
  }
  if (sendto(ClientSocket, Data, Length, 0, &ClientAddr, AddressLength) == SOCKET_ERROR)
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

void UdpThread::ShowSocketError(const std::string& Message) {
  const int ErrorCode = WSAGetLastError();
  const std::string Text = "Error : " + Message + " WSAError : " + std::to_string(ErrorCode);
  Synchronize([&Text] { MessageDlg(Text, mtError, mbOK, 0); });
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
