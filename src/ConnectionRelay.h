// A connection relay: one accepted connection's game traffic, both ways. It faces its
// client on a socket of its own (a port or IPX socket number the system chose, which
// the accept reply names to the client; in one-port mode the listener's socket, see
// OnePortLink) and the server on the socket that the client's requests went out from,
// taken over from the listener with whatever the server has already sent there. It
// hears each side only from its peer: the client it was made for, the server at its
// accepted port. It counts itself in ConnectionCount, lists itself in the program's
// registry while its thread runs, and ends after 15 seconds in which neither side was
// heard, then releases itself.
//
// A client that asks to connect again from the same address and port (a retry, or a
// rejoin after a crash) reaches the server through the relay's server-facing socket, as
// the server saw it the first time: the listener passes the request on here. The answer
// comes back to this socket from the server's listen address (or, for a server that
// serves everything on one port, from its accepted port as a control datagram). The relay
// sends it to the client from the listener's port, where the client waits for it: an
// accept with the relay's own client-side port written in (when it names a new port, the
// relay carries the new connection from then on), a reject as it came.
//
// A player behind a NAT that gives each flow a port of its own reaches the relay's port
// from another port than the listener saw. Until the relay has heard its client, the
// first datagram on its client-facing socket from the client's host (any port; on IPX
// its network and node) makes that port the client's; from then on only that one is
// heard.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>

#include "RelayBacklog.h"
#include "RelayRegistry.h"
#include "SourceIdentity.h"
#include "UdpThreadU.h"

// One connection of the one-port mode as its relay and the listener share it. The listener
// takes the client's datagrams on LocalPort and sends them on from the relay's
// server-facing socket; the relay takes the server's and sends them from the listener's
// socket. Neither takes a lock for it: the socket belongs to this link and closes when
// the last of the two lets go of it, the server's port and the time the client was last
// heard are atomics, and the relay marks its end here, after which the listener lets go.
class OnePortLink {
 public:
  using Clock = std::chrono::steady_clock;

  OnePortLink(winsock::SOCKET ServerSocket, const PeerAddress& Server)
      : ServerSocket_(ServerSocket), Server_(Server), Port_(Server.Port()) {}
  ~OnePortLink() { winsock::closesocket(ServerSocket_); }
  OnePortLink(const OnePortLink&) = delete;
  OnePortLink& operator=(const OnePortLink&) = delete;

  winsock::SOCKET ServerSocket() const { return ServerSocket_; }
  // The server at the port that its last accept named.
  PeerAddress Server() const { return Server_.WithPort(Port_.load(std::memory_order_relaxed)); }
  void MoveServerTo(winsock::u_short Port) { Port_.store(Port, std::memory_order_relaxed); }
  void HeardClient(Clock::time_point At) {
    ClientHeard_.store(At.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point LastHeardClient() const {
    return Clock::time_point(Clock::duration(ClientHeard_.load(std::memory_order_relaxed)));
  }
  void End() { Ended_.store(true, std::memory_order_release); }
  bool Ended() const { return Ended_.load(std::memory_order_acquire); }

 private:
  const winsock::SOCKET ServerSocket_;
  const PeerAddress Server_;
  std::atomic<winsock::u_short> Port_;
  std::atomic<Clock::rep> ClientHeard_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> Ended_{false};
};

class ConnectionRelay final : public UdpThread, private RelayBacklog::Relay {
 public:
  // Who a relay carries, and what it takes over from the listener.
  struct Peers {
    PeerAddress Client;
    PeerAddress Server;       // at its accepted port
    PeerAddress Control;      // the server's listen address, where the client's requests go
    SourceIdentity Identity;  // of the server-facing socket's address, if any
    std::shared_ptr<SharedClientSocket> Listener;  // the listener's client-facing socket
    // One-port mode: the listener's own address, whose socket is the connection's
    // client side; empty (no family) otherwise.
    PeerAddress OnePortAt{};
  };

  // How long after a request passed on (or the hand-off) the relay takes the server's
  // answers to it.
  static inline std::chrono::milliseconds AnswerTime{5000};
  // How long both sides may be silent before the relay ends.
  static inline std::chrono::milliseconds IdleTime{15000};

  // A relay for the connection of Who.Client over HandedOverSocket, which it takes over
  // at once (HandedOverSocket is then INVALID_SOCKET) and closes, whatever becomes of it.
  // Set-up runs on the caller's thread; memory that cannot be had ends it with
  // std::bad_alloc, the sockets closed.
  ConnectionRelay(Peers Who, winsock::SOCKET& HandedOverSocket, std::int32_t ClientFamily,
                  std::shared_ptr<RelayRegistry> Relays);
  ~ConnectionRelay() override;

  // Whether set-up completed with the client-side address known: only then may the
  // accept reply name this relay's port.
  bool ReadyToLaunch() const { return SetUpComplete && Result.HaveClientSideAddr; }
  // The local address of the client-facing socket, as set-up found it.
  const PeerAddress& ClientSideAddr() const { return Result.ClientSideAddr; }
  // The signal the relay's thread waits for before it relays anything.
  void WaitFor(std::future<void> Go) { StartSignal = std::move(Go); }
  // Lists the relay in the registry and starts it; it releases itself from then on (or
  // at once, on failure).
  static SetUpResult Launch(std::unique_ptr<ConnectionRelay> Relay);
  // Undoes a completed set-up of a relay that will not be launched.
  void Discard() override;

  // The client the relay carries, as the listener saw it, fixed at set-up: safe to read
  // from any thread while the relay is listed in the registry.
  const PeerAddress& Client() const { return ClientAddr; }
  // The server's listen address that the relay's client asked to connect at, fixed at
  // set-up like Client().
  const PeerAddress& ControlAddress() const { return ControlAddr; }
  // Sends a request of the client's to ControlAddress() from the relay's server-facing
  // socket, and takes the answers that come within AnswerTime. Called by the
  // listener while the relay is listed (RelayRegistry::Find), from its own thread. False
  // when the send failed.
  bool PassOnRequest(const char* Request, int Length);
  // One-port mode: what the relay shares with the listener (null otherwise); the listener
  // takes it before the relay is launched.
  const std::shared_ptr<OnePortLink>& OnePort() const { return Link; }

 protected:
  void Execute() override;

 private:
  void TakeOverServerSide(winsock::SOCKET& HandedOverSocket);
  void SetUpConnection();
  bool StillHeard(winsock::timeval& Wait) const;
  void CloseSockets() override;

  bool HandleClientDatagram();
  bool HandleServerDatagram();
  // What the relay does for its backlog (RelayBacklog::Relay).
  bool TakeOne(bool FromClient) override;
  bool IsPeer(const winsock::TSockAddr& Source, std::span<const char> Head, int Length,
              bool ClientSide) override;
  bool IsStranger(const winsock::TSockAddr& Source, bool ClientSide);
  void FindClient(const winsock::TSockAddr& Source);
  // Answers to a request are taken for AnswerTime from now.
  void TakeAnswers();
  bool AwaitsAnswer() const;
  void AnswerClient(std::span<const char> Head, int Length);
  void Counted(bool FromClient, int Count) override;
  void ReceiveFailed(bool FromClient) override;
  void SendFailed(bool FromClient) override;

  winsock::SOCKET ServerSocket = winsock::INVALID_SOCKET;
  // The server at its accepted port: it changes only on the relay's thread, when an
  // answer to a request passed on accepts at another port.
  PeerAddress ServerAddr;
  const PeerAddress ControlAddr;
  const PeerAddress ClientAddr;
  // Where the client is heard and the server's datagrams go: ClientAddr until the first
  // datagram from the client's host names its port. The relay's thread alone uses it.
  PeerAddress ClientPeer;
  bool ClientHeard = false;
  winsock::timeval IdleTimeout{};
  // The address the server-facing socket is bound to, when it is the client's identity.
  SourceIdentity Identity;
  std::shared_ptr<SharedClientSocket> ListenerSide;
  const PeerAddress OnePortAt;
  std::shared_ptr<OnePortLink> Link;
  // Until when (the clock's count) answers to a request passed on are taken; set by the
  // listener's thread, read by the relay's on a control datagram of the server's.
  std::atomic<Clock::rep> AnswersUntil{0};
  // Whether a stranger's datagram has been logged on either side (only the first is).
  bool ClientStrangerLogged = false;
  bool ServerStrangerLogged = false;
  // What piles up on a socket is taken in one pass.
  RelayBacklog Backlog;
  // The relay's thread waits for this before it relays anything.
  std::future<void> StartSignal;
  // The program's list of running relays, and this relay's place in it.
  std::shared_ptr<RelayRegistry> Registry;
  RelayRegistry::Entry Listing{*this};
};
