// The relay: set-up, the wait loop, and the services every relay uses (the log, the
// error box, IPX address text). The datagram handlers follow the wait loop.
#include "UdpThreadU.h"

#include <cstdio>
#include <cstring>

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
  const SetUpResult Result = Relay->Result;
  if (Relay->SetUpComplete)
    Relay->Start();  // from here on the relay belongs to its own thread
  else
    delete Relay;  // a failed relay relays nothing; its sockets are already closed
  return Result;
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
  Buffer.reset(new char[BufferSize]());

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
    FD_SET(ServerSocket, &ReadSet);
    const int Ready = select(0, &ReadSet, nullptr, nullptr, TimeoutRef);
    if (Ready == SOCKET_ERROR) break;
    if (FD_ISSET(ClientSocket, &ReadSet)) HandleClientDatagram();
    if (FD_ISSET(ServerSocket, &ReadSet)) HandleServerDatagram();
    if (Terminated() || Ready == 0) break;
  }
  CloseSockets();
  if (!IsListener) --ConnectionCount;
  if (ConnectionCount == 0) {
    PacketsFromClient = 0;
    PacketsFromServer = 0;
  }
}

void UdpThread::HandleClientDatagram() {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  const int Received = recvfrom(ClientSocket, Buffer.get(), BufferSize, 0, &Source, &SourceLength);
  if (Received == SOCKET_ERROR) {
    Log("Client Receive Error");
    return;
  }
  ++PacketsFromClient;
}

void UdpThread::HandleServerDatagram() {
  TSockAddr Source{};
  int SourceLength = AddressLength;
  const int Received = recvfrom(ServerSocket, Buffer.get(), BufferSize, 0, &Source, &SourceLength);
  if (Received == SOCKET_ERROR) {
    Log("Server Receive Error");
    return;
  }
  ++PacketsFromServer;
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
