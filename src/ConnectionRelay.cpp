// A connection relay: its set-up, its wait loop, and its two sides.
#include "ConnectionRelay.h"

#include <cstring>

#include "GameDatagram.h"
#include "Un_Proxy.h"

using namespace winsock;

// A set-up that ends in an exception (memory that cannot be had) makes no relay, and no
// destructor runs for it: the constructor closes the sockets made or taken over so far.
// It runs in these steps: the server-facing socket taken over, the client-facing
// socket, the idle limit, the memory, the announcement and the count; then set-up is
// complete.
ConnectionRelay::ConnectionRelay(Peers Who, SOCKET& HandedOverSocket, std::int32_t ClientFamily,
                                 std::shared_ptr<RelayRegistry> Relays)
    : UdpThread(ClientFamily),
      ServerAddr(Who.Server),
      ControlAddr(Who.Control),
      ClientAddr(Who.Client),
      ClientPeer(Who.Client),
      Identity(std::move(Who.Identity)),
      ListenerSide(std::move(Who.Listener)),
      OnePortAt(Who.OnePortAt),
      Registry(std::move(Relays)) {
  TakeOverServerSide(HandedOverSocket);
  // The request that the server accepted came through the route taken over, and the
  // client may have sent it again meanwhile: the answers to it are the client's.
  TakeAnswers();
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
void ConnectionRelay::TakeOverServerSide(SOCKET& HandedOverSocket) {
  ServerSocket = HandedOverSocket;
  HandedOverSocket = INVALID_SOCKET;
}

// The receive buffer is only ever read where a datagram was written, so it is not
// cleared; the backlog turns both sockets non-blocking and makes its batch slots.
// In one-port mode the relay has no client-facing socket: the listener's carries the
// client's side, and the server-facing socket goes to the link that both share.
void ConnectionRelay::SetUpConnection() {
  const bool OnePortMode = OnePortAt.Family() != 0 && ListenerSide != nullptr;
  if (OnePortMode) {
    Link = std::make_shared<OnePortLink>(ServerSocket, ServerAddr);
    ReplySocket = ListenerSide->Handle();
  } else if (!SetUpClientSide(0)) {
    return;
  }
  IdleTimeout = WaitOf(IdleTime);
  MakeBuffers(false);
  Backlog.SetUp(*this, ClientSocket, ServerSocket, ReplySocket, ClientPeer, ServerAddr,
                Traits.Batches, BufferSize);
  Log(std::string("New ") + Traits.Name + " Connection");
  ++ConnectionCount;
  FinishSetUp(OnePortMode ? &OnePortAt : nullptr);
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
  // A link's socket closes with the link.
  if (ServerSocket != INVALID_SOCKET && Link == nullptr) closesocket(ServerSocket);
  ServerSocket = INVALID_SOCKET;
}

// Until its client has the accept reply, the relay waits; then it relays until a wait
// fails or finds both sockets silent for the whole idle limit. It leaves the registry
// before it closes its sockets: the listener sends through them while it is listed.
void ConnectionRelay::Execute() {
  if (StartSignal.valid()) StartSignal.wait();
  const bool OwnClientSide = ClientSocket != INVALID_SOCKET;
  winsock::timeval Wait = IdleTimeout;
  for (;;) {
    FD_ZERO(&ReadSet);
    if (OwnClientSide) FD_SET(ClientSocket, &ReadSet);
    FD_SET(ServerSocket, &ReadSet);
    const int Ready = select(0, &ReadSet, nullptr, nullptr, &Wait);
    if (Ready == SOCKET_ERROR) break;
    Backlog.Take(OwnClientSide && FD_ISSET(ClientSocket, &ReadSet),
                 FD_ISSET(ServerSocket, &ReadSet));
    if (Terminated()) break;
    if (Ready > 0)
      Wait = IdleTimeout;
    else if (!StillHeard(Wait))
      break;
  }
  if (Registry != nullptr) Registry->Leave(Listing);
  if (Link != nullptr) Link->End();
  CloseSockets();
  CountEnd(true);
}

// In one-port mode the listener hears the client: a client heard within the idle time
// keeps the relay, which waits for the rest of it.
bool ConnectionRelay::StillHeard(winsock::timeval& Wait) const {
  if (Link == nullptr) return false;
  const auto Silent = Clock::now() - Link->LastHeardClient();
  if (Silent >= IdleTime) return false;
  Wait = WaitOf(std::chrono::duration_cast<std::chrono::microseconds>(IdleTime - Silent) +
                std::chrono::milliseconds(1));
  return true;
}

bool ConnectionRelay::HandleClientDatagram() {
  PeerAddress Sender;
  const int Received = ReceiveFrom(ClientSocket, Sender, "Client Receive Error");
  if (Received == NothingWaits) return false;  // nothing more waits
  if (Received < 0 ||
      !IsPeer(*Sender.Record(), {Buffer.get(), static_cast<size_t>(Received)}, Received, true))
    return true;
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
  if (Length < 0 ||
      !IsPeer(*Sender.Record(), {Buffer.get(), static_cast<size_t>(Length)}, Length, false))
    return true;
  ++PacketsFromServer;
  SendToClient(ClientPeer, Length);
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

// The server's game datagrams pass at the cost of one look at their first byte. A
// control datagram that answers a request passed on, from the server's listen address
// or its accepted port, goes to the client from the listener's port.
bool ConnectionRelay::IsPeer(const TSockAddr& Source, std::span<const char> Head, int Length,
                             bool ClientSide) {
  if (ClientSide) {
    if (ClientPeer.Is(Source)) {
      ClientHeard = true;
      return true;
    }
    if (ClientHeard || !ClientPeer.SameHost(Source)) return IsStranger(Source, true);
    FindClient(Source);
    return true;
  }
  const bool FromServer = ServerAddr.Is(Source);
  if (FromServer && (Head.empty() || static_cast<unsigned char>(Head[0]) != 0x80)) return true;
  if ((FromServer || ControlAddr.Is(Source)) && AwaitsAnswer() &&
      GameDatagram::IsConnectAnswer(Head)) {
    AnswerClient(Head, Length);
    return false;
  }
  return FromServer || IsStranger(Source, false);
}

// A stranger's datagram is neither counted nor forwarded; the first one on each side is
// logged, the rest go without a line, so that no flood of them reaches the log. False.
bool ConnectionRelay::IsStranger(const TSockAddr& Source, bool ClientSide) {
  bool& Logged = ClientSide ? ClientStrangerLogged : ServerStrangerLogged;
  if (!Logged) {
    Logged = true;
    Log("Dropped a datagram from " + PeerAddress(Source).SenderText() +
        (ClientSide ? ": not this connection's client" : ": not this connection's server"));
  }
  return false;
}

// The client's first datagram here came from another port of its host than the listener
// saw: that port is the client's from now on.
void ConnectionRelay::FindClient(const TSockAddr& Source) {
  ClientPeer = PeerAddress(Source);
  ClientHeard = true;
  Log("Client " + ClientAddr.SenderText() + " now at port " +
      std::to_string(ClientPeer.PortNumber()));
}

void ConnectionRelay::TakeAnswers() {
  AnswersUntil.store((Clock::now() + AnswerTime).time_since_epoch().count(),
                     std::memory_order_release);
}

bool ConnectionRelay::PassOnRequest(const char* Request, int Length) {
  TakeAnswers();
  return sendto(ServerSocket, Request, Length, 0, ControlAddr.Record(), PeerAddress::Length()) !=
         SOCKET_ERROR;
}

bool ConnectionRelay::AwaitsAnswer() const {
  return Clock::now().time_since_epoch().count() < AnswersUntil.load(std::memory_order_acquire);
}

// The answer as the listener would give it: counted, logged, an accept rewritten to name
// this relay's client-side port. An accept at another port than the relay's is a new
// connection of the server's for the same client, which the relay carries from now on.
void ConnectionRelay::AnswerClient(std::span<const char> Head, int Length) {
  ++PacketsFromServer;
  if (Length > static_cast<int>(Head.size())) return;  // an answer is a few bytes
  if (Head.data() != Buffer.get()) std::memcpy(Buffer.get(), Head.data(), Head.size());
  const std::span<char> Answer(Buffer.get(), Head.size());
  if (GameDatagram::Code(Answer) == GameDatagram::RejectReply) {
    Log("Connection request rejected");
  } else {
    const int AcceptedPort = GameDatagram::AcceptedPort(Answer);
    if (AcceptedPort < 0) {
      Log("Short Message From Server " + ServerAddr.SenderText());
      return;
    }
    ServerAddr = ControlAddr.WithPort(htons(static_cast<u_short>(AcceptedPort)));
    if (Link != nullptr) Link->MoveServerTo(ServerAddr.Port());
    const int ClientSidePort = Result.ClientSideAddr.PortNumber();
    GameDatagram::WriteAcceptPort(Answer, static_cast<std::uint16_t>(ClientSidePort));
    Log("Connection request accepted. ServerPort : " + std::to_string(AcceptedPort) +
        " LocalPort : " + std::to_string(ClientSidePort));
  }
  if (ListenerSide == nullptr || !SendToClient(ClientAddr, Length, *ListenerSide))
    Log("Server Send Error");
}
