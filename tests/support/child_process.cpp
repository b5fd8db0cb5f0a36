// The child process of child_process.h.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// How often a file the child writes is looked at again while nothing else wakes a wait.
constexpr int kFileStepMs = 20;
// Reads of 64 KiB that one look at a stream makes at most: a stream that is written as
// fast as it is read (by a child of the child, say) cannot hold a wait beyond its time.
constexpr int kReadsAtOnce = 64;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::runtime_error SystemError(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// This process's environment with the changes applied.
std::vector<std::string> ChangedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool changed = false;
    for (const auto& change : changes) changed = changed || text.rfind(change.name + "=", 0) == 0;
    if (!changed) environment.push_back(text);
  }
  for (const auto& change : changes)
    if (change.value) environment.push_back(change.name + "=" + *change.value);
  return environment;
}

// The program to execute: argv[0] itself when it names a path, else the first match in
// the PATH the child gets. Without a match, argv[0] (the child then exits with 127).
std::string ProgramPath(const std::string& name, const std::vector<std::string>& environment) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : environment)
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string folder = path.substr(begin, end - begin);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    std::error_code ignored;
    if (std::filesystem::is_regular_file(candidate, ignored) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    begin = end + 1;
  }
  return name;
}

int OpenForChild(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    throw SystemError("cannot open " + path, error);
  }
  return fd;
}

// Puts fd in the place of target in the child; the copy is not closed at exec.
void Redirect(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  } else if (::dup2(fd, target) < 0) {
    ::_exit(127);
  }
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) { Start(options); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& directory,
                           const EnvironmentChanges& environment, int output_fd) {
  ChildOptions options;
  options.argv = argv;
  options.directory = directory;
  options.environment = environment;
  if (output_fd >= 0) options.out = Sink::Descriptor(output_fd);
  Start(options);
}

void ChildProcess::Start(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("a child process needs a program");
  if (options.out.GetKind() == Sink::Kind::kSameAsOutput)
    throw std::invalid_argument("standard output cannot go where standard output goes");
  keep_output_ = options.keep_output;
  stop_grace_ms_ = options.stop_grace_ms;

  // Everything the child needs is made before it is forked: after fork it may only make
  // async-signal-safe calls.
  std::vector<std::string> environment = ChangedEnvironment(options.environment);
  const std::string program = ProgramPath(options.argv[0], environment);
  std::vector<char*> envp, args;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const auto& arg : options.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The descriptors the child takes as its output and error (-1: its own, this
  // process's), and the ones made here for it, closed here once it has them.
  int child_fd[2] = {-1, -1};
  std::vector<int> made;
  Source* sources[2] = {&out_, &err_};
  const Sink* sinks[2] = {&options.out, &options.err};
  try {
    for (int i = 0; i < 2; ++i) {
      switch (sinks[i]->GetKind()) {
        case Sink::Kind::kCapture: {
          int fds[2];
          if (::pipe2(fds, O_CLOEXEC) != 0) throw SystemError("pipe2", errno);
          ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
          sources[i]->fd = fds[0];
          child_fd[i] = fds[1];
          made.push_back(fds[1]);
          break;
        }
        case Sink::Kind::kFile:
          child_fd[i] = OpenForChild(sinks[i]->Path());
          made.push_back(child_fd[i]);
          sources[i]->fd = ::open(sinks[i]->Path().c_str(), O_RDONLY | O_CLOEXEC);
          if (sources[i]->fd < 0) {
            const int error = errno;
            throw SystemError("cannot read " + sinks[i]->Path(), error);
          }
          sources[i]->is_file = true;
          break;
        case Sink::Kind::kDiscard:
          child_fd[i] = OpenForChild("/dev/null");
          made.push_back(child_fd[i]);
          break;
        case Sink::Kind::kDescriptor: child_fd[i] = sinks[i]->Fd(); break;
        case Sink::Kind::kPassThrough:
        case Sink::Kind::kSameAsOutput: break;
      }
    }
  } catch (...) {
    for (int fd : made) ::close(fd);
    CloseSources();
    throw;
  }
  const bool err_as_out = options.err.GetKind() == Sink::Kind::kSameAsOutput;

  pid_ = ::fork();
  if (pid_ == 0) {
    if (options.end_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (options.core >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(options.core, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    if (child_fd[0] >= 0) Redirect(child_fd[0], STDOUT_FILENO);
    if (err_as_out) {
      if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(127);
    } else if (child_fd[1] >= 0) {
      Redirect(child_fd[1], STDERR_FILENO);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(126);
    if (options.in_child) options.in_child();
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  const int fork_error = errno;
  for (int fd : made) ::close(fd);
  if (pid_ < 0) {
    CloseSources();
    throw SystemError("fork", fork_error);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    if (stop_grace_ms_ > 0) {
      Stop(stop_grace_ms_);
    } else {
      Kill();
    }
  }
  CloseSources();
}

void ChildProcess::CloseSources() {
  for (Source* source : {&out_, &err_}) {
    if (source->fd >= 0) ::close(source->fd);
    source->fd = -1;
  }
}

void ChildProcess::TakeOutput(const char* data, std::size_t size) {
  if (out_.text.size() < keep_output_)
    out_.text.append(data, std::min(size, keep_output_ - out_.text.size()));
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      partial_line_.push_back(data[i]);
      continue;
    }
    ++lines_;
    last_line_.swap(partial_line_);
    partial_line_.clear();
    if (on_line_) on_line_(last_line_);
  }
}

// Reads what is there now; a pipe is closed at its end, a file is read again later.
bool ChildProcess::ReadSource(Source& source, bool is_output) {
  bool any = false;
  char buffer[65536];
  for (int reads = 0; source.fd >= 0 && reads < kReadsAtOnce; ++reads) {
    const ssize_t n = ::read(source.fd, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      if (is_output) {
        TakeOutput(buffer, static_cast<std::size_t>(n));
      } else {
        source.text.append(buffer, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !source.is_file) {
      ::close(source.fd);
      source.fd = -1;
    }
    break;  // a pipe with nothing more for now, or the end of the file so far
  }
  return any;
}

bool ChildProcess::Read(int milliseconds) {
  bool any = false;
  bool files = false;
  for (Source* source : {&out_, &err_}) {
    if (source->fd < 0 || !source->is_file) continue;
    files = true;
    any = ReadSource(*source, source == &out_) || any;
  }
  // Nothing wakes this process when a file grows: it looks again after a while.
  const int wait_ms = any ? 0 : files ? std::min(milliseconds, kFileStepMs) : milliseconds;
  pollfd polled[2];
  Source* polled_source[2];
  nfds_t count = 0;
  for (Source* source : {&out_, &err_}) {
    if (source->fd < 0 || source->is_file) continue;
    polled[count] = {source->fd, POLLIN, 0};
    polled_source[count++] = source;
  }
  if (count > 0) {
    if (::poll(polled, count, wait_ms) > 0) {
      for (nfds_t i = 0; i < count; ++i)
        if (polled[i].revents != 0)
          any = ReadSource(*polled_source[i], polled_source[i] == &out_) || any;
    }
  } else if (wait_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
  if (files && !any) {
    for (Source* source : {&out_, &err_})
      if (source->fd >= 0 && source->is_file) any = ReadSource(*source, source == &out_) || any;
  }
  // A file has no end that tells the child is gone: once it is, what is there is all.
  if (files && Ended()) {
    for (Source* source : {&out_, &err_}) {
      if (source->fd < 0 || !source->is_file) continue;
      any = ReadSource(*source, source == &out_) || any;
      ::close(source->fd);
      source->fd = -1;
    }
  }
  return any;
}

bool ChildProcess::ReadUntil(const std::function<bool()>& done, int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (!AnySourceOpen()) return done();
    const int left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    Read(left);
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, int milliseconds) {
  return ReadUntil([&] { return out_.text.find(text) != std::string::npos; }, milliseconds);
}

bool ChildProcess::WaitForError(const std::string& text, int milliseconds) {
  return ReadUntil([&] { return err_.text.find(text) != std::string::npos; }, milliseconds);
}

std::optional<std::string> ChildProcess::NextLine(int milliseconds) {
  const auto end = [&] { return out_.text.find('\n', next_line_at_); };
  if (!ReadUntil([&] { return end() != std::string::npos; }, milliseconds)) return std::nullopt;
  const std::size_t at = end();
  std::string line = out_.text.substr(next_line_at_, at - next_line_at_);
  next_line_at_ = at + 1;
  return line;
}

bool ChildProcess::Ended() {
  if (ended_ || pid_ <= 0) return true;
  const pid_t reaped = ::waitpid(pid_, &status_, WNOHANG);
  if (reaped == 0 || (reaped < 0 && errno == EINTR)) return false;
  // ECHILD: reaped by someone else (SIGCHLD ignored); how it ended is unknown then.
  if (reaped < 0) status_ = -1;
  ended_ = true;
  ReadWhatIsLeft();
  return true;
}

bool ChildProcess::WaitUntilEnded(int milliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!Ended()) {
    const int left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    // Output read meanwhile keeps a child that writes much from stalling on a full pipe.
    Read(std::min(left, kFileStepMs));
  }
  return true;
}

int ChildProcess::Wait(int milliseconds) {
  if (!WaitUntilEnded(milliseconds) || status_ == -1) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::EndSignal() const {
  return ended_ && status_ != -1 && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

void ChildProcess::Signal(int signal_number) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, signal_number);
}

int ChildProcess::Stop(int grace_ms) {
  if (!Ended()) {
    Signal(SIGTERM);
    if (!WaitUntilEnded(grace_ms)) Kill();
  }
  return Wait(0);
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || ended_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      break;
    }
  }
  ended_ = true;
  ReadWhatIsLeft();
}

// What the child wrote before it ended; a child of its own may still hold a pipe open
// and write, so this stops at the first look that finds nothing, or after a while.
void ChildProcess::ReadWhatIsLeft() {
  for (int round = 0; round < kReadsAtOnce && Read(0); ++round) {
  }
}

}  // namespace test_support
