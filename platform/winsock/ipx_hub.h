// The IPX network that Brelvo hosts: an IPXNET tunnel server on one UDP port. Tunnel
// ends (DOSBox players, other Brelvos) register and get a slot; the hub routes every
// packet by its destination node, to one slot or, for a broadcast, to every slot but
// the sender's, and hands what is for its own node (or broadcast) to the IPX sockets of
// this process. A DOSBox player sees what DOSBox's own server would show it; the hub
// differs where that server hurts:
//  - no rate cap: each wake-up reads everything waiting;
//  - a datagram shorter than a header, longer than the tunnel carries, or whose length
//    field is not its size is dropped, never routed;
//  - the source node of a packet must be its real sender (IP address and port), so no
//    one speaks for another; a sender whose slot was freed, and who names itself
//    correctly, gets its slot back without registering again;
//  - a registration from an end that already has a slot answers again, never a second
//    slot;
//  - a slot silent for a third of the time-out is pinged on socket 2 (tunnel ends
//    answer pings; the traffic also keeps NAT mappings open), and freed once the whole
//    time-out has passed without a word.
// One thread of its own reads the port; sending (own sockets, answers) happens on the
// calling thread. Owned by whoever started it; Stop() (or destruction) ends the
// thread and closes the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "ipx_packet.h"
#include "ipx_sockets.h"

namespace winsock {

struct IpxHubOptions {
  std::uint32_t address = 0;  // where to listen, network byte order; 0: every interface
  std::uint16_t port = 213;   // host byte order; 0: one the system picks
  std::chrono::seconds slot_timeout{60};  // zero: slots are never freed
  std::size_t max_slots = 256;
};

class IpxHub : public IpxLink, public std::enable_shared_from_this<IpxHub> {
 public:
  struct Counters {
    std::uint64_t received = 0;       // datagrams read from the port
    std::uint64_t forwarded = 0;      // copies sent on to slots
    std::uint64_t delivered = 0;      // packets handed to this node's sockets
    std::uint64_t registrations = 0;  // registrations answered
    std::uint64_t dropped = 0;        // malformed, spoofed, unroutable, or no free slot
    std::size_t slots = 0;            // slots in use now
  };

  // Listens and starts the thread; null with *error (a Windows Sockets code) when the
  // port cannot be had.
  static std::shared_ptr<IpxHub> Start(const IpxHubOptions& options, int* error);
  ~IpxHub() override;

  void Stop();
  std::uint16_t port() const { return port_; }
  ipx::Node node() const { return node_; }
  const std::shared_ptr<IpxSockets>& sockets() const { return sockets_; }
  Counters counters() const;

  int Transmit(std::span<const std::uint8_t> packet) override;

  // Not for use: Start() makes hubs. Public for std::make_shared only.
  struct Token {};
  IpxHub(Token, const IpxHubOptions& options, int fd, int stop_fd, std::uint16_t port,
         ipx::Node node);

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::uint32_t address;  // network byte order
    std::uint16_t port;     // network byte order
    Clock::time_point last_heard;
    Clock::time_point last_probe;
  };
  using SlotKey = std::uint64_t;
  static SlotKey KeyOf(const ipx::Node& node);

  void Run();
  bool ReceiveOne(std::span<std::uint8_t> buffer);
  void Handle(std::span<const std::uint8_t> packet, std::uint32_t address, std::uint16_t port);
  void Register(std::uint32_t address, std::uint16_t port);
  // Routes a packet among the slots (all but except for a broadcast); true when it is
  // also for this node. Called with the mutex held.
  bool RouteLocked(std::span<const std::uint8_t> packet, const ipx::Header& header,
                   const ipx::Node* except);
  bool SendLocked(const Slot& slot, std::span<const std::uint8_t> packet);
  void Maintain(Clock::time_point now);

  const IpxHubOptions options_;
  const std::uint16_t port_;
  const ipx::Node node_;
  const int stop_fd_;
  std::shared_ptr<IpxSockets> sockets_ = std::make_shared<IpxSockets>();

  mutable std::mutex mutex_;
  int fd_;  // -1 once stopped
  std::unordered_map<SlotKey, Slot> slots_;
  Counters counters_;
  std::thread thread_;
  std::once_flag stopped_;
};

}  // namespace winsock
