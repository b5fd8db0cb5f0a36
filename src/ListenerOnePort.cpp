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
// connections go on from their relays' sockets where they lie; the rest are the
// listener's, one after another, as if each had been received alone.
void ListenerRelay::TakeClientBatch() {
  const int Taken = recvfrom_batch(ClientSocket, ClientBatch.data(), ClientBatchLength);
  if (Taken == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) Log("Client Receive Error");
    return;
  }
  for (int i = 0; i < Taken; ++i) {
    const WSADATAGRAM& One = ClientBatch[static_cast<size_t>(i)];
    if (One.error != 0) {
      Log("Client Receive Error");
      continue;
    }
    const PeerAddress Source(One.from);
    if (Source.Port() != 0 && CarryForConnection(Source, One.parts[0].buf, One.length)) continue;
    std::memcpy(Buffer.get(), One.parts[0].buf, static_cast<size_t>(One.length));
    HandleFromClient(Source, One.length);
  }
}

// One-port mode: a datagram from a client that a connection relay carries goes on to the
// server from that relay's server-facing socket, at the cost of one look-up: no log line,
// no look-up of the server, no lock. A control datagram (a request again) and a client
// whose relay has ended are the listener's, as anyone else's are.
bool ListenerRelay::CarryForConnection(const PeerAddress& Client, const char* Data, int Length) {
  const auto Found = OnePorts.find(Client.InetKey());
  if (Found == OnePorts.end()) return false;
  OnePortLink& Link = *Found->second;
  if (Link.Ended()) {
    OnePorts.erase(Found);
    return false;
  }
  if (Length > 0 && static_cast<unsigned char>(Data[0]) == 0x80) return false;
  ++PacketsFromClient;
  Link.HeardClient(Clock::now());
  const PeerAddress Server = Link.Server();
  if (sendto(Link.ServerSocket(), Data, Length, 0, Server.Record(),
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

