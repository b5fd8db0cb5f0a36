// A tunnel end's thread (ipx_tunnel_thread.h): the wait on the socket and the wake-up (an
// eventfd, written once by Stop), bounded by the end's next due time.
#include "ipx_tunnel_thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "winsock_provider.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ipxnet {

// Runs an end's callbacks on one thread, in a poll loop that Stop breaks and joins. Open must
// succeed before Start, since the loop polls the descriptor it makes. The destructor closes that
// descriptor only after the join.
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
      // Nothing reads the counter, so the wake-up stays readable and even a Stop before the first
      // poll ends the loop.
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
    // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the due time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end->NextDue() - Clock::now());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A time already past gives 0; a negative timeout would make poll wait without end.
    const auto wait = std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max());
    const int ready = ::poll(fds, 2, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    // Tested before the socket, so waiting datagrams cannot put off the stop.
    if (fds[1].revents != 0) break;
    if (ready > 0 && fds[0].revents != 0) end->Receive();
  }
}

}  // namespace ipxnet
