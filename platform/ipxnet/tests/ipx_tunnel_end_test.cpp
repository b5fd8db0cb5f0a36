// The thread that both tunnel ends run on, with an end of the test's own on an eventfd:
// it is called back when the descriptor can be read and when its time is due, and it
// ends at once at Stop(), which runs what comes after exactly once.
#include "ipx_tunnel_end.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "wait.h"

namespace {

using namespace std::chrono_literals;
using ipxnet::TunnelThread;
using Clock = TunnelThread::Clock;

// Counts its calls. Its descriptor is readable while a value was written to it and not
// read yet; its time is due every period (or, with a period of an hour, not in the test).
class CountingEnd : public TunnelThread::End {
 public:
  explicit CountingEnd(Clock::duration period) : period_(period), due_(Clock::now() + period) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~CountingEnd() { ::close(fd_); }

  int fd() const { return fd_; }
  void Signal() {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  void Receive() override {
    std::uint64_t value = 0;
    if (::read(fd_, &value, sizeof value) == sizeof value) received += static_cast<int>(value);
  }
  Clock::time_point NextDue() const override { return due_; }
  void Due(Clock::time_point now) override {
    ++dues;
    due_ = now + period_;
  }

  std::atomic<int> received{0};
  std::atomic<int> dues{0};

 private:
  const Clock::duration period_;
  Clock::time_point due_;  // the thread's alone once it runs
  int fd_ = -1;
};

bool WaitFor(const std::function<bool()>& done) {
  return test_support::WaitUntil(done, 3s, [] { std::this_thread::sleep_for(2ms); });
}

TEST(TunnelThread, CallsTheEndBackWhenItsSocketIsReadableAndWhenItsTimeIsDue) {
  CountingEnd end(20ms);
  TunnelThread thread;
  ASSERT_EQ(thread.Open(), 0);
  const auto begin = Clock::now();
  thread.Start(end.fd(), &end);
  end.Signal();
  EXPECT_TRUE(WaitFor([&] { return end.received == 1; }));
  end.Signal();
  end.Signal();
  EXPECT_TRUE(WaitFor([&] { return end.received == 3; }));
  EXPECT_TRUE(WaitFor([&] { return end.dues >= 5; }));
  int afters = 0;
  thread.Stop([&] { ++afters; });
  // Five periods of 20 ms cannot have come in less than 100 ms.
  EXPECT_GE(Clock::now() - begin, 100ms);
  EXPECT_EQ(afters, 1);
  const int dues = end.dues;
  end.Signal();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(end.received, 3);  // the thread has left
  EXPECT_EQ(end.dues, dues);
}

TEST(TunnelThread, StopEndsTheWaitAtOnceAndRunsWhatComesAfterOnce) {
  CountingEnd end(1h);
  TunnelThread thread;
  ASSERT_EQ(thread.Open(), 0);
  thread.Start(end.fd(), &end);
  std::this_thread::sleep_for(20ms);  // waiting now, for an hour
  int afters = 0;
  const auto begin = Clock::now();
  thread.Stop([&] { ++afters; });
  EXPECT_LT(Clock::now() - begin, 1s);
  thread.Stop([&] { ++afters; });
  EXPECT_EQ(afters, 1);
  EXPECT_EQ(end.dues, 0);
}

// An end whose start failed after the thread's wake-up was made, or before: Stop (as the
// end's destructor calls it) still runs what comes after, where the end closes its socket.
TEST(TunnelThread, StopWithoutAStartStillRunsWhatComesAfter) {
  for (const bool opened : {true, false}) {
    TunnelThread thread;
    if (opened) {
      ASSERT_EQ(thread.Open(), 0);
    }
    int afters = 0;
    thread.Stop([&] { ++afters; });
    EXPECT_EQ(afters, 1) << opened;
  }
}

}  // namespace
