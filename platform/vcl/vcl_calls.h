// What the application (vcl_app.cpp) and the threads (vcl_thread.cpp) share: the queue
// of calls that other threads want run on the main thread, the wake pipe's bytes, and
// the count of running threads. Private to the toolkit. The state is made once and never
// freed: detached threads may use it until the very end of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace vcl {

// One call waiting for the main thread, owned by the thread that waits for it.
struct QueuedCall {
  const std::function<void()>* method = nullptr;
  bool running = false;  // the main thread has taken it and runs it
  bool done = false;
  std::exception_ptr error;
};

// Everything threads and the main thread share.
struct SharedState {
  std::mutex mutex;
  std::condition_variable changed;  // a call queued or done, a thread ended, the end
  std::deque<QueuedCall*> queue;
  bool ended = false;  // the application has ended: no more main-thread calls
  int wake_fd = -1;    // write end of the wake pipe, while the application has one
};

SharedState& Shared();

// The bytes on the wake pipe: calls are queued, a termination signal came.
constexpr char kWakeCall = 'c', kWakeSignal = 's';

// Writes one wake byte; a full pipe already holds a wake-up, so losing it is fine.
void WriteWake(int fd, char byte);

// Calls wait and the application has not ended. The caller holds shared.mutex.
bool CallsWaiting(const SharedState& shared);

// Threads started and not yet finished.
extern std::atomic<int> threads_running;

}  // namespace vcl
