// Brelvo as one end of somebody else's IPX network: a client of an IPXNET tunnel
// server (DOSBox's "ipxnet startserver", or another Brelvo hosting one). One UDP
// socket, connected to the server, carries every packet of this node both ways; the
// server names the node (this socket's address and port as it sees them) in its
// answer to the registration. The registration is sent at start and repeated every
// second until answered; after each answer the next one follows 5 seconds later (by
// default), so that a server that restarted meanwhile, or one that frees silent slots,
// knows this node again within that time, and one that is down when it is asked hears
// from this node every second until it is back. Each registration names this node (or,
// before the first answer, the socket's own address and port) as its source, which
// DOSBox's server takes as "the same end again": it never gives this node a second
// slot. A later answer may name another node (a server that restarted behind a NAT
// router sees another address): the IPX sockets take that one from then on.
//
// Only the server's datagrams are read (the socket is connected to it). One thread of
// its own (an IpxTunnelEnd's, ipx_tunnel_end.h) reads them and sends the
// registrations; Stop() (or destruction) ends it and closes the socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ipx_packet.h"
#include "ipx_sockets.h"
#include "ipx_tunnel_end.h"

namespace ipxnet {

struct IpxClientOptions {
  std::uint32_t server_address = 0;         // network byte order
  std::uint16_t server_port = 213;          // host byte order
  std::uint16_t local_port = 0;             // host byte order; 0: one the system picks
  std::chrono::milliseconds retry{1000};    // from a registration to the next while unanswered
  std::chrono::milliseconds refresh{5000};  // from an answer to the next registration
};

class IpxClient : public IpxTunnelEnd, public std::enable_shared_from_this<IpxClient> {
 public:
  // Opens the socket, starts the thread and sends the first registration; null with
  // *error (a Windows Sockets code) when the socket cannot be had.
  static std::shared_ptr<IpxClient> Start(const IpxClientOptions& options, int* error);
  ~IpxClient() override;

  // Waits until the server has answered a registration, at most for limit.
  bool WaitRegistered(std::chrono::milliseconds limit);
  std::optional<ipx::Node> node() const;
  std::uint16_t local_port() const { return local_port_; }
  std::uint64_t registrations_sent() const;

  int Transmit(std::span<const std::uint8_t> packet) override;

  // Not for use: Start() makes clients. Public for std::make_shared only.
  struct Token {};
  IpxClient(Token, const IpxClientOptions& options, int fd, ipx::Node own_guess);

 private:
  using Clock = std::chrono::steady_clock;

  // The thread's work (TunnelThread::End): what the server sent, and the registration
  // when it is due.
  void Receive() override;
  Clock::time_point NextDue() const override { return next_registration_; }
  void Due(Clock::time_point now) override;

  void SendRegistration();
  int SendLocked(std::span<const std::uint8_t> packet);
  void Handle(std::span<const std::uint8_t> packet);
  bool IsRegistrationAnswer(const ipx::Header& header, std::size_t size) const;

  const IpxClientOptions options_;
  const ipx::Node own_guess_;  // this socket's address and port, as this host sees them
  const std::uint16_t local_port_;

  // Under the mutex (IpxTunnelEnd's):
  std::condition_variable registered_changed_;
  std::optional<ipx::Node> node_;
  std::uint64_t registrations_sent_ = 0;
  // The thread's alone: its buffer and when the next registration goes out (at once at
  // the start).
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(ipx::kMaxPacketSize + 1);
  Clock::time_point next_registration_{};
};

}  // namespace ipxnet
