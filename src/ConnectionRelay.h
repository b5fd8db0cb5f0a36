// A connection relay: one accepted connection's game traffic, both ways. It faces its
// client on a socket of its own (a port or IPX socket number the system chose, which
// the accept reply names to the client) and the server on the socket that the client's
// requests went out from, taken over from the listener with whatever the server has
// already sent there. It hears each side only from its peer: the client it was made
// for, the server at its accepted port. It counts itself in ConnectionCount, lists
// itself in the program's registry while its thread runs, and ends after 15 seconds in
// which neither of its sockets received a datagram, then releases itself.
#pragma once

#include <future>
#include <memory>

#include "LoopbackSource.h"
#include "RelayBacklog.h"
#include "RelayRegistry.h"
#include "UdpThreadU.h"

class ConnectionRelay final : public UdpThread, private RelayBacklog::Relay {
 public:
  // A relay for Client's connection to Server (at its accepted port) over
  // HandedOverSocket, which it takes over at once (HandedOverSocket is then
  // INVALID_SOCKET) and closes, whatever becomes of it; Lease is the loopback address the
  // socket is bound to, if any. Set-up runs on the caller's thread; memory that cannot
  // be had ends it with std::bad_alloc, the sockets closed.
  ConnectionRelay(const PeerAddress& Client, const PeerAddress& Server,
                  winsock::SOCKET& HandedOverSocket, LoopbackSource Lease,
                  std::int32_t ClientFamily, std::shared_ptr<RelayRegistry> Relays);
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

  // The client the relay carries, fixed at set-up: safe to read from any thread while
  // the relay is listed in the registry.
  const PeerAddress& Client() const { return ClientAddr; }

 protected:
  void Execute() override;

 private:
  void TakeOverServerSide(winsock::SOCKET& HandedOverSocket, LoopbackSource Lease);
  void SetUpConnection();
  void CloseSockets() override;

  bool HandleClientDatagram();
  bool HandleServerDatagram();
  // What the relay does for its backlog (RelayBacklog::Relay).
  bool TakeOne(bool FromClient) override;
  bool IsPeer(const winsock::TSockAddr& Source, bool ClientSide) override;
  void Counted(bool FromClient, int Count) override;
  void ReceiveFailed(bool FromClient) override;
  void SendFailed(bool FromClient) override;

  winsock::SOCKET ServerSocket = winsock::INVALID_SOCKET;
  const PeerAddress ServerAddr;
  const PeerAddress ClientAddr;
  winsock::timeval IdleTimeout{};
  // The address the server-facing socket is bound to, when it is one of this machine's
  // loopback addresses of its own.
  LoopbackSource Source;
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
