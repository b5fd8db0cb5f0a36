// The toolkit's threads: start, the end of their body (and their release, when they free
// themselves), waiting for one or all of them, and the main-thread call, which queues
// the call for the main thread (vcl_calls.h) and waits until it has run. A thread that
// waits for another on the main thread runs the calls queued meanwhile, since the other
// thread may be waiting for exactly one of them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "vcl_calls.h"
#include "vcl_impl.h"

namespace vcl {

struct TThread::Impl {
  // Guarded by the shared mutex.
  bool started = false;
  bool finished = false;
  std::thread::id id;
};

TThread::TThread() : Impl_(std::make_unique<Impl>()) {}

TThread::~TThread() {
  bool must_wait;
  {
    SharedState& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    must_wait = Impl_->started && !Impl_->finished && Impl_->id != std::this_thread::get_id();
  }
  if (must_wait) WaitUntilFinished();
}

void TThread::Start() {
  SharedState& shared = Shared();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (Impl_->started) throw std::logic_error("vcl: a thread is started once");
    Impl_->started = true;
    threads_running.fetch_add(1);
  }
  try {
    std::thread(&TThread::Run, this).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    Impl_->started = false;
    threads_running.fetch_sub(1);
    shared.changed.notify_all();
    throw;
  }
}

void TThread::Run(TThread* self) {
  SharedState& shared = Shared();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    self->Impl_->id = std::this_thread::get_id();
  }
  auto guarded = [](const char* where, const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vcl: thread %s ended by an exception: %s\n", where, e.what());
    } catch (...) {
      std::fprintf(stderr, "vcl: thread %s ended by an exception\n", where);
    }
  };
  guarded("Execute", [self] { self->Execute(); });
  guarded("DoTerminate", [self] { self->DoTerminate(); });
  if (self->FreeOnTerminate_) {
    delete self;
    std::lock_guard<std::mutex> lock(shared.mutex);
    threads_running.fetch_sub(1);
    shared.changed.notify_all();
    return;
  }
  // The object may be deleted as soon as finished is seen: nothing of it is used after.
  std::lock_guard<std::mutex> lock(shared.mutex);
  threads_running.fetch_sub(1);
  self->Impl_->finished = true;
  shared.changed.notify_all();
}

void TThread::WaitFor() {
  SharedState& shared = Shared();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!Impl_->started || Impl_->finished) return;
    if (Impl_->id == std::this_thread::get_id())
      throw std::logic_error("vcl: a thread cannot wait for itself");
  }
  if (FreeOnTerminate_) throw std::logic_error("vcl: WaitFor on a FreeOnTerminate thread");
  WaitUntilFinished();
}

void TThread::WaitUntilFinished() {
  SharedState& shared = Shared();
  const bool on_main = IsMainThread();
  std::unique_lock<std::mutex> lock(shared.mutex);
  while (!Impl_->finished) {
    if (on_main && CallsWaiting(shared)) {
      // The thread may be waiting for exactly this call.
      lock.unlock();
      RunQueuedCalls();
      lock.lock();
      continue;
    }
    shared.changed.wait(lock);
  }
}

int TThread::RunningCount() { return threads_running.load(); }

bool TThread::WaitForAll(int milliseconds) {
  SharedState& shared = Shared();
  const bool on_main = IsMainThread();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    if (threads_running.load() == 0) return true;
    if (on_main && CallsWaiting(shared)) {
      lock.unlock();
      RunQueuedCalls();
      lock.lock();
      continue;
    }
    if (shared.changed.wait_until(lock, deadline) == std::cv_status::timeout)
      return threads_running.load() == 0;
  }
}

void TThread::Synchronize(const std::function<void()>& method) {
  SharedState& shared = Shared();
  if (IsMainThread()) {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      if (shared.ended) return;
    }
    method();
    return;
  }
  QueuedCall call;
  call.method = &method;
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    if (shared.ended) return;
    shared.queue.push_back(&call);
    if (shared.wake_fd >= 0) WriteWake(shared.wake_fd, kWakeCall);
    shared.changed.notify_all();  // a main thread waiting in WaitForAll or WaitFor
    // Once ended, the call is no longer queued; wait only while the main thread runs it.
    shared.changed.wait(lock, [&] { return call.done || (shared.ended && !call.running); });
    if (!call.done) return;
  }
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace vcl
