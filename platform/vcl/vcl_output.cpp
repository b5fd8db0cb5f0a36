// The line writer: lines for a file descriptor, written by a thread of their own behind
// a bounded queue. The queue is one string of whole lines, each with its line end, so
// that what it holds is exactly what it counts and the thread hands the descriptor as
// much as it has in one write. The thread and its owner share one state object; a thread
// left stuck in a write at Close keeps that object alive by itself, so nothing it still
// touches goes away under it. It uses no part of the rest of the toolkit.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "vcl.h"

namespace vcl {

namespace {

struct WriterState {
  WriterState(int fd, std::string name, std::string lines, std::size_t max_bytes)
      : fd(fd), name(std::move(name)), lines(std::move(lines)), max_bytes(max_bytes) {}

  const int fd;
  const std::string name, lines;
  const std::size_t max_bytes;

  std::mutex mutex;
  std::condition_variable changed;  // lines queued, a write done, the thread ended
  std::string queue;                // whole lines, not yet taken by the thread
  std::size_t taken = 0;            // bytes the thread has taken and not yet written
  std::uint64_t dropped = 0;        // lines dropped since the last notice of it
  bool started = false;
  bool closing = false;   // no more lines: write what is queued, then end
  bool gone = false;      // the descriptor can no longer be written
  bool finished = false;  // the thread has ended

  std::string DroppedLine() const { return std::to_string(dropped) + " " + lines + " dropped\n"; }
  bool Idle() const { return gone || (queue.empty() && taken == 0 && dropped == 0); }
};

// Writes all of data; 0, or the errno that stopped it.
int WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Another process made the descriptor non-blocking: wait until it takes more.
      pollfd poll_fd{fd, POLLOUT, 0};
      poll(&poll_fd, 1, -1);
      continue;
    }
    return n < 0 ? errno : EIO;
  }
  return 0;
}

void SayGone(const WriterState& state, int error) {
  if (error == EPIPE) {
    std::fprintf(stderr, "%s: %s is closed: %s are no longer written there\n",
                 program_invocation_short_name, state.name.c_str(), state.lines.c_str());
  } else {
    std::fprintf(stderr, "%s: %s cannot be written (%s): %s are no longer written there\n",
                 program_invocation_short_name, state.name.c_str(),
                 std::generic_category().message(error).c_str(), state.lines.c_str());
  }
  std::fflush(stderr);
}

void WriteLines(const std::shared_ptr<WriterState>& shared) {
  // A write to a pipe without a reader raises SIGPIPE in the writing thread: here it
  // stays pending and the write fails with EPIPE, whatever the process does with it.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  WriterState& state = *shared;
  std::string chunk;
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    state.changed.wait(lock,
                       [&] { return !state.queue.empty() || state.dropped > 0 || state.closing; });
    if (state.queue.empty() && state.dropped == 0) break;  // closing, and all is written
    // Every line queued now came before those dropped: the notice goes after them.
    if (state.dropped > 0) {
      state.queue += state.DroppedLine();
      state.dropped = 0;
    }
    chunk.swap(state.queue);
    state.taken = chunk.size();
    lock.unlock();
    const int error = WriteAll(state.fd, chunk);
    chunk.clear();
    // What a burst made the chunk grow to is given back; the queue keeps its own.
    if (chunk.capacity() > 65536) std::string().swap(chunk);
    if (error != 0) SayGone(state, error);  // said before a Flush can return
    lock.lock();
    state.taken = 0;
    state.changed.notify_all();
    if (error != 0) {
      state.gone = true;
      std::string().swap(state.queue);
      state.dropped = 0;
      break;
    }
  }
  state.finished = true;
  state.changed.notify_all();
}

}  // namespace

struct TLineWriter::Impl {
  std::shared_ptr<WriterState> state;
  std::thread thread;  // guarded by state->mutex until Close
};

TLineWriter::TLineWriter(int fd, std::string name, std::string lines, std::size_t max_bytes)
    : Impl_(std::make_unique<Impl>()) {
  Impl_->state = std::make_shared<WriterState>(fd, std::move(name), std::move(lines), max_bytes);
}

TLineWriter::~TLineWriter() { Close(1000); }

void TLineWriter::Add(const std::string& line) {
  WriterState& state = *Impl_->state;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.closing || state.gone) return;
  if (!state.started) {
    try {
      Impl_->thread = std::thread(WriteLines, Impl_->state);
      state.started = true;
    } catch (const std::system_error&) {
      // No thread to be had now: the line waits in the queue, and the next one tries again.
    }
  }
  const std::string notice = state.dropped > 0 ? state.DroppedLine() : std::string();
  if (state.queue.size() + state.taken + notice.size() + line.size() + 1 > state.max_bytes) {
    ++state.dropped;
    return;
  }
  state.queue += notice;
  state.dropped = 0;
  state.queue += line;
  state.queue += '\n';
  state.changed.notify_all();
}

bool TLineWriter::Flush(int milliseconds) {
  WriterState& state = *Impl_->state;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.started) return state.Idle();
  return state.changed.wait_for(lock, std::chrono::milliseconds(std::max(0, milliseconds)), [&] {
    return state.Idle() || state.finished;
  }) && state.Idle();
}

void TLineWriter::Close(int milliseconds) {
  WriterState& state = *Impl_->state;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.closing) return;
  state.closing = true;
  if (!state.started) return;
  state.changed.notify_all();
  const bool ended = state.changed.wait_for(
      lock, std::chrono::milliseconds(std::max(0, milliseconds)), [&] { return state.finished; });
  lock.unlock();
  // Nothing starts the thread once closing: it is this object's alone here.
  if (ended) {
    Impl_->thread.join();
  } else {
    Impl_->thread.detach();
  }
}

}  // namespace vcl
