// Waits for a readable socket (select, a blocking recvfrom), and their end at the last
// WSACleanup. A wait is a plain poll() in a thread that has let the wake-up signal in
// (it does so at its first wait, whatever mask it inherited); the end of a period
// signals every thread still waiting in it, so no wait carries a descriptor of ours.
#include "winsock_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>

#include "winsock_errors.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace winsock {

namespace {

// ---------------------------------------------------------------------------
// Ending the waits of a period
//
// A thread marks itself as waiting in a period before it looks whether the period still
// runs and polls. The last WSACleanup moves the period on and then sends the wake-up
// signal (a handler that does nothing) to every thread still marked as waiting in the
// ended period, again and again until none is: a poll() in progress returns EINTR, and
// a signal that came just before its thread entered poll() is followed by another one.
// A wait that returns EINTR in a period that has moved on fails with WSAEINTR. The
// waits themselves pay for two stores and a load, and no descriptor.

int WakeSignalNumber() { return SIGRTMIN + 3; }

void IgnoreWakeSignal(int) {}

struct WaitingThread {
  pthread_t thread;
  std::atomic<std::uint64_t> waiting{0};  // the period of its wait in progress; 0: none
  WaitingThread* previous = nullptr;      // the list of waiters, under its mutex
  WaitingThread* next = nullptr;
};

// The threads that have waited, linked through their entries, so that joining the list
// allocates nothing. Never destroyed: detached threads may still end while the process
// exits.
struct Waiters {
  std::mutex mutex;
  WaitingThread* first = nullptr;
};
Waiters& TheWaiters() {
  static Waiters* const waiters = new Waiters;
  return *waiters;
}

// This thread's entry among the waiters, made at its first wait and taken out when the
// thread ends. The thread lets the wake-up signal in, whatever mask it inherited.
class ThisThreadWaits {
 public:
  ThisThreadWaits() {
    static std::once_flag handler;
    std::call_once(handler, [] {
      struct sigaction action {};
      action.sa_handler = IgnoreWakeSignal;
      sigemptyset(&action.sa_mask);
      ::sigaction(WakeSignalNumber(), &action, nullptr);
    });
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignalNumber());
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    entry_.thread = ::pthread_self();
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.mutex);
    entry_.next = waiters.first;
    if (waiters.first != nullptr) waiters.first->previous = &entry_;
    waiters.first = &entry_;
  }
  ~ThisThreadWaits() {
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.mutex);
    if (entry_.previous != nullptr)
      entry_.previous->next = entry_.next;
    else
      waiters.first = entry_.next;
    if (entry_.next != nullptr) entry_.next->previous = entry_.previous;
  }
  ThisThreadWaits(const ThisThreadWaits&) = delete;
  ThisThreadWaits& operator=(const ThisThreadWaits&) = delete;

  std::atomic<std::uint64_t>& waiting() { return entry_.waiting; }

 private:
  WaitingThread entry_;
};

std::atomic<std::uint64_t>& ThisThreadWaiting() {
  thread_local ThisThreadWaits self;
  return self.waiting();
}
}  // namespace

// Ends every wait of the period that has just ended. Bounded: a thread that does not
// leave its wait within a few seconds (it can only be one that the system has not run
// since) is left to leave it on its own.
void WakeWaiters(std::uint64_t ended) {
  Waiters& waiters = TheWaiters();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    int signalled = 0;
    {
      std::lock_guard<std::mutex> lock(waiters.mutex);
      for (WaitingThread* entry = waiters.first; entry != nullptr; entry = entry->next) {
        if (entry->waiting.load() != ended) continue;
        ::pthread_kill(entry->thread, WakeSignalNumber());
        ++signalled;
      }
    }
    if (signalled == 0 || std::chrono::steady_clock::now() >= give_up) return;
    ::usleep(200);
  }
}

// Marks this thread as waiting in the current started period, which it returns; false
// (and WSANOTINITIALISED) when the library is not started. The mark comes before the
// look at the period, so an end of the period after the look finds the mark.
bool BeginWait(std::uint64_t* period) {
  std::atomic<std::uint64_t>& waiting = ThisThreadWaiting();
  *period = TheState().period.load(std::memory_order_acquire);
  if (!(*period & 1)) {
    Fail(WSANOTINITIALISED);
    return false;
  }
  waiting.store(*period);  // sequentially consistent, as is the check below
  if (TheState().period.load() != *period) {
    waiting.store(0, std::memory_order_relaxed);
    Fail(WSAEINTR);
    return false;
  }
  return true;
}

void EndWait() { ThisThreadWaiting().store(0, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Waiting

// Polls fds[0..count) until one is ready, the time limit passes (none: no limit) or
// the started period ends. Returns the number of ready entries, 0 at the limit, or
// SOCKET_ERROR with the error set (WSAEINTR when the period ended). Other signals are
// waited through with the time that is left. The clock is read once to start with, and
// again only when poll() returns early. Called between BeginWait and EndWait.
int PollUntil(pollfd* fds, int count, std::uint64_t period, std::optional<Clock::duration> limit) {
  const Clock::time_point start = limit ? Clock::now() : Clock::time_point{};
  Clock::duration left = limit.value_or(Clock::duration::zero());
  for (;;) {
    int timeout_ms = -1;
    if (limit) {
      // Rounded up, so that the wait never ends before the limit.
      const auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(std::max(left, Clock::duration::zero()))
              .count();
      timeout_ms = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready > 0) return ready;
    if (ready < 0) {
      if (errno != EINTR) return Fail(ErrorFromErrno(errno));
      if (TheState().period.load() != period) return Fail(WSAEINTR);
    }
    if (limit) {
      left = start + *limit - Clock::now();
      if (ready == 0 && left <= Clock::duration::zero()) return 0;
    }
    // Interrupted, or a wait longer than poll() can take in one call: go on with the
    // rest.
  }
}

// Blocks until the descriptor of a socket polls readable (or fails).
int WaitReadable(int fd) {
  std::uint64_t period = 0;
  if (!BeginWait(&period)) return SOCKET_ERROR;
  pollfd fds[1] = {{fd, POLLIN, 0}};
  const int ready = PollUntil(fds, 1, period, std::nullopt);
  EndWait();
  if (ready < 0) return SOCKET_ERROR;
  if (fds[0].revents & POLLNVAL) return Fail(WSAENOTSOCK);
  return 0;
}

}  // namespace winsock
