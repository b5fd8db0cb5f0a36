// The echo game server of echo_server.h: one thread, one epoll set over the main socket
// and every accepted socket; datagrams are taken and sent back in batches so that the
// server costs as little as it can on the core it shares with the load generator.
#include "echo_server.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <unordered_map>

#include "wire.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr int kSlotBytes = 2048;
constexpr int kSocketBuffer = 4 << 20;
constexpr auto kIdleLimit = std::chrono::seconds(60);  // an accepted socket unused this long closes

// Received datagrams with their senders; the same records are sent back unchanged.
struct Batch {
  mmsghdr messages[kBatch]{};
  iovec vectors[kBatch]{};
  sockaddr_in senders[kBatch]{};
  std::uint8_t data[kBatch][kSlotBytes]{};

  void Reset() {
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = {data[i], kSlotBytes};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
  }

  // Receives what waits on fd, at most kBatch datagrams; returns how many.
  int Receive(int fd) {
    Reset();
    const int count = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (count <= 0) return 0;
    for (int i = 0; i < count; ++i) vectors[i].iov_len = messages[i].msg_len;
    return count;
  }
};

class EchoServer {
 public:
  EchoServer() : main_fd_(OpenUdp(0)), epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) ThrowErrno("epoll_create1");
    SetBuffers(main_fd_, kSocketBuffer);
    Watch(main_fd_);
  }

  std::uint16_t MainPort() const { return LocalPort(main_fd_); }

  void Run(double lifetime_s) {
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(lifetime_s));
    Clock::time_point next_sweep = Clock::now() + kIdleLimit;
    epoll_event events[64];
    while (Clock::now() < end) {
      const int ready = ::epoll_wait(epoll_fd_, events, 64, 1000);
      for (int i = 0; i < ready; ++i) Serve(events[i].data.fd);
      if (Clock::now() >= next_sweep) {
        CloseIdle();
        next_sweep = Clock::now() + kIdleLimit;
      }
    }
  }

 private:
  void Watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) ThrowErrno("epoll_ctl");
  }

  void Serve(int fd) {
    const int count = batch_.Receive(fd);
    if (count == 0) return;
    if (fd == main_fd_) {
      ServeMain(count);
      return;
    }
    last_used_[fd] = Clock::now();
    ::sendmmsg(fd, batch_.messages, static_cast<unsigned>(count), 0);
  }

  // Connect requests get an accepted port; anything else is echoed like data.
  void ServeMain(int count) {
    for (int i = 0; i < count; ++i) {
      const msghdr& header = batch_.messages[i].msg_hdr;
      const std::size_t length = batch_.vectors[i].iov_len;
      const auto* sender = static_cast<const sockaddr*>(header.msg_name);
      if (IsConnectRequest(batch_.data[i], length)) {
        Accept(sender, header.msg_namelen);
      } else {
        ::sendto(main_fd_, batch_.data[i], length, 0, sender, header.msg_namelen);
      }
    }
  }

  void Accept(const sockaddr* client, socklen_t client_length) {
    int fd = -1;
    try {
      fd = OpenUdp(0);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "echo: %s\n", error.what());
      return;
    }
    SetBuffers(fd, kSocketBuffer);
    Watch(fd);
    last_used_[fd] = Clock::now();
    const auto reply = AcceptReply(LocalPort(fd));
    ::sendto(main_fd_, reply.data(), reply.size(), 0, client, client_length);
  }

  void CloseIdle() {
    const Clock::time_point now = Clock::now();
    for (auto it = last_used_.begin(); it != last_used_.end();) {
      if (now - it->second < kIdleLimit) {
        ++it;
        continue;
      }
      ::close(it->first);  // closing also removes it from the epoll set
      it = last_used_.erase(it);
    }
  }

  int main_fd_;
  int epoll_fd_;
  std::unordered_map<int, Clock::time_point> last_used_;
  Batch batch_;
};

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int RunEchoServer(const EchoOptions& options) {
  RaiseDescriptorLimit();
  auto server = std::make_unique<EchoServer>();
  std::printf("port %u\n", server->MainPort());
  std::fflush(stdout);
  server->Run(options.lifetime_s);
  return 0;
}

}  // namespace bench
