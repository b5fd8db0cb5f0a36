// Child processes of the benchmark (relays and the echo server) and what the kernel
// tells about a process: CPU time used, resident memory, threads, children. Every child
// is ended by its own process id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  std::string directory;          // empty: the current one
  std::string stdout_file;        // empty: a pipe that the parent reads (Child::output)
  std::string stderr_file;        // empty: inherited
  int core = -1;                  // >= 0: the child runs on this core only
};

struct Child {
  pid_t pid = -1;
  int output = -1;  // the read end of the child's standard output, when piped
};

// Throws when the process cannot be made; a program that cannot be started exits 127.
Child Spawn(const SpawnOptions& options);
// One line of the child's piped output, waiting at most timeout_s; nothing at the end.
std::optional<std::string> ReadLine(const Child& child, double timeout_s);
// Runs a program to its end, at most timeout_s (then it is killed); returns its exit code.
int RunToEnd(const std::vector<std::string>& argv, double timeout_s);
// SIGTERM, then SIGKILL if the process is still there after grace_s; reaps it.
void Stop(Child& child, double grace_s = 3.0);
// Ends a process that is not our child (a child of one of ours) and waits until it is gone.
void StopForeign(pid_t pid, double grace_s = 1.0);

// User plus system CPU seconds of the process, all its threads (ended ones too), from the
// kernel's CPU-time clock of the process; 0 when there is no such process. (The
// clock-tick figures of /proc/PID/stat lag behind for young processes.)
double CpuSeconds(pid_t pid);
// The same for the calling process.
double OwnCpuSeconds();
// Busy seconds of the cores (everything but idle and I/O wait), from /proc/stat.
double CoreBusySeconds(const std::vector<int>& cores);
// Resident memory in KiB (VmRSS) and thread count, from /proc/PID/status.
long ResidentKiB(pid_t pid);
int ThreadCount(pid_t pid);
// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid);

// Pins the calling thread (and what it starts from now on) to one core.
bool PinToCore(int core);
// Whether a core is among those this process may run on.
bool CoreUsable(int core);
// The full path of a program found in PATH; empty when there is none.
std::string FindInPath(const std::string& program);
void SleepSeconds(double seconds);

}  // namespace bench
