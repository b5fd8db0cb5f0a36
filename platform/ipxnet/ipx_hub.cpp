// The hosted IPX network (ipx_hub.h): the slot table, routing, registration answers,
// the pings that confirm slots and keep them, and the limits. The port is read by the
// hub's thread only; every send on it, from that thread or from a caller's, happens
// with the mutex held, and the port is closed under it (IpxTunnelEnd), so no send ever
// meets a closed or reused descriptor. The mutex is released before packets are handed
// to this node's sockets.
#include "ipx_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "winsock_provider.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipxnet {
namespace {

using namespace std::chrono_literals;

// Slots are looked after six times per time-out, so that a silent slot is pinged at
// least twice before it is freed, and four times per confirmation window (but at least
// once a second and at most ten times).
std::chrono::milliseconds TickOf(std::chrono::seconds timeout, std::chrono::milliseconds window) {
  auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(window) / 4;
  if (timeout > std::chrono::seconds::zero()) {
    tick = std::min(tick, std::chrono::duration_cast<std::chrono::milliseconds>(timeout) / 6);
  }
  return std::clamp<std::chrono::milliseconds>(tick, 100ms, 1s);
}

constexpr int kReadsPerWakeUp = 512;   // then the stop signal is looked at again
constexpr int kBufferBytes = 4 << 20;  // asked of the kernel for each direction
// An unconfirmed end that sends something is pinged again, but not more often.
constexpr auto kProbeAgainAfter = 1s;
// The unconfirmed slots of one address are pinged 16 at once at most, and then 8 a
// second: so many registrations in an address's name, so many answers for it, but not
// twice as many datagrams.
constexpr auto kUnconfirmedPingInterval = 125ms;
constexpr int kUnconfirmedPingBurst = 16;
// "ipxnet ping" takes everything that comes for 1.5 s as answers to its ping, and
// DOSBox then answers no ping itself.
constexpr auto kPingWindow = 1600ms;

// A rate limit as a schedule: each event moves the due time on by one interval, and one
// is let through while that time lies at most tolerance ahead (zero interval: always).
bool WithinSchedule(std::chrono::steady_clock::time_point* due,
                    std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration interval,
                    std::chrono::steady_clock::duration tolerance) {
  if (interval == std::chrono::steady_clock::duration::zero()) return true;
  if (*due < now) *due = now;
  if (*due - now > tolerance) return false;
  *due += interval;
  return true;
}

// The value a slot's pings carry as source node, for its end to answer to. It comes
// from the system's random source, so that no one learns the next from those seen. It
// never starts with four bytes of zeros or of ones: the answer would then read as a
// registration or a broadcast.
ipx::Node Secret(const ipx::Node& own) {
  for (;;) {
    ipx::Node node;
    if (::getrandom(node.data(), node.size(), 0) != static_cast<ssize_t>(node.size())) {
      std::random_device device;
      for (auto& b : node) b = static_cast<std::uint8_t>(device());
    }
    const auto first = ipx::AddressOfNode(node);
    if (first != 0 && first != 0xffffffffu && node != own) return node;
  }
}

// The address of this host that the hub's own node carries when it listens on every
// interface: the first IPv4 address that the resolver gives for the host's name, else
// the loopback address. It only has to be unique among the network's nodes, and no other
// end can have this address with the hub's port.
std::uint32_t HostAddress() {
  char name[256] = {};
  std::uint32_t address = htonl(INADDR_LOOPBACK);
  if (::gethostname(name, sizeof name - 1) != 0) return address;
  std::vector<winsock::u_long> addresses;
  if (winsock::ResolveHostName(name, &addresses) == 0) address = addresses.front();
  return address;
}

int OpenPort(const IpxHubOptions& options, std::uint16_t* port, int* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    *error = winsock::ErrorFromErrno(errno);
    return -1;
  }
  // Beyond the system's limit where this process may (as root), else up to it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBufferBytes, sizeof kBufferBytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof kBufferBytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kBufferBytes, sizeof kBufferBytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof kBufferBytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = options.address;
  address.sin_port = htons(options.port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = winsock::ErrorFromErrno(errno);
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::shared_ptr<IpxHub> IpxHub::Start(const IpxHubOptions& options, int* error) {
  std::uint16_t port = 0;
  const int fd = OpenPort(options, &port, error);
  if (fd < 0) return nullptr;
  const std::uint32_t own = options.address != 0 ? options.address : HostAddress();
  auto hub = std::make_shared<IpxHub>(Token{}, options, fd, port, ipx::NodeOf(own, htons(port)));
  // Every node of the tunnel is on network 0: that is what the server's answer to a
  // registration tells each DOSBox player, and what it then uses as its own.
  hub->sockets_->SetAddress(ipx::Network{}, hub->node_);
  hub->next_tick_ = Clock::now() + hub->tick_;
  if (const int failed = hub->Begin(hub); failed != 0) {
    *error = failed;
    return nullptr;  // the port is closed with the hub
  }
  return hub;
}

IpxHub::IpxHub(Token, const IpxHubOptions& options, int fd, std::uint16_t port, ipx::Node node)
    : IpxTunnelEnd(fd),
      options_(options),
      port_(port),
      node_(node),
      broadcast_interval_(options.broadcasts_per_second == 0
                              ? Clock::duration::zero()
                              : std::chrono::duration_cast<Clock::duration>(1s) /
                                    options.broadcasts_per_second),
      broadcast_tolerance_(options.broadcasts_per_second == 0
                               ? Clock::duration::zero()
                               : broadcast_interval_ * (options.broadcasts_per_second - 1)),
      tick_(TickOf(options.slot_timeout, options.confirm_window)) {}

// Stopped here, before the members that its thread uses go.
IpxHub::~IpxHub() { Stop(); }

void IpxHub::ReleasedLocked() {
  slots_.clear();
  per_address_.clear();
}

IpxHub::Counters IpxHub::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counters counters = counters_;
  counters.slots = slots_.size();
  counters.unconfirmed = static_cast<std::size_t>(std::count_if(
      slots_.begin(), slots_.end(), [](const auto& entry) { return !entry.second.confirmed; }));
  return counters;
}

IpxHub::SlotKey IpxHub::KeyOf(const ipx::Node& node) {
  SlotKey key = 0;
  for (std::uint8_t b : node) key = key << 8 | b;
  return key;
}

// ---------------------------------------------------------------------------
// The thread

void IpxHub::Receive() {
  for (int i = 0; i < kReadsPerWakeUp && ReceiveOne(buffer_); ++i) {
  }
}

void IpxHub::Due(Clock::time_point now) {
  Maintain(now);
  next_tick_ = now + tick_;
}

// One datagram from the port; false when none waits. The buffer has room for one byte
// more than the tunnel carries, and MSG_TRUNC tells the real size of a longer one.
bool IpxHub::ReceiveOne(std::span<std::uint8_t> buffer) {
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &from_length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const std::size_t size = static_cast<std::size_t>(n);
  if (size > ipx::kMaxPacketSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.received;
    ++counters_.dropped;
    return true;
  }
  Handle(buffer.first(size), from.sin_addr.s_addr, from.sin_port);
  return true;
}

void IpxHub::Handle(std::span<const std::uint8_t> packet, std::uint32_t address,
                    std::uint16_t port) {
  const std::optional<ipx::Header> header = ipx::ParseHeader(packet);
  if (header && ipx::IsRegistration(*header)) return Register(address, port);
  const ipx::Node sender = ipx::NodeOf(address, port);
  bool local = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.received;
    if (!header || header->source.node != sender) {
      ++counters_.dropped;
      return;
    }
    auto found = slots_.find(KeyOf(sender));
    if (found == slots_.end()) {
      // It names itself rightly, so it may have a slot again, once it answers.
      ++counters_.dropped;
      AdmitLocked(address, port, {}, Clock::now());
      return;
    }
    Slot& slot = found->second;
    if (header->destination.socket == ipx::kTunnelSocket &&
        header->destination.node == slot.secret) {
      // The answer to a ping of the hub's: this end hears what is sent to it.
      if (!slot.confirmed) ++counters_.confirmed;
      slot.confirmed = true;
      slot.last_answer = Clock::now();
      return;
    }
    if (!slot.confirmed) {
      ++counters_.dropped;
      const auto now = Clock::now();
      if (!ipx::IsPingRequest(*header)) {
        ProbeUnconfirmedLocked(slot, now);
        return;
      }
      // "ipxnet ping" at once after connecting may have taken the hub's ping for an
      // answer: this node answers it, as it would have, and the hub pings again once
      // the ping's time is over.
      const auto answer = ipx::ControlPacket({{}, header->source.node, ipx::kTunnelSocket},
                                             {{}, node_, ipx::kTunnelSocket});
      SendLocked(slot, answer);
      slot.probe_at = now + kPingWindow;
      return;
    }
    if (ipx::IsBroadcast(header->destination.node) && !MayBroadcastLocked(slot, Clock::now())) {
      ++counters_.dropped;
      return;
    }
    local = RouteLocked(packet, *header, &sender);
    if (local) ++counters_.delivered;
  }
  if (!local) return;
  std::vector<std::uint8_t> answer;
  sockets_->Deliver(packet, &answer);
  if (!answer.empty()) Transmit(answer);
}

void IpxHub::Register(std::uint32_t address, std::uint16_t port) {
  // As DOSBox's server answers: to the end's own node, from network 1, node 0.0.0.0
  // with the server's port. The end takes its node and network (0) from it.
  const ipx::Network one = {0, 0, 0, 1};
  const auto reply = ipx::ControlPacket({{}, ipx::NodeOf(address, port), ipx::kTunnelSocket},
                                        {one, ipx::NodeOf(0, htons(port_)), ipx::kTunnelSocket});
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.received;
  if (!AdmitLocked(address, port, reply, Clock::now())) {
    ++counters_.dropped;  // no answer, as when DOSBox's server is full
    return;
  }
  ++counters_.registrations;
}

bool IpxHub::AdmitLocked(std::uint32_t address, std::uint16_t port,
                         std::span<const std::uint8_t> answer, Clock::time_point now) {
  auto slot = slots_.find(KeyOf(ipx::NodeOf(address, port)));
  if (slot == slots_.end()) slot = AddLocked(address, port, now);
  if (slot == slots_.end()) return false;
  if (!answer.empty()) SendLocked(slot->second, answer);
  // The ping after the answer: DOSBox takes the first datagram that comes as the answer.
  if (!slot->second.confirmed) ProbeUnconfirmedLocked(slot->second, now);
  return true;
}

IpxHub::Slots::iterator IpxHub::AddLocked(std::uint32_t address, std::uint16_t port,
                                          Clock::time_point now) {
  // The oldest unconfirmed slot, of this address alone or of any.
  auto oldest_unconfirmed = [&](bool this_address) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const Slot& slot = it->second;
      if (slot.confirmed || (this_address && slot.address != address)) continue;
      if (oldest == slots_.end() || slot.created < oldest->second.created) oldest = it;
    }
    return oldest;
  };
  const auto limit = options_.slots_per_address;
  const auto held = per_address_.find(address);
  if (limit != 0 && held != per_address_.end() && held->second.slots >= limit) {
    const auto room = oldest_unconfirmed(true);
    if (room == slots_.end()) return slots_.end();
    // The new slot takes its place in the address's share, which keeps its pings'
    // schedule.
    slots_.erase(room);
  } else {
    if (slots_.size() >= options_.max_slots) {
      const auto room = oldest_unconfirmed(false);
      if (room == slots_.end()) return slots_.end();
      EraseLocked(room);
    }
    ++per_address_[address].slots;
  }
  const Slot slot{
      address, port, Secret(node_), false, false, now, now, now, Clock::time_point::max(), now};
  return slots_.emplace(KeyOf(ipx::NodeOf(address, port)), slot).first;
}

IpxHub::Slots::iterator IpxHub::EraseLocked(Slots::iterator slot) {
  const auto held = per_address_.find(slot->second.address);
  if (held != per_address_.end() && --held->second.slots == 0) per_address_.erase(held);
  return slots_.erase(slot);
}

// A ping as "ipxnet ping" sends it, but from the slot's secret value as source node.
void IpxHub::ProbeLocked(Slot& slot, Clock::time_point now) {
  const auto probe = ipx::ControlPacket({{}, ipx::kBroadcastNode, ipx::kTunnelSocket},
                                        {{}, slot.secret, ipx::kTunnelSocket});
  SendLocked(slot, probe);
  slot.last_probe = now;
  slot.probe_at = Clock::time_point::max();
  slot.probed = true;
}

void IpxHub::ProbeUnconfirmedLocked(Slot& slot, Clock::time_point now) {
  if (slot.probed && now - slot.last_probe < kProbeAgainAfter) return;
  const auto share = per_address_.find(slot.address);
  if (share == per_address_.end() ||
      !WithinSchedule(&share->second.pings_due, now, kUnconfirmedPingInterval,
                      kUnconfirmedPingInterval * (kUnconfirmedPingBurst - 1))) {
    return;  // a slot never pinged has its ping from Maintain() later
  }
  ProbeLocked(slot, now);
}

bool IpxHub::RouteLocked(std::span<const std::uint8_t> packet, const ipx::Header& header,
                         const ipx::Node* except) {
  const ipx::Node& destination = header.destination.node;
  if (ipx::IsBroadcast(destination)) {
    const SlotKey skip = except ? KeyOf(*except) : ~SlotKey(0);
    for (const auto& [key, slot] : slots_) {
      if (slot.confirmed && key != skip && SendLocked(slot, packet)) ++counters_.forwarded;
    }
    return true;
  }
  if (destination == node_) return true;
  auto slot = slots_.find(KeyOf(destination));
  if (slot == slots_.end() || !slot->second.confirmed) {
    ++counters_.dropped;  // no such node (yet): lost, as on a network
    return false;
  }
  if (SendLocked(slot->second, packet)) ++counters_.forwarded;
  return false;
}

// Never waits: a copy that finds the kernel's buffer full is lost, and the others go on.
bool IpxHub::SendLocked(const Slot& slot, std::span<const std::uint8_t> packet) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = slot.address;
  to.sin_port = slot.port;
  ssize_t n;
  do {
    n = ::sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n >= 0;
}

int IpxHub::Transmit(std::span<const std::uint8_t> packet) {
  const std::optional<ipx::Header> header = ipx::ParseHeader(packet);
  if (!header) return winsock::WSAEINVAL;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return winsock::WSAENETDOWN;
  RouteLocked(packet, *header, nullptr);
  return 0;
}

bool IpxHub::MayBroadcastLocked(Slot& slot, Clock::time_point now) {
  return WithinSchedule(&slot.broadcast_due, now, broadcast_interval_, broadcast_tolerance_);
}

void IpxHub::Maintain(Clock::time_point now) {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(options_.slot_timeout);
  const auto probe_after = timeout / 3;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    Slot& slot = it->second;
    if (!slot.confirmed) {
      if (now - slot.created >= options_.confirm_window) {
        it = EraseLocked(it);
        continue;
      }
      if (!slot.probed || slot.probe_at <= now) ProbeUnconfirmedLocked(slot, now);
      ++it;
      continue;
    }
    if (timeout > Clock::duration::zero()) {
      if (now - slot.last_answer >= timeout) {
        it = EraseLocked(it);
        continue;
      }
      if (now - slot.last_answer >= probe_after && now - slot.last_probe >= probe_after) {
        ProbeLocked(slot, now);
      }
    }
    ++it;
  }
}

}  // namespace ipxnet
