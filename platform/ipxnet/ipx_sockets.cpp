// The IPX sockets of this node (ipx_sockets.h): socket numbers, queues of received
// datagrams behind eventfds, and the packets that sending builds. The provider's
// mutex is never held while the link is called, and the link never holds a lock of
// its own while it calls Deliver(), so the two never wait for each other. Deliver()
// never calls the link (an answer goes back to the caller), so the link's own thread
// never holds a reference to it.
#include "ipx_sockets.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "winsock_provider.h"
// Before the system headers below, which take over some of the Windows names as macros.
#include "winsock_values.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace ipxnet {
namespace {

// Adds one to the eventfd's count, which makes the descriptor readable. The count must be written
// as eight bytes, and a write interrupted by a signal is repeated so that the wake-up is not lost.
void Signal(int fd) {
  const std::uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

// One read sets the whole count back to zero, however often it was signalled. If it is zero
// already, the non-blocking descriptor fails with EAGAIN and the loop ends.
void Drain(int fd) {
  std::uint64_t count;
  ssize_t got;
  do {
    got = ::read(fd, &count, sizeof count);
  } while (got < 0 && errno == EINTR);
}

std::uint16_t SocketOfRecord(const winsock::sockaddr_ipx& record) {
  // sa_socket holds the number in network order whatever the host's order is, so it is taken by
  // bytes: 40 00 is socket 0x4000.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record.sa_socket);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

ipx::Address AddressOfRecord(const winsock::sockaddr_ipx& record) {
  ipx::Address address;
  std::memcpy(address.network.data(), record.sa_netnum, 4);
  std::memcpy(address.node.data(), record.sa_nodenum, 6);
  address.socket = SocketOfRecord(record);
  return address;
}

winsock::sockaddr_ipx RecordOfAddress(const ipx::Address& address) {
  winsock::sockaddr_ipx record{};
  record.sa_family = winsock::kWsAfIpx;
  std::memcpy(record.sa_netnum, address.network.data(), 4);
  std::memcpy(record.sa_nodenum, address.node.data(), 6);
  auto* p = reinterpret_cast<std::uint8_t*>(&record.sa_socket);
  p[0] = static_cast<std::uint8_t>(address.socket >> 8);
  p[1] = static_cast<std::uint8_t>(address.socket & 0xff);
  return record;
}

bool IsZero(const ipx::Node& node) {
  for (std::uint8_t b : node) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

IpxSockets::IpxSockets() = default;

IpxSockets::~IpxSockets() {
  for (auto& [fd, socket] : sockets_) ::close(fd);
}

void IpxSockets::Attach(std::weak_ptr<IpxLink> link) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = std::move(link);
}

// Sockets stay open and keep their queues; Open and SendTo answer WSAENETDOWN from here on, until
// another Attach.
void IpxSockets::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.reset();
}

void IpxSockets::SetAddress(const ipx::Network& network, const ipx::Node& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  network_ = network;
  node_ = node;
  has_address_ = true;
}

bool IpxSockets::HasAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_address_;
}

ipx::Node IpxSockets::node() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return node_;
}

std::size_t IpxSockets::open_sockets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_.size();
}

int IpxSockets::Open(int type, int protocol, int* descriptor) {
  if (type != winsock::kWsSockDgram) return winsock::WSAESOCKTNOSUPPORT;
  if (protocol != 0 && protocol != winsock::kWsNsprotoIpx) {
    return winsock::WSAEPROTONOSUPPORT;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A socket needs both an address for this node and a living link; expired() also covers a link
  // that was destroyed without Detach.
  if (!has_address_ || link_.expired()) return winsock::WSAENETDOWN;
  // The eventfd is both the socket's descriptor and its readiness signal; its count starts at 0,
  // so a new socket is not readable. Open creates and Close closes it under the mutex, so a reused
  // descriptor number never meets an old entry in sockets_.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return winsock::ErrorFromErrno(errno);
  sockets_.emplace(fd, Socket{});
  *descriptor = fd;
  return 0;
}

// Expects the mutex held and a socket not yet bound. It sets socket.number and bound_ together,
// which DeliverLocked and Close rely on; on an error neither is changed.
int IpxSockets::BindLocked(int descriptor, Socket& socket, std::uint16_t number) {
  if (number == 0) {
    // The next free dynamic number from where the last one was handed out, so that a
    // number just released is not given again at once.
    constexpr int kCount = ipx::kLastDynamicSocket - ipx::kFirstDynamicSocket + 1;
    // At most one turn through the 16384 dynamic numbers; after 0x7fff the search goes on at
    // 0x4000. The number stays 0 only if each of them is taken.
    for (int i = 0; i < kCount && number == 0; ++i) {
      const std::uint16_t candidate = next_dynamic_;
      next_dynamic_ = candidate == ipx::kLastDynamicSocket
                          ? ipx::kFirstDynamicSocket
                          : static_cast<std::uint16_t>(candidate + 1);
      if (!bound_.contains(candidate)) number = candidate;
    }
    if (number == 0) return winsock::WSAENOBUFS;
  } else if (number == ipx::kTunnelSocket || bound_.contains(number)) {
    return winsock::WSAEADDRINUSE;
  }
  socket.number = number;
  bound_.emplace(number, descriptor);
  return 0;
}

int IpxSockets::Bind(int descriptor, const winsock::sockaddr_ipx& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(descriptor);
  if (it == sockets_.end()) return winsock::WSAENOTSOCK;
  // A number other than 0 marks a bound socket, including one that SendTo bound by itself.
  if (it->second.number != 0) return winsock::WSAEINVAL;
  ipx::Node wanted;
  std::memcpy(wanted.data(), name.sa_nodenum, wanted.size());
  // An all-zero node stands for this node, whatever its address; another value must be this node's
  // own. The network number is not compared.
  if (!IsZero(wanted) && wanted != node_) return winsock::WSAEADDRNOTAVAIL;
  return BindLocked(descriptor, it->second, SocketOfRecord(name));
}

int IpxSockets::SetOption(int descriptor, int level, int optname, const char* optval, int optlen) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(descriptor);
  if (it == sockets_.end()) return winsock::WSAENOTSOCK;
  if (level != winsock::kWsSolSocket || optname != winsock::kWsSoBroadcast) {
    return winsock::WSAENOPROTOOPT;
  }
  if (optlen < 4) return winsock::WSAEFAULT;
  std::int32_t value;
  std::memcpy(&value, optval, sizeof value);
  it->second.broadcast = value != 0;
  return 0;
}

int IpxSockets::GetName(int descriptor, winsock::sockaddr_ipx* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(descriptor);
  if (it == sockets_.end()) return winsock::WSAENOTSOCK;
  if (it->second.number == 0) return winsock::WSAEINVAL;
  *name = RecordOfAddress({network_, node_, it->second.number});
  return 0;
}

int IpxSockets::ReceiveFrom(int descriptor, char* buf, int len, winsock::sockaddr_ipx* from,
                            int* received) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(descriptor);
  if (it == sockets_.end()) return winsock::WSAENOTSOCK;
  std::deque<Datagram>& queue = it->second.queue;
  if (queue.empty()) {
    // An empty queue must leave the descriptor unreadable, or a wait on it would return at once
    // again and again.
    Drain(descriptor);
    return winsock::WSAEWOULDBLOCK;
  }
  Datagram datagram = std::move(queue.front());
  queue.pop_front();
  // The count does not follow the queue's length, so it is cleared only with the last datagram;
  // while others remain the descriptor stays readable.
  if (queue.empty()) Drain(descriptor);
  if (from) *from = RecordOfAddress(datagram.from);
  const int size = static_cast<int>(datagram.data.size());
  if (size > len) return winsock::WSAEMSGSIZE;
  if (size > 0) std::memcpy(buf, datagram.data.data(), datagram.data.size());
  *received = size;
  return 0;
}

int IpxSockets::SendTo(int descriptor, const char* buf, int len, const winsock::sockaddr_ipx& to,
                       int* sent) {
  const ipx::Address destination = AddressOfRecord(to);
  std::vector<std::uint8_t> packet;
  bool local = false;
  bool remote = false;
  {
    // The packet is built under the lock, from one consistent state of node and number. The lock
    // is given up before Send, which takes the same non-recursive mutex itself.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(descriptor);
    if (it == sockets_.end()) return winsock::WSAENOTSOCK;
    // A negative len becomes a huge size_t and is refused here too. The largest len allowed, 1394,
    // makes a packet of 1424 bytes.
    if (static_cast<std::size_t>(len) > ipx::kMaxDataSize) return winsock::WSAEMSGSIZE;
    if (destination.socket == 0) return winsock::WSAEADDRNOTAVAIL;
    const bool broadcast = ipx::IsBroadcast(destination.node);
    if (broadcast && !it->second.broadcast) return winsock::WSAEACCES;
    if (link_.expired()) return winsock::WSAENETDOWN;
    // An unbound sender gets a dynamic number, so that answers can reach it. This follows the
    // checks above, so a send they refuse leaves the socket unbound.
    if (it->second.number == 0) {
      const int error = BindLocked(descriptor, it->second, 0);
      if (error != 0) return error;
    }
    ipx::Header header;
    header.length = static_cast<std::uint16_t>(ipx::kHeaderSize + static_cast<std::size_t>(len));
    header.type = ipx::kPacketTypePlain;
    header.destination = destination;
    header.source = {network_, node_, it->second.number};
    packet.resize(header.length);
    ipx::WriteHeader(header,
                     std::span<std::uint8_t, ipx::kHeaderSize>(packet.data(), ipx::kHeaderSize));
    if (len > 0) std::memcpy(packet.data() + ipx::kHeaderSize, buf, static_cast<size_t>(len));
    // A broadcast goes both ways: to this node's own sockets, the sender included if it is bound
    // to the destination's number, and out through the link. A packet for this node's own address
    // stays local, and one for another node only goes out.
    local = broadcast || destination.node == node_;
    remote = destination.node != node_;
  }
  int error = 0;
  Send(packet, local, remote, &error);
  if (error != 0) return error;
  *sent = len;
  return 0;
}

// Sets *error only when the link is used, so the caller must start it at 0. Local delivery comes
// first and stands even if the link then fails.
void IpxSockets::Send(std::span<const std::uint8_t> packet, bool local, bool remote, int* error) {
  if (local) {
    const std::optional<ipx::Header> header = ipx::ParseHeader(packet);
    std::vector<std::uint8_t> ignored;
    std::lock_guard<std::mutex> lock(mutex_);
    DeliverLocked(*header, packet.subspan(ipx::kHeaderSize), &ignored);
  }
  if (!remote) return;
  std::shared_ptr<IpxLink> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared_ptr keeps the link alive through Transmit, which runs after the mutex is
    // released.
    link = link_.lock();
  }
  *error = link ? link->Transmit(packet) : winsock::WSAENETDOWN;
}

void IpxSockets::Deliver(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>* answer) {
  answer->clear();
  const std::optional<ipx::Header> header = ipx::ParseHeader(packet);
  if (!header) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!has_address_) return;
  if (!ipx::IsBroadcast(header->destination.node) && header->destination.node != node_) return;
  DeliverLocked(*header, packet.subspan(ipx::kHeaderSize), answer);
}

void IpxSockets::DeliverLocked(const ipx::Header& header, std::span<const std::uint8_t> data,
                               std::vector<std::uint8_t>* answer) {
  if (header.destination.socket == ipx::kTunnelSocket) {
    // A ping from another node is answered to its node on socket 2; nothing on this
    // socket reaches a program.
    if (ipx::IsPingRequest(header) && header.source.node != node_) {
      const auto packet = ipx::ControlPacket({{}, header.source.node, ipx::kTunnelSocket},
                                             {network_, node_, ipx::kTunnelSocket});
      answer->assign(packet.begin(), packet.end());
    }
    return;
  }
  auto bound = bound_.find(header.destination.socket);
  if (bound == bound_.end()) return;  // nobody listens: dropped, as on a network
  // Close removes a socket and its entry in bound_ under one lock, so at() finds the socket.
  Socket& socket = sockets_.at(bound->second);
  // A full queue drops the newcomer and keeps the older datagrams; the sender is not told.
  if (socket.queue.size() >= kQueueLimit) return;
  socket.queue.push_back({header.source, std::vector<char>(data.begin(), data.end())});
  // Only the step from empty to one signals; the descriptor then stays readable until ReceiveFrom
  // empties the queue.
  if (socket.queue.size() == 1) Signal(bound->second);
}

void IpxSockets::Close(int descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sockets_.find(descriptor);
  // An unknown descriptor is left alone: closing it could close a file that belongs to another
  // part of the program.
  if (it == sockets_.end()) return;
  if (it->second.number != 0) bound_.erase(it->second.number);
  sockets_.erase(it);
  ::close(descriptor);
}

}  // namespace ipxnet
