// A tunnel end's life (ipx_tunnel_end.h): its thread's wait on the socket and on the
// wake-up (an eventfd, written once by Stop), bounded by the end's next due time; and the
// start and the end of an end.
#include "ipx_tunnel_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "winsock_provider.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ipxnet {

TunnelThread::~TunnelThread() {
  Stop([] {});
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

int TunnelThread::Open() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_fd_ < 0 ? winsock::ErrorFromErrno(errno) : 0;
}

void TunnelThread::Start(int fd, End* end) {
  thread_ = std::thread([this, fd, end] { Run(fd, end); });
}

void TunnelThread::Stop(const std::function<void()>& after) {
  std::call_once(stopped_, [this, &after] {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    after();
  });
}

void TunnelThread::Run(int fd, End* end) {
  for (;;) {
    if (Clock::now() >= end->NextDue()) end->Due(Clock::now());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end->NextDue() - Clock::now());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const auto wait = std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max());
    const int ready = ::poll(fds, 2, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (ready > 0 && fds[0].revents != 0) end->Receive();
  }
}

IpxTunnelEnd::~IpxTunnelEnd() { Stop(); }

int IpxTunnelEnd::Begin(const std::shared_ptr<IpxLink>& self) {
  if (const int error = thread_.Open(); error != 0) return error;
  sockets_->Attach(self);
  thread_.Start(fd_, this);
  return 0;
}

void IpxTunnelEnd::Stop() {
  thread_.Stop([this] {
    sockets_->Detach();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ReleasedLocked();
  });
}

}  // namespace ipxnet
