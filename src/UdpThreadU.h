// The relay unit. A relay (UdpThread) is a thread that owns a socket facing the game
// clients (UDP/IP or IPX), a receive buffer and, on the IPX side, a buffer that puts the
// IPX prefix ahead of what it sends; it forwards between that socket and the game
// server over UDP/IP. It comes in two roles, each a type of its own:
//   - ListenerRelay (ListenerRelay.h) takes new clients on LocalPort, gives each a way of
//     its own to the server, and hands each connection that the server accepts to
//   - ConnectionRelay (ConnectionRelay.h), which carries that one connection both ways
//     and ends after 15 seconds of silence.
// This base holds what both share: the client-facing socket and its set-up, the buffers,
// sending to a client, the receive preamble, the log and the error box, and the end of a
// relay in the counters. Relays release themselves when they end; the program's registry
// (RelayRegistry.h) lists the running connection relays but holds none of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "PeerAddress.h"
#include "vcl.h"
#include "winsock.h"

class RelayRegistry;

// A listener's client-facing socket as its connection relays reach it: a relay answers a
// connection request that its client sent to the listener again from the listener's own
// port, where the client waits for the answer. The listener owns the socket and closes
// it here when it ends; a send after that fails. The lock keeps a send from meeting the
// close (and a handle that the system has handed out anew); it is never taken on a
// relay's game datagrams. On IPX the socket's sequence number is kept here too, for
// every datagram that leaves the socket.
class SharedClientSocket {
 public:
  explicit SharedClientSocket(winsock::SOCKET Socket) : Socket_(Socket), Handle_(Socket) {}
  ~SharedClientSocket() { Close(); }
  SharedClientSocket(const SharedClientSocket&) = delete;
  SharedClientSocket& operator=(const SharedClientSocket&) = delete;

  // Sends Length bytes to To; false when the send failed or the socket is closed.
  bool SendTo(const char* Data, int Length, const PeerAddress& To);
  // The socket itself, for sends without the lock: only for a holder that the socket
  // outlives, because the listener leaves its closing to the last holder (one-port
  // mode, UDP/IP only).
  winsock::SOCKET Handle() const { return Handle_; }
  // The sequence number of the next IPX datagram from the socket.
  std::uint32_t NextIpxSequence() { return IpxSequence_.fetch_add(1, std::memory_order_relaxed); }
  void Close();

 private:
  std::mutex Lock_;
  winsock::SOCKET Socket_;
  const winsock::SOCKET Handle_;
  std::atomic<std::uint32_t> IpxSequence_{0};
};

class UdpThread : public vcl::TThread {
 public:
  // What the creator learns of a new relay: whether its set-up completed (it then runs
  // and releases itself; otherwise it has already been released), and the local address
  // of its client-side socket as set-up recorded it before the relay's thread started.
  struct SetUpResult {
    bool Running = false;
    bool HaveClientSideAddr = false;
    PeerAddress ClientSideAddr{};
  };

  // Makes a listener relay (ListenerRelay): set-up runs on the caller's thread, then the
  // relay's own thread starts. Failures are reported by the relay itself, with an error
  // box or a log line; memory that cannot be had ends set-up with std::bad_alloc, the
  // relay's sockets closed. ClientLocalPort is in network byte order; Family is AF_INET
  // or AF_IPX. The connection relays it makes join Registry while they run.
  static SetUpResult Create(winsock::u_short ClientLocalPort, std::int32_t Family,
                            std::shared_ptr<RelayRegistry> Registry);

  // The network and node number of an IPX address as text, "NNNNNNNN:HHHHHHHHHHHH".
  static std::string IpxAddressText(const winsock::TSockAddr& Address);

  ~UdpThread() override;

 protected:
  using Clock = std::chrono::steady_clock;

  // What ReceiveFrom gives instead of a length.
  static constexpr int NothingWaits = -2;   // a socket that does not block had none
  static constexpr int ReceiveFailed = -1;  // logged already

  explicit UdpThread(std::int32_t ClientFamily);

  // Starts a relay whose set-up completed; releases it otherwise.
  static SetUpResult Launch(std::unique_ptr<UdpThread> Relay);

  // The client-facing socket, bound to ClientLocalPort (network byte order; 0: one the
  // system chooses). False, with the sockets closed, when set-up cannot go on.
  bool SetUpClientSide(winsock::u_short ClientLocalPort);
  // The receive buffer (zero-filled if asked) and, on the IPX side, the prefix buffer.
  void MakeBuffers(bool ZeroFilled);
  // Records the client-side address for the creator (the client-facing socket's, or
  // ClientSide for a relay without one of its own) and marks set-up complete.
  void FinishSetUp(const PeerAddress* ClientSide = nullptr);
  // Undoes a completed set-up: the relay will never run.
  virtual void Discard();
  // Closes every socket the relay holds; safe to call more than once.
  virtual void CloseSockets();

  // Takes one datagram from Socket into the receive buffer: its length, or NothingWaits,
  // or ReceiveFailed after FailureLine has been logged.
  int ReceiveFrom(winsock::SOCKET Socket, PeerAddress& Source, const char* FailureLine);
  // A wait's limit of Time (none below 0).
  static winsock::timeval WaitOf(std::chrono::microseconds Time);
  // Sends the first Length bytes of the receive buffer to Client from the client-facing
  // socket, with the IPX prefix on the IPX side.
  void SendToClient(const PeerAddress& Client, int Length);
  // The same from a listener's socket (the listener's own, or its relays'): false when
  // the send failed, which the caller reports.
  bool SendToClient(const PeerAddress& Client, int Length, SharedClientSocket& Via);
  // After a relay's loop: its sockets closed, a connection relay out of ConnectionCount,
  // and both packet counters at 0 once no connection relay is left.
  void CountEnd(bool WasConnection);

  void Log(const std::string& Text);
  void ShowSocketError(const std::string& Message);

  // The socket towards the clients and the address it is bound to, and the one that
  // datagrams to a client leave from: the same, but for a one-port connection relay,
  // which has none of its own and sends from the listener's.
  winsock::SOCKET ClientSocket = winsock::INVALID_SOCKET;
  winsock::SOCKET ReplySocket = winsock::INVALID_SOCKET;
  PeerAddress ClientBindAddr{};
  winsock::fd_set ReadSet{};
  std::unique_ptr<char[]> Buffer;
  const std::int32_t Family;
  const FamilyTraits& Traits;  // of Family
  bool SetUpComplete = false;
  SetUpResult Result;

 private:
  void AbandonSetUp();
  const char* Prefixed(int& Length, std::uint32_t Sequence);

  std::string LogText;
  // IPX side only: the datagram towards the client with its four-byte prefix, and the
  // sequence number of the next datagram from the client-facing socket.
  std::unique_ptr<char[]> PrefixedBuffer;
  std::uint32_t IpxSequence = 0;
};
