// Child processes and /proc readings of process.h.
#include "process.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "wire.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction: 1.5 s gives 1500 ms, and anything under 0.001 s gives 0, which
// means no waiting.
int Milliseconds(double seconds) { return static_cast<int>(seconds * 1000); }

// Waits until a process that is not our child is gone.
bool WaitGone(pid_t pid, double grace_s) {
  // waitpid works for our own children only, so the end of a foreign process has to be polled for.
  // The steady clock keeps the deadline right when the system time is changed.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(Milliseconds(grace_s));
  while (Clock::now() < end) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. An ended
    // process still counts as present until its parent has reaped it.
    if (::kill(pid, 0) != 0) return true;
    SleepSeconds(0.01);
  }
  return false;
}

// The fields of /proc/PID/stat after the command name, which may hold blanks.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name stands in parentheses and may hold a ')' itself, so the last one is searched: "12 (a)
  // b) S 7" leaves " S 7".
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  // Also the way out for a process that has already ended: its file does not open and the text
  // stays empty.
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;  // fields[0] is the state (field 3 of the stat line)
}

// The colon and the match at position 0 make the key match as a whole name. atol skips the blanks
// before the number and stops at a unit such as " kB". The result is -1 when the process is gone
// or has no such line.
long StatusValue(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace

test_support::ChildOptions ChildOptionsFor(std::vector<std::string> argv, int core) {
  test_support::ChildOptions options;
  options.argv = std::move(argv);
  options.err = test_support::Sink::PassThrough();
  options.core = core;
  options.end_with_parent = true;
  return options;
}

int RunToEnd(const std::vector<std::string>& argv, double timeout_s) {
  test_support::ChildOptions options = ChildOptionsFor(argv);
  // Nobody reads the output here, and a child writing to an unread pipe would block once the pipe
  // is full.
  options.out = test_support::Sink::Discard();
  test_support::ChildProcess child(options);  // killed when it does not end in time
  return child.Wait(Milliseconds(timeout_s));
}

void Stop(Child& child, double grace_s) {
  if (!child) return;
  child->Stop(Milliseconds(grace_s));
  // Leaves the pointer empty, so a second Stop, for instance from a destructor after an explicit
  // one, does nothing.
  child.reset();
}

void StopForeign(pid_t pid, double grace_s) {
  ::kill(pid, SIGTERM);
  if (!WaitGone(pid, grace_s)) ::kill(pid, SIGKILL);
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
    // Whole names are compared: core 1 does not match "cpu10", and the summary line "cpu" matches
    // no core. A core listed twice still counts once.
    for (const int core : cores) wanted = wanted || name == "cpu" + std::to_string(core);
    if (!wanted) continue;
    // user nice system idle iowait irq softirq steal: all but idle and iowait are busy.
    double value[8] = {};
    // Columns that a kernel does not print stay 0. The guest columns after these eight are left
    // out because user and nice already contain them.
    for (double& v : value) fields >> v;
    ticks += value[0] + value[1] + value[2] + value[5] + value[6] + value[7];
  }
  // The counters run from boot, so a period is the difference of two calls. At 100 ticks per
  // second, 250 ticks are 2.5 s.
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
    // atoi gives 0 for entries that are not processes, such as "self" or "meminfo".
    if (candidate <= 0) continue;
    // A process may end between the listing and this read; its fields are then empty and it is
    // skipped.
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
  // The range is tested first because CPU_ISSET must not be given a core outside the set.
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
