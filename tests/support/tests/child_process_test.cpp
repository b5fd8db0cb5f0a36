// The child process helper against small shell scripts: what reaches the child (folder,
// environment, descriptors), what comes back (output, error, lines, exit), and that every
// wait keeps to its time and no child outlives its object.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Runs real /bin/sh scripts under ChildProcess and compares what comes back with what each script
// is known to print, write or exit with. Scripts that must be in a known state before they are
// signalled or timed print a line such as "up" first, and the test waits for that line. Each test
// makes its TempDir before its children, so destruction in reverse order ends the children before
// their folder is removed. Time limits are far wider than the expected delays, so that a busy
// machine does not fail a test.
std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The conversion to double keeps the fraction: 200 ms comes back as 0.2, which callers compare
// with bounds such as 0.15.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// an exception ending the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process that is gone: neither running nor a zombie waiting for its parent.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildProcess, CapturesOutputAndErrorApartAndGivesTheExitCode) {
  TempDir dir;
  ChildProcess child(Shell("printf 'to out'; printf 'to err' >&2; exit 3"), dir.Path());
  EXPECT_EQ(child.Wait(10000), 3);
  EXPECT_EQ(child.Out(), "to out");
  EXPECT_EQ(child.Err(), "to err");
  EXPECT_TRUE(child.Ended());
  EXPECT_EQ(child.EndSignal(), 0);
  // Asked again once it has ended, it tells the same at once.
  const auto start = Clock::now();
  EXPECT_EQ(child.Wait(0), 3);
  EXPECT_LT(SecondsSince(start), 1.0);
}

TEST(ChildProcess, RunsInItsFolderWithTheEnvironmentChanged) {
  TempDir dir;
  ::setenv("TEST_SUPPORT_UNSET_ME", "still here", 1);
  ::setenv("TEST_SUPPORT_KEPT", "kept", 1);
  ::setenv("TEST_SUPPORT_REPLACED", "old", 1);
  // By name: the program is looked up in PATH.
  ChildProcess child({"sh", "-c",
                      "pwd -P; echo \"${TEST_SUPPORT_UNSET_ME-unset}|$TEST_SUPPORT_KEPT|"
                      "$TEST_SUPPORT_REPLACED|$TEST_SUPPORT_NEW|${TEST_SUPPORT_EMPTY-unset}\""},
                     dir.Path(),
                     {{"TEST_SUPPORT_UNSET_ME", nullptr},
                      {"TEST_SUPPORT_REPLACED", std::string("new")},
                      {"TEST_SUPPORT_NEW", "added"},
                      {"TEST_SUPPORT_EMPTY", ""}});
  ASSERT_EQ(child.Wait(10000), 0) << child.Err();
  // In the script, "-" without a colon puts in "unset" only for a variable that does not exist.
  // The removed variable therefore prints "unset", while the one set to "" prints nothing and the
  // line ends in "|". The folder is made canonical because pwd -P resolves symbolic links.
  EXPECT_EQ(child.Out(),
            std::filesystem::canonical(dir.Path()).string() + "\nunset|kept|new|added|\n");
  ::unsetenv("TEST_SUPPORT_UNSET_ME");
  ::unsetenv("TEST_SUPPORT_KEPT");
  ::unsetenv("TEST_SUPPORT_REPLACED");
}

TEST(ChildProcess, AProgramThatCannotStartOrAFolderThatCannotBeEnteredEndIt) {
  TempDir dir;
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string directory;
    int exit_code;
  } cases[] = {
      {"no such program", {dir.PathOf("missing")}, dir.Path(), 127},
      {"no such program on PATH", {"test-support-no-such-program"}, dir.Path(), 127},
      {"no such folder", {"/bin/true"}, dir.PathOf("missing"), 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child(c.argv, c.directory);
    // A failed start shows up as an ordinary exit code: the constructor is expected to return
    // normally in all three cases.
    EXPECT_EQ(child.Wait(10000), c.exit_code);
  }
}

TEST(ChildProcess, EveryWaitKeepsToItsTime) {
  TempDir dir;
  // With exec, sleep takes over the shell's process id, so the SIGTERM below reaches sleep itself
  // and no grandchild is left holding the pipes open.
  ChildProcess child(Shell("echo started; exec sleep 30"), dir.Path());
  // Taking this line here matters for the NextLine entry below, which would otherwise return
  // "started" at once instead of running out of time.
  ASSERT_EQ(child.NextLine(10000), "started");
  // Each entry turns its wait's way of saying "not in time" into false. Wait says it with -1, so
  // it is compared; the others give false or an empty optional.
  const struct {
    const char* what;
    std::function<bool()> wait;
  } waits[] = {
      {"Wait", [&] { return child.Wait(200) != -1; }},
      {"WaitUntilEnded", [&] { return child.WaitUntilEnded(200); }},
      {"WaitForOutput", [&] { return child.WaitForOutput("never", 200); }},
      {"WaitForError", [&] { return child.WaitForError("never", 200); }},
      {"ReadUntil", [&] { return child.ReadUntil([] { return false; }, 200); }},
      {"NextLine", [&] { return child.NextLine(200).has_value(); }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.what);
    const auto start = Clock::now();
    EXPECT_FALSE(w.wait());
    const double took = SecondsSince(start);
    // The lower bound shows that the wait did not return early, with some slack below 200 ms; the
    // upper one, that it did not last until the sleep of 30 s ended.
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 5.0);
  }
  EXPECT_FALSE(child.Ended());
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10000), -1);  // ended by a signal: no exit code
  // Wait gives -1 both for a time-out and for a signal; EndSignal tells the two apart.
  EXPECT_EQ(child.EndSignal(), SIGTERM);
}

TEST(ChildProcess, AWaitForOutputReturnsAsSoonAsItComesOrTheOutputEnds) {
  TempDir dir;
  {
    // After "ready" the child stays alive and silent for 30 s, so a quick return can only come
    // from the text itself, not from the end of the output.
    ChildProcess child(Shell("sleep 0.2; echo ready >&2; exec sleep 30"), dir.Path());
    const auto start = Clock::now();
    EXPECT_TRUE(child.WaitForError("ready\n", 20000));
    EXPECT_LT(SecondsSince(start), 10.0);
  }
  {
    // Both streams closed: nothing more can come, so the wait gives up before its time.
    ChildProcess child(Shell("exec >&- 2>&-; exec sleep 30"), dir.Path());
    const auto start = Clock::now();
    EXPECT_FALSE(child.WaitForOutput("never", 20000));
    EXPECT_LT(SecondsSince(start), 10.0);
  }
}

TEST(ChildProcess, StopEndsWithSigtermOrElseSigkill) {
  TempDir dir;
  const struct {
    const char* what;
    std::string script;
    int signal_number;
  } cases[] = {
      {"ends on SIGTERM", "echo up; exec sleep 30", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; echo up; while :; do sleep 1; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child(Shell(c.script), dir.Path());
    // The second script prints "up" after setting its trap, so seeing it proves that SIGTERM is
    // already ignored when Stop sends it.
    ASSERT_TRUE(child.WaitForOutput("up\n", 10000));
    const auto start = Clock::now();
    EXPECT_EQ(child.Stop(300), -1);
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_TRUE(child.Ended());
    EXPECT_EQ(child.EndSignal(), c.signal_number);
  }
  // A shell runs its trap only once the command in the foreground has finished, so the short
  // sleeps keep the answer to SIGTERM quick. The child then exits by itself within the grace, and
  // Stop returns its code, 7.
  ChildProcess clean(Shell("trap 'exit 7' TERM; echo up; while :; do sleep 0.05; done"),
                     dir.Path());
  ASSERT_TRUE(clean.WaitForOutput("up\n", 10000));
  EXPECT_EQ(clean.Stop(10000), 7);
}

TEST(ChildProcess, NoChildOutlivesItsObject) {
  TempDir dir;
  pid_t killed = -1;
  {
    // An ignored signal stays ignored across exec, so SIGTERM could not end this sleep. The grace
    // is 0 by default, which makes the destructor go straight to SIGKILL.
    ChildProcess child(Shell("trap '' TERM; echo up; exec sleep 30"), dir.Path());
    ASSERT_TRUE(child.WaitForOutput("up\n", 10000));
    killed = child.Pid();
  }
  // Signal 0 can still be sent to a zombie, so this also shows that the destructor collected the
  // child's exit status.
  EXPECT_TRUE(Gone(killed));

  // With a grace, it is asked to end first: it has time to say so.
  pid_t stopped = -1;
  {
    ChildOptions options;
    options.argv =
        Shell("trap 'echo asked > asked.txt; exit 0' TERM; echo up; while :; do sleep 0.05; done");
    options.directory = dir.Path();
    options.stop_grace_ms = 10000;
    ChildProcess child(options);
    ASSERT_TRUE(child.WaitForOutput("up\n", 10000));
    stopped = child.Pid();
  }
  EXPECT_TRUE(Gone(stopped));
  // The script's relative path lands in the child's folder. The file is there only if the trap
  // ran; SIGKILL at once would have left none.
  EXPECT_EQ(ReadFile(dir.PathOf("asked.txt")), "asked\n");
}

TEST(ChildProcess, OutputIsSplitIntoLinesAndKeptUpToItsLimit) {
  TempDir dir;
  ChildOptions options;
  options.argv =
      Shell("i=1; while [ $i -le 3000 ]; do echo \"line $i\"; i=$((i+1)); done; printf 'no end'");
  options.directory = dir.Path();
  options.keep_output = 100;
  ChildProcess child(options);
  long seen = 0;
  std::string wrong;
  // Setting the handler after the start loses no lines, because the pipe is read only when this
  // process waits or reads.
  child.OnEachLine([&](const std::string& line) {
    ++seen;
    if (wrong.empty() && line != "line " + std::to_string(seen)) wrong = line;
  });
  ASSERT_EQ(child.Wait(20000), 0);
  // The closing "no end" has no newline, so it is neither counted nor taken as the last line.
  EXPECT_EQ(child.Lines(), 3000);
  EXPECT_EQ(seen, 3000);
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(child.LastLine(), "line 3000");
  ASSERT_EQ(child.Out().size(), 100u);
  // Searching backwards from position 0 can match only there, which makes this a test of how the
  // text starts.
  EXPECT_EQ(child.Out().rfind("line 1\nline 2\n", 0), 0u);
}

TEST(ChildProcess, NextLineTakesEachWholeLineOnce) {
  TempDir dir;
  ChildProcess child(Shell("printf 'port 1\\n\\nsecond'; sleep 0.2; printf ' half\\nlast'"),
                     dir.Path());
  EXPECT_EQ(child.NextLine(10000), "port 1");
  // An empty line is a value, "", and differs from std::nullopt, which means that no line came.
  EXPECT_EQ(child.NextLine(10000), "");
  // The two halves are written 0.2 s apart; the first must be held back until its newline arrives.
  EXPECT_EQ(child.NextLine(10000), "second half");
  EXPECT_EQ(child.NextLine(10000), std::nullopt);  // "last" never ends: the output does
}

TEST(ChildProcess, AChildThatWritesMoreThanAPipeHoldsIsNotHeldUp) {
  TempDir dir;
  // A Linux pipe holds 65536 bytes by default, so the child can finish only if both pipes are
  // drained while Wait runs.
  ChildProcess child(Shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"), dir.Path());
  EXPECT_EQ(child.Wait(20000), 0);
  EXPECT_EQ(child.Out().size(), 1000000u);
  EXPECT_EQ(child.Err().size(), 300000u);
}

// Output into a file is read back as it grows, and is what the file holds in the end.
TEST(ChildProcess, OutputIntoAFileIsReadBack) {
  TempDir dir;
  ChildOptions options;
  options.argv = Shell("echo one; echo two >&2; sleep 0.3; echo three; exec sleep 30");
  options.directory = dir.Path();
  options.out = Sink::File(dir.PathOf("output.log"));
  options.err = Sink::SameAsOutput();
  ChildProcess child(options);
  ASSERT_TRUE(child.WaitForOutput("three\n", 10000)) << child.Out();
  EXPECT_EQ(child.Out(), "one\ntwo\nthree\n");
  EXPECT_EQ(child.Lines(), 3);
  EXPECT_EQ(child.Err(), "");
  EXPECT_EQ(child.Stop(5000), -1);
  EXPECT_EQ(ReadFile(dir.PathOf("output.log")), "one\ntwo\nthree\n");

  // Once the child has ended, a wait for what it never wrote gives up at once.
  options.argv = Shell("echo done");
  // The output still goes to output.log, which is made anew for this child; otherwise Out would
  // begin with the first child's three lines.
  options.err = Sink::Capture();
  ChildProcess ended(options);
  ASSERT_TRUE(ended.WaitUntilEnded(10000));
  const auto start = Clock::now();
  EXPECT_FALSE(ended.WaitForOutput("never", 20000));
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_EQ(ended.Out(), "done\n");
}

TEST(ChildProcess, OutputOnADescriptorOfTheCallersOrDiscarded) {
  TempDir dir;
  int fds[2];
  // Close-on-exec keeps the program from holding extra copies of either end beside its standard
  // output.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    ChildProcess child(Shell("echo mine; echo err >&2"), dir.Path(), {}, fds[1]);
    ::close(fds[1]);
    EXPECT_EQ(child.Wait(10000), 0);
    EXPECT_EQ(child.Out(), "");
    EXPECT_EQ(child.Err(), "err\n");
  }
  char buffer[64] = {};
  // Reading one byte less than the buffer holds leaves a final zero, which the string comparison
  // below needs.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer - 1), 5);
  EXPECT_STREQ(buffer, "mine\n");
  ::close(fds[0]);

  ChildOptions options;
  options.argv = Shell("echo gone; echo gone too >&2");
  options.out = Sink::Discard();
  options.err = Sink::Discard();
  ChildProcess discarded(options);
  EXPECT_EQ(discarded.Wait(10000), 0);
  EXPECT_EQ(discarded.Out(), "");
  EXPECT_EQ(discarded.Err(), "");
}

// What the child's own code is given to run before the program, and the core it runs on.
TEST(ChildProcess, TheChildIsSetUpBeforeTheProgramStarts) {
  TempDir dir;
  ChildOptions options;
  options.argv = Shell("ulimit -n; grep Cpus_allowed_list /proc/self/status");
  options.directory = dir.Path();
  options.in_child = [] {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes, the one that ulimit -n prints; limits survive exec, so the
    // shell reports 64.
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  };
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  // The lowest core open to this process is taken, since core 0 may be outside its allowed set.
  int core = 0;
  while (core < CPU_SETSIZE && !CPU_ISSET(core, &usable)) ++core;
  ASSERT_LT(core, CPU_SETSIZE);
  options.core = core;
  ChildProcess child(options);
  ASSERT_EQ(child.Wait(10000), 0) << child.Err();
  std::stringstream lines(child.Out());
  std::string limit, cores;
  std::getline(lines, limit);
  std::getline(lines, cores);
  EXPECT_EQ(limit, "64");
  // Skips the blanks after the colon: "Cpus_allowed_list:\t3" gives "3". A child still allowed
  // several cores would show a list or range such as "0-7" and fail.
  EXPECT_EQ(cores.substr(cores.find_first_not_of(" \t", cores.find(':') + 1)),
            std::to_string(core));
}

TEST(ChildProcess, SigpipeTakesItsDefaultActionInTheChild) {
  // Ignored here, as a program that writes to sockets has it; not so in the child, which
  // ends by it when it writes to a pipe that nobody can read.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ChildProcess writer(Shell("echo into the void; exit 0"), dir.Path(), {}, fds[1]);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  // Had SIGPIPE stayed ignored, echo would merely have failed and the script gone on to exit 0.
  EXPECT_EQ(writer.Wait(10000), -1);
  EXPECT_EQ(writer.EndSignal(), SIGPIPE);
}

}  // namespace
}  // namespace test_support
