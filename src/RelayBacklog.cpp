// A connection relay's backlog: when to look for one, and how it is taken and passed on.
#include "RelayBacklog.h"

#include <algorithm>
#include <new>

using namespace winsock;

void RelayBacklog::SetUp(Relay& Owner, SOCKET ClientSocket, SOCKET ServerSocket, SOCKET ReplySocket,
                         const PeerAddress& ClientAddr, const PeerAddress& ServerAddr, bool Batches,
                         std::int64_t BufferSize) {
  Owner_ = &Owner;
  ClientSocket_ = ClientSocket;
  ServerSocket_ = ServerSocket;
  ReplySocket_ = ReplySocket;
  ClientAddr_ = &ClientAddr;
  ServerAddr_ = &ServerAddr;
  winsock::u_long On = 1;
  NonBlocking_ =
      (ClientSocket == INVALID_SOCKET || ioctlsocket(ClientSocket, FIONBIO, &On) != SOCKET_ERROR) &&
      ioctlsocket(ServerSocket, FIONBIO, &On) != SOCKET_ERROR;
  if (!Batches) return;
  Space_.reset(
      new (std::nothrow) char[static_cast<size_t>(BatchLength) * static_cast<size_t>(BufferSize)]);
  if (!Space_) return;
  Batching_ = true;
  const auto Head = static_cast<size_t>(std::min<std::int64_t>(BatchHeadBytes, BufferSize));
  const size_t Tail = static_cast<size_t>(BufferSize) - Head;
  char* const Tails = Space_.get() + BatchLength * Head;
  for (size_t i = 0; i < BatchLength; ++i) {
    Batch_[i].parts[0] = {static_cast<winsock::u_long>(Head), Space_.get() + i * Head};
    Batch_[i].parts[1] = {static_cast<winsock::u_long>(Tail),
                          Tail > 0 ? Tails + i * Tail : nullptr};
  }
}

void RelayBacklog::Take(bool ClientReady, bool ServerReady) {
  if (ClientReady) TakeFrom(true, Client_);
  if (ServerReady) TakeFrom(false, Server_);
  Client_.ReadyLastWait = ClientReady;
  Server_.ReadyLastWait = ServerReady;
}

// A socket is looked at for what has piled up behind its datagram while it was found busy
// last time, or when the wait before this one found it ready too; otherwise one datagram
// is taken, as from a relay without a backlog. The datagrams of each side keep their order.
void RelayBacklog::TakeFrom(bool FromClient, Backlog& Side) {
  const bool Probe = Side.Busy || Side.ReadyLastWait;
  if (Batching_ && Probe) {
    // Busy until QuietBatches batches in a row found one datagram or none, so that a
    // steady flow does not drop back to single receives at its first lull.
    if (TakeBatch(FromClient) > 1) {
      Side.Busy = true;
      Side.Quiet = 0;
    } else if (Side.Busy && ++Side.Quiet >= QuietBatches) {
      Side.Busy = false;
      Side.Quiet = 0;
    }
    return;
  }
  if (!Owner_->TakeOne(FromClient) || !NonBlocking_ || !Probe) return;
  int Taken = 1;
  while (Taken < DrainLimit && Owner_->TakeOne(FromClient)) ++Taken;
  Side.Busy = Taken > 1;
}

// Takes what waits on one side and passes it on, with what goes on the wire, in the
// counters and in the log exactly as one datagram at a time would have it: every datagram
// from the peer counted, failures reported in their place, strangers' datagrams left out.
// Returns how many datagrams it took.
int RelayBacklog::TakeBatch(bool FromClient) {
  const int Taken =
      recvfrom_batch(FromClient ? ClientSocket_ : ServerSocket_, Batch_.data(), BatchLength);
  if (Taken == SOCKET_ERROR) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) Owner_->ReceiveFailed(FromClient);
    return 0;
  }
  int First = 0;
  for (int i = 0; i < Taken; ++i) {
    const bool Failed = Batch_[i].error != 0;
    const WSADATAGRAM& One = Batch_[i];
    const std::span<const char> Head(
        One.parts[0].buf,
        std::min(static_cast<size_t>(std::max(One.length, 0)), size_t{One.parts[0].len}));
    if (!Failed && Owner_->IsPeer(One.from, Head, One.length, FromClient)) continue;
    if (i > First) Owner_->Counted(FromClient, i - First);
    ForwardBatch(FromClient, First, i);
    if (Failed) Owner_->ReceiveFailed(FromClient);
    First = i + 1;
  }
  if (Taken > First) Owner_->Counted(FromClient, Taken - First);
  ForwardBatch(FromClient, First, Taken);
  return Taken;
}

// Sends Batch_[First..End) on: the client's datagrams to the server, the server's to the
// client. A datagram whose send fails is lost, as a failed send of one datagram is.
void RelayBacklog::ForwardBatch(bool FromClient, int First, int End) {
  const SOCKET To = FromClient ? ServerSocket_ : ReplySocket_;
  const PeerAddress* Destination = FromClient ? ServerAddr_ : ClientAddr_;
  while (First < End) {
    const int Sent =
        sendto_batch(To, &Batch_[First], End - First, Destination->Record(), PeerAddress::Length());
    if (Sent > 0) {
      First += Sent;
      continue;
    }
    Owner_->SendFailed(FromClient);
    ++First;
  }
}
