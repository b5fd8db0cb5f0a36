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
//    one speaks for another; a registration from an end that already has a slot
//    answers again, never a second slot;
//  - a slot is routed to only once its end has shown that it receives what the hub
//    sends it. A new slot (made by a registration, which is answered first, or by a
//    packet from an end without a slot that names itself rightly, which is dropped) is
//    pinged on socket 2 with a random 48-bit value as the ping's source node; DOSBox
//    answers a ping by itself, to its source node, and that answer, from the slot's own
//    address, confirms the slot. A sender that cannot read what goes to the address it
//    claims cannot guess the value. Until then nothing is routed to the slot and what
//    it sends is dropped, but for a ping: "ipxnet ping" at once after connecting takes
//    the hub's ping for an answer and answers none itself for 1.5 s, so the hub
//    answers that ping from its own node and pings again after that time. Otherwise a
//    slot is pinged again (at most once a second) only when it sends something, and
//    the unconfirmed slots of one address get 16 pings at once and then 8 a second at
//    most (a new slot left without one is pinged later); an unconfirmed slot is freed
//    after confirm_window. So an address that never asked gets one 30-byte answer for
//    each registration or ping sent in its name and a few 30-byte pings, and nothing
//    that anyone else sends;
//  - a slot stays only while its end answers those pings: a slot whose end has not
//    answered for a third of the time-out is pinged (which also keeps NAT mappings
//    open), and freed once the whole time-out has passed without an answer; other
//    traffic in its name does not keep it;
//  - one IPv4 address holds at most slots_per_address slots. Where a new slot finds no
//    room (its address at the limit, or the table full), the oldest unconfirmed slot
//    of that address (or of the table) makes room; without one, the registration gets
//    no answer, as from DOSBox's full server;
//  - each slot may send broadcasts_per_second broadcasts a second, and as many at once
//    after a quiet second; beyond that its broadcasts are dropped.
// One thread of its own (an IpxTunnelEnd's, ipx_tunnel_end.h) reads the port and
// looks after the slots; sending (own sockets, answers) happens on the calling thread.
// Owned by whoever started it; Stop() (or destruction) ends the thread and closes the
// port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "ipx_packet.h"
#include "ipx_sockets.h"
#include "ipx_tunnel_end.h"

namespace ipxnet {

struct IpxHubOptions {
  std::uint32_t address = 0;              // where to listen, network byte order; 0: every interface
  std::uint16_t port = 213;               // host byte order; 0: one the system picks
  std::chrono::seconds slot_timeout{60};  // zero: confirmed slots are never freed
  std::size_t max_slots = 256;
  std::size_t slots_per_address = 32;              // slots of one IPv4 address; 0: no limit
  std::uint32_t broadcasts_per_second = 50;        // each slot's; 0: no limit
  std::chrono::milliseconds confirm_window{5000};  // an unconfirmed slot's life
};

class IpxHub : public IpxTunnelEnd, public std::enable_shared_from_this<IpxHub> {
 public:
  struct Counters {
    std::uint64_t received = 0;       // datagrams read from the port
    std::uint64_t forwarded = 0;      // copies sent on to slots
    std::uint64_t delivered = 0;      // packets handed to this node's sockets
    std::uint64_t registrations = 0;  // registrations answered
    std::uint64_t dropped = 0;        // malformed, spoofed, unroutable, unconfirmed,
                                      // over the broadcast limit, or no free slot
    std::uint64_t confirmed = 0;      // slots confirmed: their end answered a ping
    std::size_t slots = 0;            // slots in use now
    std::size_t unconfirmed = 0;      // of those, slots not confirmed yet
  };

  // Listens and starts the thread; null with *error (a Windows Sockets code) when the
  // port cannot be had.
  static std::shared_ptr<IpxHub> Start(const IpxHubOptions& options, int* error);
  ~IpxHub() override;

  std::uint16_t port() const { return port_; }
  ipx::Node node() const { return node_; }
  Counters counters() const;

  int Transmit(std::span<const std::uint8_t> packet) override;

  // Not for use: Start() makes hubs. Public for std::make_shared only.
  struct Token {};
  IpxHub(Token, const IpxHubOptions& options, int fd, std::uint16_t port, ipx::Node node);

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    std::uint32_t address;  // network byte order
    std::uint16_t port;     // network byte order
    ipx::Node secret;       // the source node of the hub's pings to this slot
    bool confirmed;
    bool probed;  // pinged at least once
    Clock::time_point created;
    Clock::time_point last_answer;  // to a ping of the hub's
    Clock::time_point last_probe;
    Clock::time_point probe_at;       // unconfirmed: when to ping again (max: not)
    Clock::time_point broadcast_due;  // the broadcast limit's schedule
  };
  struct AddressShare {
    std::size_t slots = 0;
    Clock::time_point pings_due{};  // the schedule of its unconfirmed slots' pings
  };
  using SlotKey = std::uint64_t;
  using Slots = std::unordered_map<SlotKey, Slot>;
  static SlotKey KeyOf(const ipx::Node& node);

  // The thread's work (TunnelThread::End): what waits on the port, and the slots' upkeep
  // (Maintain) every tick; at the end, the slots go.
  void Receive() override;
  Clock::time_point NextDue() const override { return next_tick_; }
  void Due(Clock::time_point now) override;
  void ReleasedLocked() override;

  bool ReceiveOne(std::span<std::uint8_t> buffer);
  void Handle(std::span<const std::uint8_t> packet, std::uint32_t address, std::uint16_t port);
  void Register(std::uint32_t address, std::uint16_t port);
  // The one way in for an end: its own slot, or a new, unconfirmed one (AddLocked). answer,
  // unless empty, goes to it first (a registration's answer); then an unconfirmed slot is
  // pinged (ProbeUnconfirmedLocked). False, with nothing sent, when there is no room.
  // Called with the mutex held.
  bool AdmitLocked(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> answer,
                   Clock::time_point now);
  // Routes a packet among the slots (all but except for a broadcast); true when it is
  // also for this node. Called with the mutex held.
  bool RouteLocked(std::span<const std::uint8_t> packet, const ipx::Header& header,
                   const ipx::Node* except);
  bool SendLocked(const Slot& slot, std::span<const std::uint8_t> packet);
  // A new, unconfirmed slot, room made for it if need be; slots_.end() when there is
  // none. Called with the mutex held, as are the four after it.
  Slots::iterator AddLocked(std::uint32_t address, std::uint16_t port, Clock::time_point now);
  Slots::iterator EraseLocked(Slots::iterator slot);
  void ProbeLocked(Slot& slot, Clock::time_point now);
  // Pings an unconfirmed slot, unless it had a ping within the last second or its
  // address has had its share of such pings for now.
  void ProbeUnconfirmedLocked(Slot& slot, Clock::time_point now);
  bool MayBroadcastLocked(Slot& slot, Clock::time_point now);
  void Maintain(Clock::time_point now);

  const IpxHubOptions options_;
  const std::uint16_t port_;
  const ipx::Node node_;
  // The broadcast limit: one broadcast for each interval, and up to a second's worth
  // at once (zero interval: no limit).
  const Clock::duration broadcast_interval_;
  const Clock::duration broadcast_tolerance_;
  const Clock::duration tick_;  // how often Maintain() looks after the slots

  // Under the mutex (IpxTunnelEnd's):
  Slots slots_;
  std::unordered_map<std::uint32_t, AddressShare> per_address_;
  Counters counters_;
  // The thread's alone: its buffer and when it next runs Maintain().
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(ipx::kMaxPacketSize + 1);
  Clock::time_point next_tick_;
};

}  // namespace ipxnet
