// A listener relay in one-port mode: what its socket takes for the connections whose
// client side it carries.
#include "ListenerRelay.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Un_Proxy.h"

using namespace winsock;

// The slots of one batch, each as large as the receive buffer. Without memory for them
// the listener takes one datagram at a time.
void ListenerRelay::MakeClientBatch() {
  const auto Slot = static_cast<size_t>(BufferSize);
  BatchSpace.reset(new (std::nothrow) char[ClientBatchLength * Slot]);
  if (BatchSpace == nullptr) return;
  for (size_t i = 0; i < ClientBatchLength; ++i) {
    ClientBatch[i].parts[0] = {static_cast<winsock::u_long>(Slot), BatchSpace.get() + i * Slot};
    ClientBatch[i].parts[1] = {0, nullptr};
  }
}

// What waits on the client-facing socket, in one call: the datagrams of carried
// connections go on from their relays' sockets where they lie, those of one connection
// in a row in one call; the rest are the listener's, one after another, as if each had
// been received alone. (Nothing here lets a link go: the links in hand stay whole.)
void ListenerRelay::TakeClientBatch() {
  const int Taken = recvfrom_batch(ClientSocket, ClientBatch.data(), ClientBatchLength);
  if (Taken == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) Log("Client Receive Error");
    return;
  }
  OnePortLink* Run = nullptr;
  int RunFirst = 0;
  const auto Flush = [&](int End) {
    if (Run != nullptr) SendRun(*Run, RunFirst, End);
    Run = nullptr;
  };
  for (int i = 0; i < Taken; ++i) {
    const WSADATAGRAM& One = ClientBatch[static_cast<size_t>(i)];
    if (One.error != 0) {
      Flush(i);
      Log("Client Receive Error");
      continue;
    }
    const PeerAddress Source(One.from);
    OnePortLink* Link =
        Source.Port() != 0 ? CarrierOf(Source, One.parts[0].buf, One.length) : nullptr;
    if (Link != nullptr) {
      if (Link != Run) {
        Flush(i);
        Run = Link;
        RunFirst = i;
      }
      continue;
    }
    Flush(i);
    std::memcpy(Buffer.get(), One.parts[0].buf, static_cast<size_t>(One.length));
    HandleFromClient(Source, One.length);
  }
  Flush(Taken);
}

// ClientBatch[First..End) on to the server of Link's connection.
void ListenerRelay::SendRun(OnePortLink& Link, int First, int End) {
  PacketsFromClient += End - First;
  Link.HeardClient(Clock::now());
  const PeerAddress Server = Link.Server();
  while (First < End) {
    const int Sent = sendto_batch(Link.ServerSocket(), &ClientBatch[static_cast<size_t>(First)],
                                  End - First, Server.Record(), PeerAddress::Length());
    if (Sent > 0) {
      First += Sent;
      continue;
    }
    Log("Server Send Error");
    ++First;
  }
}

// One-port mode: the link of the connection relay that carries a datagram from Client,
// found at the cost of one look-up: no log line, no look-up of the server, no lock. Null
// for a control datagram (a request again) and for a client without a running relay:
// those are the listener's, as anyone else's are.
OnePortLink* ListenerRelay::CarrierOf(const PeerAddress& Client, const char* Data, int Length) {
  const auto Found = OnePorts.find(Client.InetKey());
  if (Found == OnePorts.end() || Found->second->Ended()) return nullptr;
  if (Length > 0 && static_cast<unsigned char>(Data[0]) == 0x80) return nullptr;
  return Found->second.get();
}

// The same for a datagram received alone, in the receive buffer: true once it has gone on.
bool ListenerRelay::CarryForConnection(const PeerAddress& Client, int Length) {
  OnePortLink* Link = CarrierOf(Client, Buffer.get(), Length);
  if (Link == nullptr) return false;
  ++PacketsFromClient;
  Link->HeardClient(Clock::now());
  const PeerAddress Server = Link->Server();
  if (sendto(Link->ServerSocket(), Buffer.get(), Length, 0, Server.Record(),
             PeerAddress::Length()) == SOCKET_ERROR)
    Log("Server Send Error");
  return true;
}

// The links of relays that have ended, every few seconds: their sockets close with them.
void ListenerRelay::LetEndedConnectionsGo() {
  const Clock::time_point Now = Clock::now();
  if (OnePorts.empty() || Now < NextLetGo) return;
  NextLetGo = Now + std::chrono::milliseconds(RouteIdleMilliseconds);
  std::erase_if(OnePorts, [](const auto& Entry) { return Entry.second->Ended(); });
}
