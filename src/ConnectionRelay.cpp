// A connection relay: its set-up, its wait loop, and its two sides.
#include "ConnectionRelay.h"

#include "GameDatagram.h"
#include "Un_Proxy.h"

using namespace winsock;

namespace {
constexpr std::int32_t IdleSeconds = 15;
}  // namespace

// A set-up that ends in an exception (memory that cannot be had) makes no relay, and no
// destructor runs for it: the constructor closes the sockets made or taken over so far.
// It runs in these steps: the server-facing socket taken over, the client-facing
// socket, the idle limit, the memory, the announcement and the count; then set-up is
// complete.
ConnectionRelay::ConnectionRelay(const PeerAddress& Client, const PeerAddress& Server,
                                 SOCKET& HandedOverSocket, LoopbackSource Lease,
                                 std::int32_t ClientFamily, std::shared_ptr<RelayRegistry> Relays)
    : UdpThread(ClientFamily), ServerAddr(Server), ClientAddr(Client), Registry(std::move(Relays)) {
  TakeOverServerSide(HandedOverSocket, std::move(Lease));
  try {
    SetUpConnection();
  } catch (...) {
    CloseSockets();
    throw;
  }
}

ConnectionRelay::~ConnectionRelay() {
  if (Registry != nullptr) Registry->Leave(Listing);
  CloseSockets();
}

// The server-facing socket is the one this client's requests went out from: the server
// knows the client by its address, and what it has sent there already waits in it.
void ConnectionRelay::TakeOverServerSide(SOCKET& HandedOverSocket, LoopbackSource Lease) {
  ServerSocket = HandedOverSocket;
  HandedOverSocket = INVALID_SOCKET;
  Source = std::move(Lease);
}

// The receive buffer is only ever read where a datagram was written, so it is not
// cleared; the backlog turns both sockets non-blocking and makes its batch slots.
void ConnectionRelay::SetUpConnection() {
  if (!SetUpClientSide(0)) return;
  IdleTimeout.tv_sec = IdleSeconds;
  IdleTimeout.tv_usec = 0;
  MakeBuffers(false);
  Backlog.SetUp(*this, ClientSocket, ServerSocket, ClientAddr, ServerAddr, Traits.Batches,
                BufferSize);
  Log(std::string("New ") + Traits.Name + " Connection");
  ++ConnectionCount;
  FinishSetUp();
}

UdpThread::SetUpResult ConnectionRelay::Launch(std::unique_ptr<ConnectionRelay> Relay) {
  if (Relay->SetUpComplete && Relay->Registry != nullptr) Relay->Registry->Join(Relay->Listing);
  return UdpThread::Launch(std::move(Relay));  // a relay that fails leaves as it goes
}

void ConnectionRelay::Discard() {
  CloseSockets();
  if (!SetUpComplete) return;
  SetUpComplete = false;
  CountEnd(true);
}

void ConnectionRelay::CloseSockets() {
  UdpThread::CloseSockets();
  if (ServerSocket != INVALID_SOCKET) closesocket(ServerSocket);
  ServerSocket = INVALID_SOCKET;
}

// Until its client has the accept reply, the relay waits; then it relays until a wait
// fails or finds both sockets silent for the whole idle limit.
void ConnectionRelay::Execute() {
  if (StartSignal.valid()) StartSignal.wait();
  for (;;) {
    FD_ZERO(&ReadSet);
    FD_SET(ClientSocket, &ReadSet);
    FD_SET(ServerSocket, &ReadSet);
    const int Ready = select(0, &ReadSet, nullptr, nullptr, &IdleTimeout);
    if (Ready == SOCKET_ERROR) break;
    Backlog.Take(FD_ISSET(ClientSocket, &ReadSet), FD_ISSET(ServerSocket, &ReadSet));
    if (Terminated() || Ready == 0) break;
  }
  CloseSockets();
  if (Registry != nullptr) Registry->Leave(Listing);
  CountEnd(true);
}

bool ConnectionRelay::HandleClientDatagram() {
  PeerAddress Sender;
  const int Received = ReceiveFrom(ClientSocket, Sender, "Client Receive Error");
  if (Received == NothingWaits) return false;  // nothing more waits
  if (Received < 0 || !IsPeer(*Sender.Record(), true)) return true;
  ++PacketsFromClient;
  // Less than a whole IPX prefix carries no game datagram: nothing to forward.
  const int Prefix = Traits.PrefixLength;
  if (Received < Prefix) return true;
  if (sendto(ServerSocket, Buffer.get() + Prefix, Received - Prefix, 0, ServerAddr.Record(),
             PeerAddress::Length()) == SOCKET_ERROR)
    Log("Server Send Error");
  return true;
}

bool ConnectionRelay::HandleServerDatagram() {
  PeerAddress Sender;
  const int Length = ReceiveFrom(ServerSocket, Sender, "Server Receive Error");
  if (Length == NothingWaits) return false;  // nothing more waits
  if (Length < 0 || !IsPeer(*Sender.Record(), false)) return true;
  ++PacketsFromServer;
  SendToClient(ClientAddr, Length);
  return true;
}

bool ConnectionRelay::TakeOne(bool FromClient) {
  return FromClient ? HandleClientDatagram() : HandleServerDatagram();
}

void ConnectionRelay::Counted(bool FromClient, int Count) {
  (FromClient ? PacketsFromClient : PacketsFromServer) += Count;
}

void ConnectionRelay::ReceiveFailed(bool FromClient) {
  Log(FromClient ? "Client Receive Error" : "Server Receive Error");
}

void ConnectionRelay::SendFailed(bool FromClient) {
  if (FromClient)
    Log("Server Send Error");
  else
    ShowSocketError("Server Send Error");
}

// A stranger's datagram is neither counted nor forwarded; the first one on each side is
// logged, the rest go without a line, so that no flood of them reaches the log.
bool ConnectionRelay::IsPeer(const TSockAddr& Source, bool ClientSide) {
  if ((ClientSide ? ClientAddr : ServerAddr).Is(Source)) return true;
  bool& Logged = ClientSide ? ClientStrangerLogged : ServerStrangerLogged;
  if (!Logged) {
    Logged = true;
    Log("Dropped a datagram from " + PeerAddress(Source).SenderText() +
        (ClientSide ? ": not this connection's client" : ": not this connection's server"));
  }
  return false;
}
