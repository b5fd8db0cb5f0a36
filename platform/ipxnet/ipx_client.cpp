// Brelvo's end of another server's IPX network (ipx_client.h): registration and its
// answer, and the packets for this node. The socket is read by the client's thread
// only; sends on it happen with the mutex held, and it is closed under it.
#include "ipx_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "winsock_provider.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ipxnet {
namespace {

bool FirstFourZero(const ipx::Node& node) {
  return node[0] == 0 && node[1] == 0 && node[2] == 0 && node[3] == 0;
}

// The socket's own address and port as this host sees them, once connected.
ipx::Node OwnNode(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ipx::NodeOf(local.sin_addr.s_addr, local.sin_port);
}

}  // namespace

std::shared_ptr<IpxClient> IpxClient::Start(const IpxClientOptions& options, int* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    *error = winsock::ErrorFromErrno(errno);
    return nullptr;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.local_port);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = options.server_address;
  server.sin_port = htons(options.server_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    *error = winsock::ErrorFromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  auto client = std::make_shared<IpxClient>(Token{}, options, fd, OwnNode(fd));
  client->next_registration_ = Clock::now();
  if (const int failed = client->Begin(client); failed != 0) {
    *error = failed;
    return nullptr;  // the socket is closed with the client
  }
  return client;
}

IpxClient::IpxClient(Token, const IpxClientOptions& options, int fd, ipx::Node own_guess)
    : IpxTunnelEnd(fd),
      options_(options),
      own_guess_(own_guess),
      local_port_(ntohs(ipx::PortOfNode(own_guess))) {}

// Stopped here, before the members that its thread uses go.
IpxClient::~IpxClient() { Stop(); }

bool IpxClient::WaitRegistered(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return registered_changed_.wait_for(lock, limit, [this] { return node_.has_value(); });
}

std::optional<ipx::Node> IpxClient::node() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return node_;
}

std::uint64_t IpxClient::registrations_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_sent_;
}

void IpxClient::Due(Clock::time_point now) {
  SendRegistration();
  // Asked again soon unless the server answers (Handle then puts it off).
  next_registration_ = now + options_.retry;
}

void IpxClient::SendRegistration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  const ipx::Node source = node_.value_or(own_guess_);
  const auto packet =
      ipx::ControlPacket({{}, {}, ipx::kTunnelSocket}, {{}, source, ipx::kTunnelSocket});
  SendLocked(packet);
  ++registrations_sent_;
}

void IpxClient::Receive() {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      // A refused earlier datagram (nobody on the server's port yet) is reported once.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return;
    }
    if (static_cast<std::size_t>(n) > ipx::kMaxPacketSize)
      continue;  // more than the tunnel carries
    Handle(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
  }
}

// DOSBox's server answers a registration with a header-only packet on socket 2, to
// the end's node, from node 0.0.0.0 and the server's port; no other end's packet
// can look like that, since every node starts with a real IPv4 address.
bool IpxClient::IsRegistrationAnswer(const ipx::Header& header, std::size_t size) const {
  return size == ipx::kHeaderSize && header.destination.socket == ipx::kTunnelSocket &&
         header.source.socket == ipx::kTunnelSocket && FirstFourZero(header.source.node) &&
         !FirstFourZero(header.destination.node) && !ipx::IsBroadcast(header.destination.node);
}

void IpxClient::Handle(std::span<const std::uint8_t> packet) {
  const std::optional<ipx::Header> header = ipx::ParseHeader(packet);
  if (!header) return;
  if (IsRegistrationAnswer(*header, packet.size())) {
    std::optional<ipx::Node> before;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      before = node_;
      node_ = header->destination.node;
    }
    sockets_->SetAddress(header->destination.network, header->destination.node);
    registered_changed_.notify_all();
    next_registration_ = Clock::now() + options_.refresh;
    if (before && *before != header->destination.node) {
      std::fprintf(stderr, "IPX: the server now names this node %s (it was %s)\n",
                   ipx::NodeText(header->destination.node).c_str(), ipx::NodeText(*before).c_str());
    }
    return;
  }
  const std::optional<ipx::Node> own = node();
  if (!own) return;
  // This node hears its own broadcasts at once; a copy from the server is a repeat.
  if (header->source.node == *own) return;
  if (!ipx::IsBroadcast(header->destination.node) && header->destination.node != *own) return;
  std::vector<std::uint8_t> answer;
  sockets_->Deliver(packet, &answer);
  if (!answer.empty()) Transmit(answer);
}

int IpxClient::Transmit(std::span<const std::uint8_t> packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return winsock::WSAENETDOWN;
  return SendLocked(packet);
}

// A refusal reports an earlier datagram that found nobody on the server's port (IPX
// does not tell that); the kernel then has not sent this one, so it goes once more.
int IpxClient::SendLocked(std::span<const std::uint8_t> packet) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n;
    do {
      n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return 0;
    if (errno != ECONNREFUSED) return winsock::ErrorFromErrno(errno);
  }
  return 0;
}

}  // namespace ipxnet
