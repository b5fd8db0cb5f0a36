// Child processes and /proc readings of process.h.
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wire.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const SpawnOptions& options, char* const* argv, int pipe_write) {
  // Should the benchmark itself be killed, its children end with it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (options.core >= 0) PinToCore(options.core);
  if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(127);
  int out = pipe_write;
  if (!options.stdout_file.empty())
    out = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
  if (!options.stderr_file.empty()) {
    const int err = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(127);
  }
  ::execvp(argv[0], argv);
  ::_exit(127);
}

bool WaitGone(pid_t pid, double grace_s, bool our_child) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(grace_s * 1000));
  while (Clock::now() < end) {
    if (our_child) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    } else if (::kill(pid, 0) != 0) {
      return true;
    }
    SleepSeconds(0.01);
  }
  return false;
}

// The fields of /proc/PID/stat after the command name, which may hold blanks.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;  // fields[0] is the state (field 3 of the stat line)
}

long StatusValue(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace

Child Spawn(const SpawnOptions& options) {
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (options.stdout_file.empty() && ::pipe2(pipe_fds, O_CLOEXEC) != 0) ThrowErrno("pipe2");
  const pid_t pid = ::fork();
  if (pid < 0) ThrowErrno("fork");
  if (pid == 0) {
    // The pipe's write end is close-on-exec; dup2 gives the child a copy without the flag.
    ExecChild(options, argv.data(), pipe_fds[1]);
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

std::optional<std::string> ReadLine(const Child& child, double timeout_s) {
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
  std::string line;
  while (Clock::now() < end) {
    pollfd fd = {child.output, POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    char c;
    if (::read(child.output, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

int RunToEnd(const std::vector<std::string>& argv, double timeout_s) {
  SpawnOptions options;
  options.argv = argv;
  options.stdout_file = "/dev/null";
  Child child = Spawn(options);
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    SleepSeconds(0.01);
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  return -1;
}

void Stop(Child& child, double grace_s) {
  if (child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  if (!WaitGone(child.pid, grace_s, true)) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  if (child.output >= 0) ::close(child.output);
  child = Child{};
}

void StopForeign(pid_t pid, double grace_s) {
  ::kill(pid, SIGTERM);
  if (!WaitGone(pid, grace_s, false)) ::kill(pid, SIGKILL);
}

double CpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
}

double OwnCpuSeconds() {
  timespec used{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9;
}

double CoreBusySeconds(const std::vector<int>& cores) {
  std::ifstream file("/proc/stat");
  double ticks = 0;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    bool wanted = false;
    for (const int core : cores) wanted = wanted || name == "cpu" + std::to_string(core);
    if (!wanted) continue;
    // user nice system idle iowait irq softirq steal: all but idle and iowait are busy.
    double value[8] = {};
    for (double& v : value) fields >> v;
    ticks += value[0] + value[1] + value[2] + value[5] + value[6] + value[7];
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ResidentKiB(pid_t pid) { return StatusValue(pid, "VmRSS"); }
int ThreadCount(pid_t pid) { return static_cast<int>(StatusValue(pid, "Threads")); }

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t candidate = static_cast<pid_t>(std::atoi(entry->d_name));
    if (candidate <= 0) continue;
    const std::vector<std::string> fields = StatFields(candidate);
    // The parent's id is field 4 of the stat line: 1 after the name.
    if (fields.size() > 1 && std::atoi(fields[1].c_str()) == pid) children.push_back(candidate);
  }
  ::closedir(proc);
  return children;
}

bool PinToCore(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

bool CoreUsable(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (core < 0 || core >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof set, &set) != 0)
    return false;
  return CPU_ISSET(core, &set);
}

std::string FindInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + program;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace bench
