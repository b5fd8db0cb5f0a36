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
  WriterState(int Fd, std::string Name, std::string Lines, std::size_t MaxBytes)
      : Fd(Fd), Name(std::move(Name)), Lines(std::move(Lines)), MaxBytes(MaxBytes) {}

  const int Fd;
  const std::string Name, Lines;
  const std::size_t MaxBytes;

  std::mutex Mutex;
  std::condition_variable Changed;  // lines queued, a write done, the thread ended
  std::string Queue;                // whole lines, not yet taken by the thread
  std::size_t Taken = 0;            // bytes the thread has taken and not yet written
  std::uint64_t Dropped = 0;        // lines dropped since the last notice of it
  bool Started = false;
  bool Closing = false;             // no more lines: write what is queued, then end
  bool Gone = false;                // the descriptor can no longer be written
  bool Finished = false;            // the thread has ended

  std::string DroppedLine() const { return std::to_string(Dropped) + " " + Lines + " dropped\n"; }
  bool Idle() const { return Gone || (Queue.empty() && Taken == 0 && Dropped == 0); }
};

// Writes all of Data; 0, or the errno that stopped it.
int WriteAll(int Fd, const std::string& Data) {
  std::size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N > 0) {
      Done += static_cast<std::size_t>(N);
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Another process made the descriptor non-blocking: wait until it takes more.
      pollfd P{Fd, POLLOUT, 0};
      poll(&P, 1, -1);
      continue;
    }
    return N < 0 ? errno : EIO;
  }
  return 0;
}

void SayGone(const WriterState& S, int Error) {
  if (Error == EPIPE) {
    std::fprintf(stderr, "%s: %s is closed: %s are no longer written there\n",
                 program_invocation_short_name, S.Name.c_str(), S.Lines.c_str());
  } else {
    std::fprintf(stderr, "%s: %s cannot be written (%s): %s are no longer written there\n",
                 program_invocation_short_name, S.Name.c_str(),
                 std::generic_category().message(Error).c_str(), S.Lines.c_str());
  }
  std::fflush(stderr);
}

void WriteLines(std::shared_ptr<WriterState> Shared) {
  // A write to a pipe without a reader raises SIGPIPE in the writing thread: here it
  // stays pending and the write fails with EPIPE, whatever the process does with it.
  sigset_t Pipe;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);

  WriterState& S = *Shared;
  std::string Chunk;
  std::unique_lock<std::mutex> Lock(S.Mutex);
  for (;;) {
    S.Changed.wait(Lock, [&] { return !S.Queue.empty() || S.Dropped > 0 || S.Closing; });
    if (S.Queue.empty() && S.Dropped == 0) break;  // closing, and all is written
    // Every line queued now came before those dropped: the notice goes after them.
    if (S.Dropped > 0) {
      S.Queue += S.DroppedLine();
      S.Dropped = 0;
    }
    Chunk.swap(S.Queue);
    S.Taken = Chunk.size();
    Lock.unlock();
    const int Error = WriteAll(S.Fd, Chunk);
    Chunk.clear();
    // What a burst made the chunk grow to is given back; the queue keeps its own.
    if (Chunk.capacity() > 65536) std::string().swap(Chunk);
    if (Error != 0) SayGone(S, Error);  // said before a Flush can return
    Lock.lock();
    S.Taken = 0;
    S.Changed.notify_all();
    if (Error != 0) {
      S.Gone = true;
      std::string().swap(S.Queue);
      S.Dropped = 0;
      break;
    }
  }
  S.Finished = true;
  S.Changed.notify_all();
}

}  // namespace

struct TLineWriter::Impl {
  std::shared_ptr<WriterState> State;
  std::thread Thread;  // guarded by State->Mutex until Close
};

TLineWriter::TLineWriter(int Fd, std::string Name, std::string Lines, std::size_t MaxBytes)
    : Impl_(std::make_unique<Impl>()) {
  Impl_->State = std::make_shared<WriterState>(Fd, std::move(Name), std::move(Lines), MaxBytes);
}

TLineWriter::~TLineWriter() { Close(1000); }

void TLineWriter::Add(const std::string& Line) {
  WriterState& S = *Impl_->State;
  std::lock_guard<std::mutex> Lock(S.Mutex);
  if (S.Closing || S.Gone) return;
  if (!S.Started) {
    try {
      Impl_->Thread = std::thread(WriteLines, Impl_->State);
      S.Started = true;
    } catch (const std::system_error&) {
      // No thread to be had now: the line waits in the queue, and the next one tries again.
    }
  }
  const std::string Notice = S.Dropped > 0 ? S.DroppedLine() : std::string();
  if (S.Queue.size() + S.Taken + Notice.size() + Line.size() + 1 > S.MaxBytes) {
    ++S.Dropped;
    return;
  }
  S.Queue += Notice;
  S.Dropped = 0;
  S.Queue += Line;
  S.Queue += '\n';
  S.Changed.notify_all();
}

bool TLineWriter::Flush(int Milliseconds) {
  WriterState& S = *Impl_->State;
  std::unique_lock<std::mutex> Lock(S.Mutex);
  if (!S.Started) return S.Idle();
  return S.Changed.wait_for(Lock, std::chrono::milliseconds(std::max(0, Milliseconds)),
                            [&] { return S.Idle() || S.Finished; }) &&
         S.Idle();
}

void TLineWriter::Close(int Milliseconds) {
  WriterState& S = *Impl_->State;
  std::unique_lock<std::mutex> Lock(S.Mutex);
  if (S.Closing) return;
  S.Closing = true;
  if (!S.Started) return;
  S.Changed.notify_all();
  const bool Ended = S.Changed.wait_for(
      Lock, std::chrono::milliseconds(std::max(0, Milliseconds)), [&] { return S.Finished; });
  Lock.unlock();
  // Nothing starts the thread once closing: it is this object's alone here.
  if (Ended) {
    Impl_->Thread.join();
  } else {
    Impl_->Thread.detach();
  }
}

}  // namespace vcl
