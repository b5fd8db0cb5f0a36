// A child process for tests, benchmarks and tools: a program started in a folder with
// changes to this process's environment, its standard output and error captured (through
// pipes, or files that are read back) or sent elsewhere, waited for with a time limit,
// and ended by its own process id at the latest when the object goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// One change to the child's environment: a value to set, or none (nullptr) to unset it.
struct EnvironmentChange {
  EnvironmentChange(std::string name_to_change, const char* new_value)
      : name(std::move(name_to_change)),
        value(new_value ? std::optional<std::string>(new_value) : std::nullopt) {}
  EnvironmentChange(std::string name_to_change, std::string new_value)
      : name(std::move(name_to_change)), value(std::move(new_value)) {}

  std::string name;
  std::optional<std::string> value;
};
using EnvironmentChanges = std::vector<EnvironmentChange>;

// Where the child's standard output or error goes.
class Sink {
 public:
  enum class Kind { kCapture, kFile, kPassThrough, kDescriptor, kDiscard, kSameAsOutput };

  // Through a pipe that this process reads whenever it waits for the child (Out, Err).
  static Sink Capture() { return Sink(Kind::kCapture); }
  // Into a file (made anew), which never holds the child up however long it writes and
  // nobody reads; what it holds is read back like a pipe's output.
  static Sink File(std::string path) {
    Sink sink(Kind::kFile);
    sink.path_ = std::move(path);
    return sink;
  }
  // This process's own.
  static Sink PassThrough() { return Sink(Kind::kPassThrough); }
  // A descriptor of the caller's, which stays the caller's to read and close.
  static Sink Descriptor(int fd) {
    Sink sink(Kind::kDescriptor);
    sink.fd_ = fd;
    return sink;
  }
  // /dev/null.
  static Sink Discard() { return Sink(Kind::kDiscard); }
  // For standard error: wherever standard output goes (2>&1).
  static Sink SameAsOutput() { return Sink(Kind::kSameAsOutput); }

  Kind GetKind() const { return kind_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  explicit Sink(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string path_;
  int fd_ = -1;
};

struct ChildOptions {
  static constexpr std::size_t kKeepAll = static_cast<std::size_t>(-1);

  // argv[0]: a path, or a name looked up in PATH when it has no slash. A program that
  // cannot be started exits with 127, one whose folder cannot be entered with 126.
  std::vector<std::string> argv;
  std::string directory;           // empty: this process's
  EnvironmentChanges environment;  // applied to this process's environment
  Sink out = Sink::Capture();
  Sink err = Sink::Capture();
  // How much of standard output Out keeps, from the start; the rest is still read,
  // split into lines and counted.
  std::size_t keep_output = kKeepAll;
  // Runs in the child between fork and exec: async-signal-safe calls only.
  std::function<void()> in_child;
  int core = -1;                 // >= 0: the child runs on this core only
  bool end_with_parent = false;  // SIGTERM to the child should this process die first
  // When the object goes with the child still running: SIGTERM and this long for it to
  // end before SIGKILL; 0: SIGKILL at once.
  int stop_grace_ms = 0;
};

// The child starts with SIGPIPE's default action, as from a shell, whatever this process
// does with it. Every wait is bounded by the time it is given.
class ChildProcess {
 public:
  explicit ChildProcess(ChildOptions options);
  // The common case: output and error captured, or output on a descriptor of the caller's.
  ChildProcess(const std::vector<std::string>& argv, const std::string& directory,
               const EnvironmentChanges& environment = {}, int output_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // What the child wrote so far, as far as read (standard output: see keep_output).
  const std::string& Out() const { return out_.text; }
  const std::string& Err() const { return err_.text; }
  // Standard output's whole lines so far, the last of them, and a function to call with
  // each as it is read.
  long Lines() const { return lines_; }
  const std::string& LastLine() const { return last_line_; }
  void OnEachLine(std::function<void(const std::string&)> handler) {
    on_line_ = std::move(handler);
  }

  // Reads whatever the child has written, waiting at most milliseconds for something;
  // true when something came.
  bool Read(int milliseconds = 0);
  // Reads until done() holds or the time is over; false then. It gives up early, with
  // done()'s answer, when no more output can come.
  bool ReadUntil(const std::function<bool()>& done, int milliseconds);
  bool WaitForOutput(const std::string& text, int milliseconds);
  bool WaitForError(const std::string& text, int milliseconds);
  // The next whole line of standard output not yet taken here (without its newline), or
  // nothing when none comes in time or the output ends.
  std::optional<std::string> NextLine(int milliseconds);

  // True once the child has ended; its output is then read to the end.
  bool Ended();
  // Waits for the child to end, reading its output meanwhile; true once it has.
  bool WaitUntilEnded(int milliseconds);
  // Waits as WaitUntilEnded; the exit code, or -1 when the child did not end in time or
  // ended by a signal.
  int Wait(int milliseconds);
  // The signal that ended the child, or 0.
  int EndSignal() const;
  void Signal(int signal_number) const;
  // SIGTERM, then SIGKILL when the child is still there after grace_ms; it has ended
  // when this returns. The exit code as Wait gives it.
  int Stop(int grace_ms);
  // SIGKILL, and the child is gone.
  void Kill();

 private:
  // A stream of the child's that this process reads: a pipe, or a file it writes.
  struct Source {
    int fd = -1;
    bool is_file = false;
    std::string text;
  };

  void Start(const ChildOptions& options);
  bool ReadSource(Source& source, bool is_output);
  void TakeOutput(const char* data, std::size_t size);
  bool AnySourceOpen() const { return out_.fd >= 0 || err_.fd >= 0; }
  void ReadWhatIsLeft();
  void CloseSources();

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int stop_grace_ms_ = 0;
  Source out_, err_;
  std::size_t keep_output_ = ChildOptions::kKeepAll;
  long lines_ = 0;
  std::string last_line_, partial_line_;
  std::size_t next_line_at_ = 0;  // where NextLine looks in Out
  std::function<void(const std::string&)> on_line_;
};

}  // namespace test_support
