// A connection relay's way with a backlog. Traffic of one datagram at a time is taken one
// datagram at a time, with nothing added: no call that looks for more. What piles up on a
// socket is taken in one pass: on UDP/IP up to BatchLength datagrams in one call and passed
// on in one call, on IPX up to DrainLimit one after another through the relay's own
// handler. A socket is taken to hold a backlog when a wait finds it ready again right
// after one of its datagrams was taken: traffic of one datagram at a time alternates
// between the two sides, and a socket with more waiting stays ready. The relay holds one
// RelayBacklog, sets it up once its sockets and peers are known, and hands it the ready
// sockets of every wait.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "PeerAddress.h"
#include "winsock.h"
#include "winsock_batch.h"

class RelayBacklog {
 public:
  // What the relay does for its backlog. Every call comes from the relay's own thread.
  class Relay {
   public:
    // Takes one datagram from the client side (FromClient) or the server side and passes
    // it on as the relay always does; false when none was waiting.
    virtual bool TakeOne(bool FromClient) = 0;
    // True when the datagram from Source, Length bytes of which Head holds the first
    // (all of them when they fit), is the peer's on that side and passed on as it is;
    // the relay has dealt with one that is left out (a stranger's, or one of its own).
    virtual bool IsPeer(const winsock::TSockAddr& Source, std::span<const char> Head, int Length,
                        bool ClientSide) = 0;
    // Count datagrams from the peer on that side have been taken.
    virtual void Counted(bool FromClient, int Count) = 0;
    // A receive on that side failed.
    virtual void ReceiveFailed(bool FromClient) = 0;
    // A datagram from that side could not be sent on.
    virtual void SendFailed(bool FromClient) = 0;

   protected:
    ~Relay() = default;
  };

  // The slots of a batch: up to BatchLength datagrams at once, each in a slot of the
  // relay's buffer size, split in two: its first BatchHeadBytes in a row of heads (where
  // datagrams of a usual size stay whole), the rest far behind, so that only memory in
  // use becomes resident.
  static constexpr int BatchLength = 16;
  static constexpr int BatchHeadBytes = 2048;
  // Datagrams taken one after another from a busy socket without batches.
  static constexpr int DrainLimit = 16;
  // Batches in a row that found one datagram or none before a socket counts as not busy.
  static constexpr unsigned QuietBatches = 4;

  // Turns both sockets to receiving without waiting and, for UDP/IP (Batches), makes the
  // batch slots of BufferSize bytes each. Without non-blocking sockets the relay takes one
  // datagram at a time; without memory for the slots, it drains one after another. The
  // addresses are the relay's own, read where the relay keeps them. What goes to the
  // client leaves from ReplySocket: ClientSocket, or, for a relay without a client-facing
  // socket of its own (INVALID_SOCKET), the listener's.
  void SetUp(Relay& Owner, winsock::SOCKET ClientSocket, winsock::SOCKET ServerSocket,
             winsock::SOCKET ReplySocket, const PeerAddress& ClientAddr,
             const PeerAddress& ServerAddr, bool Batches, std::int64_t BufferSize);

  // Handles what waits on the sockets that one wait found ready, the client's side first.
  void Take(bool ClientReady, bool ServerReady);

 private:
  // How busy one socket has been found.
  struct Backlog {
    bool Busy = false;
    bool ReadyLastWait = false;
    unsigned Quiet = 0;  // batches in a row that found the socket no longer busy
  };

  void TakeFrom(bool FromClient, Backlog& Side);
  int TakeBatch(bool FromClient);
  void ForwardBatch(bool FromClient, int First, int End);

  Relay* Owner_ = nullptr;
  winsock::SOCKET ClientSocket_ = winsock::INVALID_SOCKET;
  winsock::SOCKET ServerSocket_ = winsock::INVALID_SOCKET;
  winsock::SOCKET ReplySocket_ = winsock::INVALID_SOCKET;
  const PeerAddress* ClientAddr_ = nullptr;
  const PeerAddress* ServerAddr_ = nullptr;
  bool NonBlocking_ = false;
  bool Batching_ = false;
  Backlog Client_;
  Backlog Server_;
  std::unique_ptr<char[]> Space_;
  std::array<winsock::WSADATAGRAM, BatchLength> Batch_{};
};
