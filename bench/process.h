// Child processes of the benchmark (relays and the echo server, started by the shared
// child process helper) and what the kernel tells about a process: CPU time used,
// resident memory, threads, children. Every child is ended by its own process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace bench {

// A child of the benchmark, or none.
using Child = std::unique_ptr<test_support::ChildProcess>;

// The options of every child of the benchmark: argv[0] is looked up in PATH when it has
// no slash, standard output is piped (Child::NextLine reads it) and standard error is
// the benchmark's; with core >= 0 the child runs on that core only. Should the benchmark
// itself be killed, its children end with it.
test_support::ChildOptions ChildOptionsFor(std::vector<std::string> argv, int core = -1);
// Runs a program to its end, at most timeout_s (then it is killed); returns its exit code.
int RunToEnd(const std::vector<std::string>& argv, double timeout_s);
// SIGTERM, then SIGKILL if the process is still there after grace_s; reaps it. Nothing
// when there is no child.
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
