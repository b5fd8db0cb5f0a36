// Tests of the socket layer through its Windows Sockets interface, with real UDP
// sockets on 127.0.0.1. Tests that look beneath the interface (kernel socket options,
// resolver codes, the IPX seam) are in winsock_posix_test.cpp.
#include "winsock.h"
#include "winsock_batch.h"
#include "winsock_provider.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winsock_errors.h"
#include "winsock_test_support.h"

namespace ws = winsock;
using namespace std::chrono_literals;

namespace {

using winsock_testing::kPatience;
using winsock_testing::Started;
using winsock_testing::WaitReadable;

ws::TSockAddr Loopback(ws::u_short port) {
  ws::TSockAddr record{};
  record.in.sin_family = ws::AF_INET;
  record.in.sin_port = ws::htons(port);
  record.in.sin_addr.s_addr = ws::inet_addr("127.0.0.1");
  return record;
}

// A UDP socket bound to 127.0.0.1 on a port the system picks, closed at the end.
class Udp {
 public:
  // Runs socket, bind and getsockname in that order, since the chosen port is known only after
  // bind. A constructor cannot return an error, so a failure leaves handle_ at INVALID_SOCKET,
  // with a half-made socket already closed, and tests must check ok() first. It needs a started
  // period, otherwise socket fails.
  Udp() {
    handle_ = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, ws::IPPROTO_UDP);
    if (handle_ == ws::INVALID_SOCKET) return;
    ws::TSockAddr any = Loopback(0);
    // The length goes in as the room available in address_ and is rewritten by getsockname, so it
    // has to be a variable.
    int length = sizeof address_;
    if (ws::bind(handle_, &any, sizeof any) != 0 ||
        ws::getsockname(handle_, &address_, &length) != 0) {
      ws::closesocket(handle_);
      handle_ = ws::INVALID_SOCKET;
    }
  }
  // Closes the handle even when the library has been cleaned up by then, because closesocket also
  // works outside a started period. Tests that start and end the library themselves depend on
  // this.
  ~Udp() {
    if (handle_ != ws::INVALID_SOCKET) ws::closesocket(handle_);
  }
  // Copying is barred because two owners would close one handle twice. Tests that need a list of
  // sockets hold them through unique_ptr.
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  bool ok() const { return handle_ != ws::INVALID_SOCKET; }
  ws::SOCKET handle() const { return handle_; }
  const ws::TSockAddr& address() const { return address_; }

  // Returns what sendto returns, so callers compare it with the payload size: "wake!" must give 5.
  // An empty payload is a valid datagram and gives 0, which is not an error.
  int SendTo(const Udp& to, const std::string& payload) const {
    return ws::sendto(handle_, payload.data(), static_cast<int>(payload.size()), 0, &to.address(),
                      sizeof(ws::TSockAddr));
  }

 private:
  ws::SOCKET handle_ = ws::INVALID_SOCKET;
  ws::TSockAddr address_{};
};

// A call's return value together with the last error of the thread that made it. The error must be
// carried along because another thread cannot read it.
struct Outcome {
  int result = 0;
  int error = 0;
};

// Runs call on another thread, gives it a moment to block, runs trigger, and returns
// what the call returned with its thread's last error. A call still blocked
// kPatience later is ended with release() and the test fails, so it always ends.
Outcome CallBlockedThen(const std::function<int()>& call, const std::function<void()>& trigger,
                        const std::function<void()>& release) {
  // These locals are shared with the thread by reference. That holds because the thread is joined
  // before the function returns, and the join also makes the writes to outcome visible here.
  Outcome outcome;
  std::promise<void> started;
  std::promise<void> done;
  std::thread caller([&] {
    started.set_value();
    outcome.result = call();
    // Read on the calling thread straight after the call, since the last error is kept per thread
    // and a later call could replace it.
    outcome.error = ws::WSAGetLastError();
    done.set_value();
  });
  // Waiting for this promise first means the 200 ms are counted from when the thread really runs,
  // not from when it was created.
  started.get_future().wait();
  std::this_thread::sleep_for(200ms);  // long enough to be inside the wait
  trigger();
  // The done promise allows a wait with a time limit, which join does not offer. On a timeout the
  // failure is recorded without leaving the function, so that release and join still run; leaving
  // with the thread unjoined would terminate the process.
  if (done.get_future().wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "the call was still blocked; releasing it";
    release();
  }
  caller.join();
  return outcome;
}

// Counts the entries of /proc/self/fd. The descriptor opened to read the directory is included,
// but it is there at each count, so comparing two counts is exact.
int OpenDescriptorCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------

TEST(WinsockErrors, ErrnoTable) {
  struct Case {
    int posix;
    int wsa;
  };
  const Case cases[] = {
      {EADDRINUSE, 10048},
      {ENOTSOCK, 10038},
      {EBADF, 10038},
      {EAFNOSUPPORT, 10047},
      {EMSGSIZE, 10040},
      {EINVAL, 10022},
      {EACCES, 10013},
      {EPERM, 10013},
      {ENOBUFS, 10055},
      {ENOMEM, 10055},
      {EMFILE, 10024},
      {ENFILE, 10024},
      {EADDRNOTAVAIL, 10049},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {ECONNREFUSED, 10061},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINTR, 10004},
      {EFAULT, 10014},
      {ENETDOWN, 10050},
      {ECONNRESET, 10054},
      {EOPNOTSUPP, 10045},
      {EPROTONOSUPPORT, 10043},
      {ENOPROTOOPT, 10042},
      {ESOCKTNOSUPPORT, 10044},
      {EDESTADDRREQ, 10039},
      {EPROTOTYPE, 10041},
      // No closer code: the generic system-call failure.
      {0, ws::WSASYSCALLFAILURE},
      {EIO, ws::WSASYSCALLFAILURE},
      {ENOENT, ws::WSASYSCALLFAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::ErrorFromErrno(c.posix), c.wsa) << "errno " << c.posix;
  }
}

TEST(WinsockErrors, LastErrorBelongsToTheCallingThread) {
  // Set before the other thread runs, so that a last error shared between threads would be
  // overwritten by that thread's failing socket call and show up in the final check.
  ws::WSASetLastError(ws::WSAEINVAL);
  int seen_there = 0;
  std::thread other([&] {
    // Clears this thread's value first, so that what is read afterwards can only come from the
    // failing socket call.
    ws::WSASetLastError(0);
    ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);  // not started: fails here
    seen_there = ws::WSAGetLastError();
  });
  other.join();
  EXPECT_EQ(seen_there, ws::WSANOTINITIALISED);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);
}

// ---------------------------------------------------------------------------

TEST(WinsockStartup, VersionTable) {
  struct Case {
    ws::u_short requested;
    int result;
    ws::u_short granted;
  };
  const Case cases[] = {
      {0x0000, ws::WSAVERNOTSUPPORTED, 0},
      {0x0001, ws::WSAVERNOTSUPPORTED, 0},
      {0x0100, ws::WSAVERNOTSUPPORTED, 0},
      {0x0101, 0, 0x0101},
      {0x0002, 0, 0x0002},
      {0x0202, 0, 0x0002},
      {0x0003, 0, 0x0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version 0x" << std::hex << c.requested);
    ws::WSAData data{};
    ASSERT_EQ(ws::WSAStartup(c.requested, &data), c.result);
    if (c.result != 0) {
      // Not started: the first later call still fails.
      EXPECT_EQ(ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0), ws::INVALID_SOCKET);
      EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
      continue;
    }
    EXPECT_EQ(data.wVersion, c.granted);
    // The highest version offered is reported as 2.0 whatever was granted, also when the caller
    // got 1.1.
    EXPECT_EQ(data.wHighVersion, 0x0002);
    EXPECT_GT(std::strlen(data.szDescription), 0u);
    // Ends the period inside the loop so that the next row begins unstarted. A refused version
    // must not be cleaned up, as it opened no period.
    EXPECT_EQ(ws::WSACleanup(), 0);
  }
}

// Starts are counted, whatever version each asked for. Two starts and one cleanup leave the
// library usable, the second cleanup ends it, and a third fails with WSANOTINITIALISED and does
// not push the count below zero.
TEST(WinsockStartup, NestedStartsNeedAsManyCleanups) {
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  ASSERT_EQ(ws::WSAStartup(0x0101, &data), 0);
  ASSERT_EQ(ws::WSACleanup(), 0);
  {
    Udp still_started;
    EXPECT_TRUE(still_started.ok());
  }
  ASSERT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0), ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
  EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
}

// What the start/stop hook saw: how often each routine ran, whether the library was
// started while it ran, and whether two ever ran at once.
struct HookLog {
  std::atomic<int> starts{0}, stops{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Each flag begins at its good value and is changed only by a bad observation, so one wrong run
  // among hundreds stays visible at the end. They are atomic because the hook runs on several
  // threads.
  std::atomic<bool> start_saw_library{true}, stop_saw_library{false};
};
// Global because the hook is installed as two plain functions that carry no state of their own.
// The counts add up over the whole test, which is why its later checks compare totals or use a
// lower bound.
HookLog hook_log;

// Finds out whether a period is open by making a socket, which fails outside one, and closes it at
// once. Called from inside the hook, it shows the state of the library at exactly that moment.
bool LibraryStarted() {
  const ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);
  if (s == ws::INVALID_SOCKET) return false;
  ws::closesocket(s);
  return true;
}

// Marks a hook routine as running. fetch_add returns the count before the addition, so anything
// but 0 means another routine is still inside. The short sleep keeps the routine open long enough
// for an overlap to be noticed. Each caller must lower the count again as its last step.
void Enter() {
  if (hook_log.inside.fetch_add(1) != 0) hook_log.overlapped = true;
  std::this_thread::sleep_for(100us);
}

void LoggedStart() {
  Enter();
  // The probe runs between Enter and the decrement, so that it is part of the stretch in which no
  // second routine may run.
  if (!LibraryStarted()) hook_log.start_saw_library = false;
  ++hook_log.starts;
  --hook_log.inside;
}

void LoggedStop() {
  Enter();
  // A socket that can still be made here would mean that the stop routine ran before the period
  // had ended.
  if (LibraryStarted()) hook_log.stop_saw_library = true;
  ++hook_log.stops;
  --hook_log.inside;
}

// The hook's start runs at the first WSAStartup, with the library already started; its
// stop at the last WSACleanup, with the library ended. Nested calls run neither, and
// calls from many threads at once never run two at a time.
TEST(WinsockStartup, TheStartStopHookRunsAtTheFirstStartAndTheLastCleanupOnly) {
  // Installed before the first start of this test, while no period is open, so that the exact
  // counts below cover complete periods.
  ws::SetStartStopHook(&LoggedStart, &LoggedStop);
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  EXPECT_EQ(hook_log.starts, 1);
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  ASSERT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(hook_log.starts, 1);
  EXPECT_EQ(hook_log.stops, 0);
  ASSERT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(hook_log.stops, 1);
  EXPECT_EQ(ws::WSACleanup(), ws::SOCKET_ERROR);  // not started: no stop either
  EXPECT_EQ(hook_log.stops, 1);

  // Threads start and end the library against each other. Their periods may merge when one starts
  // before another has cleaned up, so the number of hook runs is not fixed: it lies between 2 and
  // 801, counting the one from the first part.
  constexpr int kThreads = 4, kCycles = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // Each thread fills its own record, because writing one shared record from several threads
      // would be a data race in the test itself.
      ws::WSAData mine{};
      for (int i = 0; i < kCycles; ++i) {
        if (ws::WSAStartup(2, &mine) == 0) ws::WSACleanup();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(hook_log.overlapped);
  // With every start matched by a cleanup and all threads joined, each period that ran the start
  // routine must also have run the stop routine.
  EXPECT_EQ(hook_log.starts.load(), hook_log.stops.load());
  EXPECT_GE(hook_log.starts, 2);
  EXPECT_TRUE(hook_log.start_saw_library);
  EXPECT_FALSE(hook_log.stop_saw_library);

  // Taken out while no period is open, so that a start routine is not left without its stop, and
  // so that later tests run without the hook.
  ws::SetStartStopHook(nullptr, nullptr);  // taken out: nothing runs any more
  const int starts = hook_log.starts, stops = hook_log.stops;
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  ASSERT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(hook_log.starts, starts);
  EXPECT_EQ(hook_log.stops, stops);
}

// Lowers the soft limit of open files to half the hard one, then starts and ends the
// library twice; ends the process with 0 when the first start alone put the limit back
// up to the hard one.
[[noreturn]] void LowerTheOpenFilesLimitAndStartTwice(rlim_t hard) {
  // Only the soft limit is lowered. The hard one is passed back unchanged, because an ordinary
  // process that lowered it could not raise it again. With a hard limit of 4096 the soft one
  // becomes 2048.
  const auto lower = [hard] {
    rlimit low{};
    low.rlim_cur = hard / 2;
    low.rlim_max = hard;
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
  };
  const auto soft = [] {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  };
  ws::WSAData data{};
  if (!lower() || ws::WSAStartup(2, &data) != 0) std::_Exit(2);
  if (soft() != hard) std::_Exit(3);
  ws::WSACleanup();
  if (!lower() || ws::WSAStartup(2, &data) != 0) std::_Exit(4);
  if (soft() != hard / 2) std::_Exit(5);
  ws::WSACleanup();
  std::_Exit(0);
}

// The first WSAStartup of a process raises the soft limit of open files to the hard one,
// once: a limit lowered afterwards stays lowered through later started periods. Run in
// a process of its own, where no WSAStartup has been made yet.
TEST(WinsockStartup, TheFirstStartRaisesTheOpenFilesLimitOncePerProcess) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Half of the hard limit has to be a real number that differs from it and still leaves room to
  // work, so an unlimited or very small hard limit skips the test.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 64) {
    GTEST_SKIP() << "no finite hard limit of open files to raise to";
  }
  // In this style the death test runs the program afresh for the child instead of only forking. A
  // plain fork would copy a process in which earlier tests may have used up the first start
  // already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LowerTheOpenFilesLimitAndStartTwice(limit.rlim_max), ::testing::ExitedWithCode(0),
              "");
}

// A handle made in a started period, then every call after the cleanup: all fail with
// WSANOTINITIALISED except closesocket and the conversions.
TEST(WinsockStartup, CallsOutsideAStartedPeriodFail) {
  // The socket is made while started and stays valid after the cleanup, so the failures below come
  // from the ended period and not from a bad handle.
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  const ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);
  ASSERT_NE(s, ws::INVALID_SOCKET);
  ASSERT_EQ(ws::WSACleanup(), 0);

  ws::TSockAddr record = Loopback(9);
  int record_len = sizeof record;
  char buf[8] = {};
  // The number 1 as four bytes in little-endian order, the form in which setsockopt takes an
  // integer value.
  const char one[4] = {1, 0, 0, 0};
  ws::fd_set set;
  ws::FD_ZERO(&set);
  ws::FD_SET(s, &set);
  ws::timeval zero{0, 0};
  struct Case {
    const char* name;
    // Each call is wrapped to return a bool because they report failure in different ways:
    // INVALID_SOCKET, SOCKET_ERROR or a null pointer.
    std::function<bool()> fails;  // true when the call reported a failure
  };
  const Case cases[] = {
      {"socket", [] { return ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0) == ws::INVALID_SOCKET; }},
      {"bind", [&] { return ws::bind(s, &record, sizeof record) == ws::SOCKET_ERROR; }},
      {"setsockopt",
       [&] {
         return ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_BROADCAST, one, 4) == ws::SOCKET_ERROR;
       }},
      {"getsockname", [&] { return ws::getsockname(s, &record, &record_len) == ws::SOCKET_ERROR; }},
      {"recvfrom",
       [&] {
         return ws::recvfrom(s, buf, sizeof buf, 0, &record, &record_len) == ws::SOCKET_ERROR;
       }},
      {"sendto",
       [&] { return ws::sendto(s, buf, 1, 0, &record, sizeof record) == ws::SOCKET_ERROR; }},
      {"select", [&] { return ws::select(0, &set, nullptr, nullptr, &zero) == ws::SOCKET_ERROR; }},
      {"gethostname", [&] { return ws::gethostname(buf, sizeof buf) == ws::SOCKET_ERROR; }},
      {"gethostbyname", [] { return ws::gethostbyname("127.0.0.1") == nullptr; }},
  };
  for (const Case& c : cases) {
    // Cleared before each call so that an error left by the previous row cannot pass for this one.
    ws::WSASetLastError(0);
    EXPECT_TRUE(c.fails()) << c.name;
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED) << c.name;
  }
  EXPECT_EQ(ws::inet_addr("10.0.0.1"), ws::htonl(0x0a000001));
  EXPECT_STREQ(ws::inet_ntoa(ws::in_addr{ws::htonl(0x0a000001)}), "10.0.0.1");
  EXPECT_EQ(ws::closesocket(s), 0);
}

TEST(WinsockStartup, CyclesLeaveNoDescriptorsBehind) {
  // Taken before the test's first start, so that whatever a period opens inside the library must
  // be closed again by its last cleanup. With 100 cycles even one descriptor left per cycle gives
  // a difference of 100.
  const int before = OpenDescriptorCount();
  for (int cycle = 0; cycle < 100; ++cycle) {
    ws::WSAData data{};
    ASSERT_EQ(ws::WSAStartup(2, &data), 0);
    ASSERT_EQ(ws::WSAStartup(2, &data), 0);
    {
      // The inner block closes the socket before the cleanups. The select is there so that each
      // cycle also goes through the waiting code, and with nothing sent it returns 0 at once.
      Udp socket;
      ASSERT_TRUE(socket.ok());
      ws::fd_set set;
      ws::FD_ZERO(&set);
      ws::FD_SET(socket.handle(), &set);
      ws::timeval zero{0, 0};
      ASSERT_EQ(ws::select(0, &set, nullptr, nullptr, &zero), 0);
    }
    ASSERT_EQ(ws::WSACleanup(), 0);
    ASSERT_EQ(ws::WSACleanup(), 0);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// ---------------------------------------------------------------------------

using WinsockHandles = Started;

TEST_F(WinsockHandles, SocketKindsTable) {
  struct Case {
    int af;
    int type;
    int protocol;
    int error;  // 0: a socket is made
  };
  const Case cases[] = {
      {ws::AF_INET, ws::SOCK_DGRAM, 0, 0},
      {ws::AF_INET, ws::SOCK_DGRAM, ws::IPPROTO_UDP, 0},
      {ws::AF_INET, ws::SOCK_STREAM, 0, ws::WSAESOCKTNOSUPPORT},
      {ws::AF_INET, 3, 0, ws::WSAESOCKTNOSUPPORT},
      {ws::AF_INET, ws::SOCK_DGRAM, 6, ws::WSAEPROTONOSUPPORT},
      {ws::AF_UNSPEC, ws::SOCK_DGRAM, 0, ws::WSAEAFNOSUPPORT},
      {23, ws::SOCK_DGRAM, 0, ws::WSAEAFNOSUPPORT},
      {ws::AF_IPX, ws::SOCK_DGRAM, ws::NSPROTO_IPX, ws::WSAEAFNOSUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.af << "/" << c.type << "/" << c.protocol);
    // Cleared for each row so that the code checked after a refusal was set by this call.
    ws::WSASetLastError(0);
    const ws::SOCKET s = ws::socket(c.af, c.type, c.protocol);
    if (c.error == 0) {
      ASSERT_NE(s, ws::INVALID_SOCKET);
      EXPECT_EQ(ws::closesocket(s), 0);
    } else {
      EXPECT_EQ(s, ws::INVALID_SOCKET);
      EXPECT_EQ(ws::WSAGetLastError(), c.error);
    }
  }
}

// Every call on a handle this library did not make, or has closed, is WSAENOTSOCK.
TEST_F(WinsockHandles, UnknownHandlesAreNotSockets) {
  const ws::SOCKET closed = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);
  ASSERT_NE(closed, ws::INVALID_SOCKET);
  ASSERT_EQ(ws::closesocket(closed), 0);
  // The list mixes values that were never handed out with one that was valid until a moment ago. 0
  // and 2 are usually open descriptors of the process, standard input and standard error, so the
  // library has to check its own record of handles: passing closesocket(2) on to the system would
  // close standard error.
  const ws::SOCKET handles[] = {ws::INVALID_SOCKET, 12345, closed, 0, 2};

  ws::TSockAddr record = Loopback(9);
  int record_len = sizeof record;
  char buf[8] = {};
  const char one[4] = {1, 0, 0, 0};
  for (ws::SOCKET s : handles) {
    // The set is built anew for each handle, holding that handle alone, so that select has nothing
    // valid to wait for.
    ws::fd_set set;
    ws::FD_ZERO(&set);
    ws::FD_SET(s, &set);
    ws::timeval zero{0, 0};
    struct Case {
      const char* name;
      std::function<int()> call;
    };
    const Case cases[] = {
        {"bind", [&] { return ws::bind(s, &record, sizeof record); }},
        {"setsockopt", [&] { return ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_BROADCAST, one, 4); }},
        {"getsockname", [&] { return ws::getsockname(s, &record, &record_len); }},
        {"recvfrom", [&] { return ws::recvfrom(s, buf, sizeof buf, 0, &record, &record_len); }},
        {"sendto", [&] { return ws::sendto(s, buf, 1, 0, &record, sizeof record); }},
        {"select", [&] { return ws::select(0, &set, nullptr, nullptr, &zero); }},
        {"closesocket", [&] { return ws::closesocket(s); }},
    };
    for (const Case& c : cases) {
      ws::WSASetLastError(0);
      EXPECT_EQ(c.call(), ws::SOCKET_ERROR) << c.name << " on " << s;
      EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK) << c.name << " on " << s;
    }
  }
}

TEST_F(WinsockHandles, DefaultProviderHasNoIpxNetwork) {
  const ws::SOCKET s = ws::socket(ws::AF_IPX, ws::SOCK_DGRAM, ws::NSPROTO_IPX);
  EXPECT_EQ(s, ws::INVALID_SOCKET);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEAFNOSUPPORT);
  const char one[4] = {1, 0, 0, 0};
  // The failed handle is used on purpose: a caller that goes on after a refused socket gets
  // WSAENOTSOCK from the next call.
  EXPECT_EQ(ws::setsockopt(s, ws::SOL_SOCKET, ws::SO_BROADCAST, one, 4), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
}

// ---------------------------------------------------------------------------

using WinsockUdp = Started;

TEST_F(WinsockUdp, BindChecks) {
  Udp first;
  ASSERT_TRUE(first.ok());
  // Stays unbound through the whole table. A refused bind must not leave it half bound, or the
  // rows after it would report WSAEINVAL as for a bound socket.
  const ws::SOCKET second = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);
  ASSERT_NE(second, ws::INVALID_SOCKET);
  // Only the family is filled in. That is enough, because an AF_INET socket refuses the record for
  // its family.
  ws::TSockAddr ipx{};
  ipx.ipx.sa_family = ws::AF_IPX;
  struct Case {
    const char* name;
    ws::SOCKET s;
    const ws::TSockAddr* record;
    int length;
    int error;
  };
  // A full record is 16 bytes, so 15 is the longest length that is still too short. The bound
  // socket is given its own address again and must answer WSAEINVAL, not WSAEADDRINUSE: being
  // bound already counts before the port being taken.
  const Case cases[] = {
      {"port in use", second, &first.address(), 16, ws::WSAEADDRINUSE},
      {"already bound", first.handle(), &first.address(), 16, ws::WSAEINVAL},
      {"short record", second, &first.address(), 15, ws::WSAEFAULT},
      {"no record", second, nullptr, 16, ws::WSAEFAULT},
      {"IPX record", second, &ipx, 16, ws::WSAEAFNOSUPPORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::bind(c.s, c.record, c.length), ws::SOCKET_ERROR) << c.name;
    EXPECT_EQ(ws::WSAGetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(ws::closesocket(second), 0);
}

TEST_F(WinsockUdp, GetsocknameReportsTheChosenPort) {
  const ws::SOCKET s = ws::socket(ws::AF_INET, ws::SOCK_DGRAM, 0);
  ASSERT_NE(s, ws::INVALID_SOCKET);
  ws::TSockAddr name{};
  int length = sizeof name;
  EXPECT_EQ(ws::getsockname(s, &name, &length), ws::SOCKET_ERROR);  // not bound yet
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEINVAL);

  const ws::TSockAddr any_port = Loopback(0);
  ASSERT_EQ(ws::bind(s, &any_port, sizeof any_port), 0);
  // The length is the caller's room on the way in and the size written on the way out: 15 is
  // refused, while 64 is accepted and comes back as 16.
  length = 15;
  EXPECT_EQ(ws::getsockname(s, &name, &length), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
  length = 64;
  ASSERT_EQ(ws::getsockname(s, &name, &length), 0);
  EXPECT_EQ(length, 16);
  EXPECT_EQ(name.in.sin_family, ws::AF_INET);
  EXPECT_NE(name.in.sin_port, 0);
  EXPECT_EQ(name.in.sin_addr.s_addr, ws::inet_addr("127.0.0.1"));

  // The reported port is the real one: a datagram sent there arrives.
  Udp sender;
  ASSERT_TRUE(sender.ok());
  ASSERT_EQ(ws::sendto(sender.handle(), "x", 1, 0, &name, sizeof name), 1);
  ASSERT_TRUE(WaitReadable(s));
  char buf[4];
  ASSERT_EQ(ws::recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr), 1);
  EXPECT_EQ(ws::closesocket(s), 0);
}

// Datagrams sent one at a time and received with a given buffer: one longer than
// the buffer is used up and reported as WSAEMSGSIZE, and the next arrives whole.
TEST_F(WinsockUdp, ReceiveNeverReturnsACutDatagram) {
  Udp sender, receiver;
  ASSERT_TRUE(sender.ok() && receiver.ok());
  struct Case {
    int sent;
    int buffer;
    int result;  // bytes, or SOCKET_ERROR for WSAEMSGSIZE
  };
  // The sizes lie on both sides of the limit. An empty datagram fits even a buffer of 0 bytes,
  // while one byte does not. 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP
  // header and 8 of UDP header.
  const Case cases[] = {
      {100, 64, ws::SOCKET_ERROR},
      {50, 64, 50},
      {64, 64, 64},
      {0, 64, 0},
      {1, 0, ws::SOCKET_ERROR},
      {0, 0, 0},
      {65507, 65506, ws::SOCKET_ERROR},
      {65507, 65507, 65507},
  };
  // Runs on from case to case so that payloads begin with different letters. The first takes 100
  // letters, so the second begins at 100 % 26 = 22, which is 'w', and left-over bytes of the first
  // datagram would be noticed.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sent << " bytes into " << c.buffer);
    std::string payload(static_cast<size_t>(c.sent), '\0');
    for (char& ch : payload) ch = static_cast<char>('a' + serial++ % 26);
    ASSERT_EQ(sender.SendTo(receiver, payload), c.sent);
    ASSERT_TRUE(WaitReadable(receiver.handle()));

    // One byte more than recvfrom is told about, filled with '#', which no payload contains. If
    // that byte has changed, the call wrote past the given length. The extra byte also keeps the
    // vector from being empty when the buffer length is 0.
    std::vector<char> buf(static_cast<size_t>(c.buffer) + 1, '#');
    ws::TSockAddr from{};
    int from_len = sizeof from;
    const int got = ws::recvfrom(receiver.handle(), buf.data(), c.buffer, 0, &from, &from_len);
    ASSERT_EQ(got, c.result);
    if (got == ws::SOCKET_ERROR) {
      EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMSGSIZE);
      // The oversize datagram is not received again here. The next case then checks that it was
      // used up, because its first receive must return the new payload.
      continue;
    }
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)), payload);
    EXPECT_EQ(buf[static_cast<size_t>(c.buffer)], '#');
    EXPECT_EQ(from_len, 16);
    EXPECT_EQ(std::memcmp(&from, &sender.address(), sizeof from), 0);
  }
  // Nothing is left over from the cut datagrams.
  ws::fd_set set;
  ws::FD_ZERO(&set);
  ws::FD_SET(receiver.handle(), &set);
  ws::timeval zero{0, 0};
  EXPECT_EQ(ws::select(0, &set, nullptr, nullptr, &zero), 0);
}

// Argument errors are found before anything is taken from the socket.
TEST_F(WinsockUdp, ReceiveAndSendCheckArguments) {
  Udp a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  // This datagram waits in b during the whole table. If a refused call took it, the last recvfrom
  // would find nothing, so its arrival proves that the arguments are checked first.
  ASSERT_EQ(a.SendTo(b, "kept"), 4);
  ASSERT_TRUE(WaitReadable(b.handle()));
  char buf[16];
  ws::TSockAddr record{};
  // One byte short of a record. It is a variable because recvfrom takes the length by pointer.
  int short_len = 15;
  ws::TSockAddr ipx{};
  ipx.ipx.sa_family = ws::AF_IPX;
  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  };
  const Case cases[] = {
      {"recvfrom short from",
       [&] { return ws::recvfrom(b.handle(), buf, sizeof buf, 0, &record, &short_len); },
       ws::WSAEFAULT},
      {"recvfrom from without length",
       [&] { return ws::recvfrom(b.handle(), buf, sizeof buf, 0, &record, nullptr); },
       ws::WSAEFAULT},
      {"recvfrom flags",
       [&] { return ws::recvfrom(b.handle(), buf, sizeof buf, 2, nullptr, nullptr); },
       ws::WSAEOPNOTSUPP},
      {"recvfrom negative length",
       [&] { return ws::recvfrom(b.handle(), buf, -1, 0, nullptr, nullptr); }, ws::WSAEFAULT},
      {"sendto short record", [&] { return ws::sendto(a.handle(), "x", 1, 0, &b.address(), 15); },
       ws::WSAEFAULT},
      {"sendto no record", [&] { return ws::sendto(a.handle(), "x", 1, 0, nullptr, 16); },
       ws::WSAEFAULT},
      {"sendto IPX record", [&] { return ws::sendto(a.handle(), "x", 1, 0, &ipx, 16); },
       ws::WSAEAFNOSUPPORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), ws::SOCKET_ERROR) << c.name;
    EXPECT_EQ(ws::WSAGetLastError(), c.error) << c.name;
  }
  ASSERT_EQ(ws::recvfrom(b.handle(), buf, sizeof buf, 0, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(buf, 4), "kept");
}

TEST_F(WinsockUdp, SetsockoptTable) {
  Udp s;
  ASSERT_TRUE(s.ok());
  // Four bytes holding 1. In the table this pointer only tells whether a value is given; the bytes
  // really passed come from the longer copy made in the loop.
  const char on[4] = {1, 0, 0, 0};
  struct Case {
    int level;
    int option;
    const char* value;
    int length;
    int error;  // 0: accepted
  };
  // A value needs at least four bytes: 3 and 2 are refused with WSAEFAULT, while 8 is accepted.
  // Options other than the three offered here give WSAENOPROTOOPT, even with a valid value.
  const Case cases[] = {
      {ws::SOL_SOCKET, ws::SO_BROADCAST, on, 4, 0},
      {ws::SOL_SOCKET, ws::SO_BROADCAST, on, 8, 0},
      {ws::SOL_SOCKET, ws::SO_BROADCAST, on, 3, ws::WSAEFAULT},
      {ws::SOL_SOCKET, ws::SO_BROADCAST, nullptr, 4, ws::WSAEFAULT},
      {ws::SOL_SOCKET, ws::SO_RCVBUF, on, 4, 0},
      {ws::SOL_SOCKET, ws::SO_SNDBUF, on, 4, 0},
      {ws::SOL_SOCKET, ws::SO_RCVBUF, on, 2, ws::WSAEFAULT},
      {ws::SOL_SOCKET, 0x0004 /* SO_REUSEADDR */, on, 4, ws::WSAENOPROTOOPT},
      {0 /* IPPROTO_IP */, 4 /* IP_TTL */, on, 4, ws::WSAENOPROTOOPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << "/" << c.option << "/" << c.length);
    std::vector<char> value(on, on + 4);
    // Padded to 8 bytes so that the row with length 8 points at memory that is really there.
    value.resize(8, 0);
    const int result =
        ws::setsockopt(s.handle(), c.level, c.option, c.value ? value.data() : nullptr, c.length);
    if (c.error == 0) {
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_EQ(result, ws::SOCKET_ERROR);
      EXPECT_EQ(ws::WSAGetLastError(), c.error);
    }
  }
}

// recvfrom and select without a time limit return once a datagram arrives.
TEST_F(WinsockUdp, UnlimitedWaitsEndWhenADatagramArrives) {
  Udp sender, receiver;
  ASSERT_TRUE(sender.ok() && receiver.ok());
  struct Case {
    const char* name;
    std::function<int()> wait;
    int result;
  };
  // The buffer and the set are shared between the waiting thread and this one. They are touched
  // here only after CallBlockedThen has joined that thread, so the two uses do not overlap.
  char buf[16];
  ws::fd_set set;
  const Case cases[] = {
      {"select",
       [&] {
         ws::FD_ZERO(&set);
         ws::FD_SET(receiver.handle(), &set);
         return ws::select(0, &set, nullptr, nullptr, nullptr);
       },
       1},
      {"recvfrom",
       [&] { return ws::recvfrom(receiver.handle(), buf, sizeof buf, 0, nullptr, nullptr); }, 5},
  };
  for (const Case& c : cases) {
    // The ASSERT inside the trigger leaves only that lambda. If the send fails, the call stays
    // blocked until kPatience has passed and the release ends it.
    const Outcome outcome = CallBlockedThen(
        c.wait, [&] { ASSERT_EQ(sender.SendTo(receiver, "wake!"), 5); },
        [] {  // a cleanup ends any wait; start again for the fixture
          ws::WSACleanup();
          ws::WSAData data{};
          ws::WSAStartup(2, &data);
        });
    EXPECT_EQ(outcome.result, c.result) << c.name << ", error " << outcome.error;
    // Take the datagram (select left it there) before the next case.
    ws::timeval zero{0, 0};
    ws::FD_ZERO(&set);
    ws::FD_SET(receiver.handle(), &set);
    // Asks without waiting before it receives. After the recvfrom case nothing is left, and a
    // blocking receive would then hang the test.
    if (ws::select(0, &set, nullptr, nullptr, &zero) == 1) {
      ws::recvfrom(receiver.handle(), buf, sizeof buf, 0, nullptr, nullptr);
    }
  }
}

// ---------------------------------------------------------------------------

TEST_F(WinsockUdp, NonBlockingReceiveFailsAtOnceWhenNothingWaits) {
  Udp sender, receiver;
  ASSERT_TRUE(sender.ok() && receiver.ok());
  char buf[16];
  // ioctlsocket takes its argument through a pointer, so both values need a variable. A nonzero
  // value switches blocking off and zero switches it on again.
  ws::u_long on = 1, off = 0;
  ASSERT_EQ(ws::ioctlsocket(receiver.handle(), ws::FIONBIO, &on), 0);
  EXPECT_EQ(ws::recvfrom(receiver.handle(), buf, sizeof buf, 0, nullptr, nullptr),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);
  ASSERT_EQ(sender.SendTo(receiver, "one"), 3);
  ASSERT_TRUE(WaitReadable(receiver.handle()));
  EXPECT_EQ(ws::recvfrom(receiver.handle(), buf, sizeof buf, 0, nullptr, nullptr), 3);
  // An oversize datagram still fails as such, not as "would block".
  ASSERT_EQ(sender.SendTo(receiver, std::string(sizeof buf + 1, 'x')), 17);
  ASSERT_TRUE(WaitReadable(receiver.handle()));
  EXPECT_EQ(ws::recvfrom(receiver.handle(), buf, sizeof buf, 0, nullptr, nullptr),
            ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEMSGSIZE);

  // Blocking again: the receive waits for the datagram.
  ASSERT_EQ(ws::ioctlsocket(receiver.handle(), ws::FIONBIO, &off), 0);
  // With blocking restored, the same call that failed at once above must now wait until the
  // datagram is sent about 200 ms later.
  const Outcome outcome = CallBlockedThen(
      [&] { return ws::recvfrom(receiver.handle(), buf, sizeof buf, 0, nullptr, nullptr); },
      [&] { ASSERT_EQ(sender.SendTo(receiver, "later"), 5); },
      [] {
        ws::WSACleanup();
        ws::WSAData data{};
        ws::WSAStartup(2, &data);
      });
  EXPECT_EQ(outcome.result, 5);

  struct Case {
    ws::SOCKET handle;
    std::int32_t command;
    ws::u_long* argument;
    int error;
  };
  // One thing is wrong in each row: the command, the argument pointer or the handle. The first row
  // has a good socket and a good pointer, so its error can only concern the command.
  const Case cases[] = {
      {receiver.handle(), 0x4004667F, &on, ws::WSAEINVAL},  // FIONREAD: not offered
      {receiver.handle(), ws::FIONBIO, nullptr, ws::WSAEFAULT},
      {ws::INVALID_SOCKET, ws::FIONBIO, &on, ws::WSAENOTSOCK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::ioctlsocket(c.handle, c.command, c.argument), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), c.error);
  }
}

// A batch of datagrams in one call each way: split over two parts, in order, with their
// senders; one longer than both parts is consumed and flagged, never returned cut.
TEST_F(WinsockUdp, BatchesTakeWhatWaitsAndSendItOnInOrder) {
  Udp a, b, receiver, target;
  ASSERT_TRUE(a.ok() && b.ok() && receiver.ok() && target.ok());
  // The two parts hold 16 and 48 bytes, so a datagram of up to 64 fits. Each array in the slot has
  // one byte more as a guard, which is not included in the lengths given to the library.
  constexpr int kHead = 16, kTail = 48;
  struct Slot {
    char head[kHead + 1];
    char tail[kTail + 1];
  };
  // The batch entries point into these slots, so the vector must keep its size from here on;
  // growing it would move the buffers away from those pointers. Eight slots more than
  // WSA_MAX_BATCH allow a request above the limit.
  std::vector<Slot> slots(ws::WSA_MAX_BATCH + 8);
  std::vector<ws::WSADATAGRAM> batch(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    std::memset(&slots[i], '#', sizeof slots[i]);
    batch[i] = {};
    batch[i].parts[0] = {kHead, slots[i].head};
    batch[i].parts[1] = {kTail, slots[i].tail};
  }
  // Puts a datagram together from its two parts. The first is filled completely before the second
  // is used: 17 bytes are 16 from the head and 1 from the tail, while 5 bytes leave the tail out.
  auto Joined = [&](size_t i) {
    const size_t n = static_cast<size_t>(batch[i].length);
    std::string text(slots[i].head, std::min<size_t>(n, kHead));
    if (n > kHead) text.append(slots[i].tail, n - kHead);
    return text;
  };

  // Nothing waits: no waiting for it, even on a blocking socket.
  EXPECT_EQ(ws::recvfrom_batch(receiver.handle(), batch.data(), 4), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEWOULDBLOCK);

  // The sizes surround both borders: 15, 16 and 17 at the end of the first part, 64 and 65 at the
  // end of the second. The last one, 3, shows that a datagram behind the oversize one still
  // arrives whole.
  const int sizes[] = {0, 5, kHead - 1, kHead, kHead + 1, kHead + kTail, kHead + kTail + 1, 3};
  std::vector<std::string> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload(static_cast<size_t>(sizes[i]), '\0');
    // Each payload begins one letter later than the one before, so a mix-up in the order shows in
    // the text: datagram 1 begins with 'b', datagram 3 with 'd'.
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (i + k) % 26);
    // The two senders take turns, so a sender address stored with the wrong datagram is noticed.
    ASSERT_EQ((i % 2 ? b : a).SendTo(receiver, payload), sizes[i]);
    sent.push_back(payload);
  }
  ASSERT_TRUE(WaitReadable(receiver.handle()));
  // Asks for 16 while 8 are waiting. The call returns the 8 and does not wait for the batch to
  // fill.
  const int taken = ws::recvfrom_batch(receiver.handle(), batch.data(), 16);
  ASSERT_EQ(taken, static_cast<int>(std::size(sizes)));  // loopback delivers at once
  for (int i = 0; i < taken; ++i) {
    SCOPED_TRACE(testing::Message() << "datagram " << i << " of " << sizes[i] << " bytes");
    EXPECT_EQ(std::memcmp(&batch[i].from, &(i % 2 ? b : a).address(), sizeof batch[i].from), 0);
    if (sizes[i] > kHead + kTail) {
      EXPECT_EQ(batch[i].error, ws::WSAEMSGSIZE);
      continue;
    }
    EXPECT_EQ(batch[i].error, 0);
    ASSERT_EQ(batch[i].length, sizes[i]);
    EXPECT_EQ(Joined(static_cast<size_t>(i)), sent[static_cast<size_t>(i)]);
    EXPECT_EQ(slots[i].head[kHead], '#');  // nothing written past either part
    EXPECT_EQ(slots[i].tail[kTail], '#');
  }

  // Sent on in order, each with its length; the flagged one is left out by the caller.
  std::vector<ws::WSADATAGRAM> good;
  for (int i = 0; i < taken; ++i)
    if (batch[i].error == 0) good.push_back(batch[i]);
  EXPECT_EQ(ws::sendto_batch(receiver.handle(), good.data(), static_cast<int>(good.size()),
                             &target.address(), sizeof(ws::TSockAddr)),
            static_cast<int>(good.size()));
  for (int i = 0; i < taken; ++i) {
    if (sizes[i] > kHead + kTail) continue;
    ASSERT_TRUE(WaitReadable(target.handle()));
    char buf[128];
    ws::TSockAddr from{};
    int from_len = sizeof from;
    const int got = ws::recvfrom(target.handle(), buf, sizeof buf, 0, &from, &from_len);
    // A failed receive gives -1, which as a size would be huge. Taking at least 0 turns it into an
    // empty text and so into an ordinary failed comparison.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max(got, 0))),
              sent[static_cast<size_t>(i)]);
    EXPECT_EQ(std::memcmp(&from, &receiver.address(), sizeof from), 0);
  }

  // One call takes at most WSA_MAX_BATCH; the rest waits for the next.
  const int many = ws::WSA_MAX_BATCH + 8;
  for (int i = 0; i < many; ++i) ASSERT_EQ(a.SendTo(receiver, std::to_string(i)), i < 10 ? 1 : 2);
  ASSERT_TRUE(WaitReadable(receiver.handle()));
  EXPECT_EQ(ws::recvfrom_batch(receiver.handle(), batch.data(), many), ws::WSA_MAX_BATCH);
  EXPECT_EQ(Joined(0), "0");
  // The second call fills the batch from its start again. It brings the last 8 datagrams, so entry
  // 7 holds the highest number, many - 1.
  EXPECT_EQ(ws::recvfrom_batch(receiver.handle(), batch.data(), many), 8);
  EXPECT_EQ(Joined(7), std::to_string(many - 1));

  // A length beyond a datagram's parts: the ones before it are sent, it fails on its own.
  batch[0].length = 1;
  batch[1].length = kHead + kTail + 1;
  EXPECT_EQ(ws::sendto_batch(a.handle(), batch.data(), 2, &target.address(), sizeof(ws::TSockAddr)),
            1);
  EXPECT_EQ(
      ws::sendto_batch(a.handle(), batch.data() + 1, 1, &target.address(), sizeof(ws::TSockAddr)),
      ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);

  ws::TSockAddr ipx{};
  ipx.ipx.sa_family = ws::AF_IPX;
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  // Entry 0 still has the valid length of 1 set above, so each send row fails for the argument it
  // names and not because of the datagram.
  const Case cases[] = {
      {"receive on no socket",
       [&] { return ws::recvfrom_batch(ws::INVALID_SOCKET, batch.data(), 1); }, ws::WSAENOTSOCK},
      {"receive into nothing", [&] { return ws::recvfrom_batch(a.handle(), nullptr, 1); },
       ws::WSAEFAULT},
      {"receive none", [&] { return ws::recvfrom_batch(a.handle(), batch.data(), 0); },
       ws::WSAEFAULT},
      {"send on no socket",
       [&] { return ws::sendto_batch(ws::INVALID_SOCKET, batch.data(), 1, &target.address(), 16); },
       ws::WSAENOTSOCK},
      {"send to nowhere",
       [&] { return ws::sendto_batch(a.handle(), batch.data(), 1, nullptr, 16); }, ws::WSAEFAULT},
      {"send to a short record",
       [&] { return ws::sendto_batch(a.handle(), batch.data(), 1, &target.address(), 15); },
       ws::WSAEFAULT},
      {"send to an IPX address",
       [&] { return ws::sendto_batch(a.handle(), batch.data(), 1, &ipx, 16); },
       ws::WSAEAFNOSUPPORT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), ws::SOCKET_ERROR) << c.what;
    EXPECT_EQ(ws::WSAGetLastError(), c.error) << c.what;
  }
}

using WinsockSelect = Started;

TEST_F(WinsockSelect, TimeLimitPassesWithNothingReady) {
  Udp a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  struct Case {
    ws::timeval limit;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {{{0, 0}, 0ms}, {{0, 200000}, 200ms}, {{1, 0}, 1000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at_least.count() << " ms");
    // Built anew for each limit, because select empties the set when the time passes, and an empty
    // set would be refused in the next round.
    ws::fd_set set;
    ws::FD_ZERO(&set);
    ws::FD_SET(a.handle(), &set);
    ws::FD_SET(b.handle(), &set);
    // steady_clock does not jump when the system time is changed. The wait must never be shorter
    // than asked; the upper bound is generous because a busy machine may wake the thread late.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ws::select(0, &set, nullptr, nullptr, &c.limit), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(set.fd_count, 0u);
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.at_least + kPatience);
  }
}

TEST_F(WinsockSelect, LeavesTheReadySubsetInSetOrder) {
  Udp sender;
  std::vector<std::unique_ptr<Udp>> sockets;
  for (int i = 0; i < 5; ++i) sockets.push_back(std::make_unique<Udp>());
  ASSERT_TRUE(sender.ok());
  for (const auto& s : sockets) ASSERT_TRUE(s->ok());
  // Sent in the opposite order of the set.
  ASSERT_EQ(sender.SendTo(*sockets[3], "three"), 5);
  ASSERT_EQ(sender.SendTo(*sockets[1], "one"), 3);
  // Both datagrams must have arrived before the selects with a zero limit, which would otherwise
  // see only part of them.
  ASSERT_TRUE(WaitReadable(sockets[3]->handle()));
  ASSERT_TRUE(WaitReadable(sockets[1]->handle()));

  for (int round = 0; round < 2; ++round) {  // select takes nothing: same answer twice
    ws::fd_set set;
    ws::FD_ZERO(&set);
    for (const auto& s : sockets) ws::FD_SET(s->handle(), &set);
    ws::timeval zero{0, 0};
    ASSERT_EQ(ws::select(0, &set, nullptr, nullptr, &zero), 2);
    ASSERT_EQ(set.fd_count, 2u);
    // The result follows the order in which the handles were put into the set, not the order of
    // arrival: socket 3 got its datagram first but comes second.
    EXPECT_EQ(set.fd_array[0], sockets[1]->handle());
    EXPECT_EQ(set.fd_array[1], sockets[3]->handle());
  }
}

TEST_F(WinsockSelect, RejectsSetsItCannotWaitFor) {
  Udp s;
  ASSERT_TRUE(s.ok());
  ws::fd_set good, empty, unknown, too_many;
  ws::FD_ZERO(&good);
  ws::FD_SET(s.handle(), &good);
  ws::FD_ZERO(&empty);
  ws::FD_ZERO(&unknown);
  ws::FD_SET(s.handle(), &unknown);
  // A handle the library did not make, placed after a valid one. A single unknown entry fails the
  // whole call, even though the other could be waited for.
  ws::FD_SET(54321, &unknown);
  too_many = good;
  // Claims one entry more than the array can hold. The count has to be refused before the entries
  // are read, since reading that many would run past the array.
  too_many.fd_count = ws::FD_SETSIZE + 1;
  ws::timeval zero{0, 0};
  ws::timeval negative{-1, 0};
  struct Case {
    const char* name;
    ws::fd_set* read;
    ws::fd_set* write;
    ws::fd_set* except;
    const ws::timeval* limit;
    int error;
  };
  const Case cases[] = {
      {"write set", &good, &good, nullptr, &zero, ws::WSAEINVAL},
      {"except set", &good, nullptr, &good, &zero, ws::WSAEINVAL},
      {"no read set", nullptr, nullptr, nullptr, &zero, ws::WSAEINVAL},
      {"empty read set", &empty, &empty, &empty, &zero, ws::WSAEINVAL},
      {"count above the set size", &too_many, nullptr, nullptr, &zero, ws::WSAEINVAL},
      {"negative time", &good, nullptr, nullptr, &negative, ws::WSAEINVAL},
      {"unknown handle", &unknown, nullptr, nullptr, &zero, ws::WSAENOTSOCK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws::select(0, c.read, c.write, c.except, c.limit), ws::SOCKET_ERROR) << c.name;
    EXPECT_EQ(ws::WSAGetLastError(), c.error) << c.name;
  }
}

// Raises the soft limit on open descriptors for one test and puts it back.
class DescriptorLimit {
 public:
  // Fails without changing anything when the hard limit is below the wanted number. A soft limit
  // that is already high enough counts as success, but changed_ stays false and the destructor
  // then leaves the limit alone. Only the soft limit is raised, which needs no special rights.
  explicit DescriptorLimit(rlim_t wanted) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_max >= wanted;
    if (!ok_ || saved_.rlim_cur >= wanted) return;
    rlimit raised = saved_;
    raised.rlim_cur = wanted;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    changed_ = ok_;
  }
  ~DescriptorLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would put the limit back a second time, possibly while the first object still needs it
  // raised.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  bool changed_ = false;
};

// A full set of sockets whose descriptor numbers are all above 1024, the size of the
// C library's select() bitmap.
TEST_F(WinsockSelect, WaitsForHandlesAboveTheBitmapLimit) {
  constexpr int kHigh = 1024;
  const int kCount = static_cast<int>(ws::FD_SETSIZE);
  // Room for the low numbers, the full set of sockets and 256 more for whatever else the process
  // has open. The test is skipped when the hard limit does not allow this many.
  DescriptorLimit limit(kHigh + kCount + 256);
  if (!limit.ok()) GTEST_SKIP() << "cannot raise the descriptor limit";

  std::vector<std::unique_ptr<Udp>> sockets;
  {
    // Use up the low numbers so that the sockets get high ones.
    std::vector<int> fillers;
    // open returns the lowest free number, so once it returns 1024 all lower ones are taken. That
    // takes at most 1025 opens, fewer when the process already holds some. The filler on 1024
    // itself stays open, so the sockets begin above it.
    for (int i = 0; i <= kHigh; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      fillers.push_back(fd);
      if (fd >= kHigh) break;
    }
    for (int i = 0; i < kCount; ++i) sockets.push_back(std::make_unique<Udp>());
    // The fillers are closed only after all sockets exist. Closing them earlier would give the
    // sockets the low numbers.
    for (int fd : fillers) ::close(fd);
  }
  for (const auto& s : sockets) {
    ASSERT_TRUE(s->ok());
    ASSERT_GT(s->handle(), static_cast<ws::SOCKET>(kHigh));
  }
  Udp sender;
  ASSERT_TRUE(sender.ok());
  std::vector<ws::SOCKET> expected;
  // Every fifth socket beginning with the third gets a datagram. With 64 sockets those are 2, 7,
  // 12 and so on up to 62, which is 13. Collected in rising order, they match the set order that
  // select keeps.
  for (int i = 2; i < kCount; i += 5) {
    ASSERT_EQ(sender.SendTo(*sockets[static_cast<size_t>(i)], "hi"), 2);
    expected.push_back(sockets[static_cast<size_t>(i)]->handle());
  }
  for (ws::SOCKET s : expected) ASSERT_TRUE(WaitReadable(s));

  ws::fd_set set;
  ws::FD_ZERO(&set);
  for (const auto& s : sockets) ws::FD_SET(s->handle(), &set);
  ASSERT_EQ(set.fd_count, ws::FD_SETSIZE);
  ws::timeval zero{0, 0};
  ASSERT_EQ(ws::select(0, &set, nullptr, nullptr, &zero), static_cast<int>(expected.size()));
  EXPECT_EQ(std::vector<ws::SOCKET>(set.fd_array, set.fd_array + set.fd_count), expected);
  sockets.clear();  // closed before the limit is put back
}

// ---------------------------------------------------------------------------

// The last cleanup ends the waits that other threads are in (select with and without
// a time limit, blocking recvfrom); waits that start later fail too, and a new
// startup works again with the sockets of before.
TEST(WinsockCleanup, EndsWaitsInOtherThreads) {
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  Udp sender, receiver;
  ASSERT_TRUE(sender.ok() && receiver.ok());
  const ws::SOCKET r = receiver.handle();
  char buf[16];
  // If the cleanup did not end this wait, the time limit would at some point end it with 0, which
  // the check for SOCKET_ERROR tells apart from a proper end.
  ws::timeval ten_seconds{10, 0};
  struct Case {
    const char* name;
    std::function<int()> wait;
  };
  const Case cases[] = {
      {"select without limit",
       [&] {
         ws::fd_set set;
         ws::FD_ZERO(&set);
         ws::FD_SET(r, &set);
         return ws::select(0, &set, nullptr, nullptr, nullptr);
       }},
      {"select with limit",
       [&] {
         ws::fd_set set;
         ws::FD_ZERO(&set);
         ws::FD_SET(r, &set);
         return ws::select(0, &set, nullptr, nullptr, &ten_seconds);
       }},
      {"recvfrom", [&] { return ws::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case ends with the library cleaned up, so the ones after the first need a new start.
    // The sockets are not made again: their handles outlast the cleanup.
    if (i > 0) {
      ASSERT_EQ(ws::WSAStartup(2, &data), 0);
    }
    const Outcome outcome = CallBlockedThen(
        c.wait, [] { ASSERT_EQ(ws::WSACleanup(), 0); },
        [&] {  // a datagram ends the wait when the cleanup did not
          // Sending needs a started period, so one is opened for the datagram and closed again.
          // The library is then in the same ended state as after a successful trigger.
          ws::WSAStartup(2, &data);
          sender.SendTo(receiver, "release");
          ws::WSACleanup();
        });
    EXPECT_EQ(outcome.result, ws::SOCKET_ERROR);
    // A wait already in progress reports WSAEINTR, while one begun after the end reports
    // WSANOTINITIALISED. Callers can tell the two apart.
    EXPECT_EQ(outcome.error, ws::WSAEINTR);
    // A wait that starts now fails at once.
    EXPECT_EQ(c.wait(), ws::SOCKET_ERROR);
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSANOTINITIALISED);
  }

  // Started again: the old handles work, and so does waiting.
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  ASSERT_EQ(sender.SendTo(receiver, "again"), 5);
  ASSERT_TRUE(WaitReadable(r));
  ASSERT_EQ(ws::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(buf, 5), "again");
  EXPECT_EQ(ws::WSACleanup(), 0);
  EXPECT_EQ(ws::closesocket(r), 0);  // after the cleanup it still releases the handle
  EXPECT_EQ(ws::closesocket(r), ws::SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAENOTSOCK);
}

// Threads that go in and out of waits without a time limit, as busy relays do, all leave
// them when the period ends, whatever moment each is at.
TEST(WinsockCleanup, EndsTheWaitsOfBusyThreadsAtAnyMoment) {
  constexpr int kThreads = 8;
  constexpr int kCycles = 20;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    ws::WSAData data{};
    ASSERT_EQ(ws::WSAStartup(2, &data), 0);
    std::vector<std::unique_ptr<Udp>> receivers;
    for (int i = 0; i < kThreads; ++i) receivers.push_back(std::make_unique<Udp>());
    Udp sender;
    std::atomic<bool> sending{true};
    std::atomic<int> ended{0};
    std::vector<int> errors(kThreads, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kThreads; ++i) {
      waiters.emplace_back([&, i] {
        const ws::SOCKET r = receivers[static_cast<size_t>(i)]->handle();
        // Non-blocking, so that the inner loop can take everything that waits and then stop on
        // WSAEWOULDBLOCK. A blocking receive would hold the thread there instead of returning to
        // select.
        ws::u_long on = 1;
        ws::ioctlsocket(r, ws::FIONBIO, &on);
        for (;;) {
          ws::fd_set set;
          ws::FD_ZERO(&set);
          ws::FD_SET(r, &set);
          // The one way out of the loop. When the end falls inside the receive loop, recvfrom
          // fails there, the loop goes round, and this select then fails too.
          if (ws::select(0, &set, nullptr, nullptr, nullptr) == ws::SOCKET_ERROR) break;
          char buf[16];
          while (ws::recvfrom(r, buf, sizeof buf, 0, nullptr, nullptr) > 0) {
          }
        }
        // Each thread writes its own element, and the vector is read after the join, so no lock is
        // needed. The value is stored before ended is raised.
        errors[static_cast<size_t>(i)] = ws::WSAGetLastError();
        ++ended;
      });
    }
    std::thread feeder([&] {
      // The loop ends through the flag; the count is only an upper bound. The pauses step from 50
      // to 272 microseconds and repeat after seven rounds, so that datagrams meet the waiters at
      // changing moments.
      for (int n = 0; sending && n < 100000; ++n) {
        for (const auto& r : receivers) sender.SendTo(*r, "x");
        std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * (n % 7)));
      }
    });
    // The end comes 20 to 39 ms into the cycle, a different time in each, so that it meets the
    // threads at different points between waiting and receiving.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + cycle));
    ASSERT_EQ(ws::WSACleanup(), 0);
    sending = false;
    // The feeder is joined before the count is checked, so that none of its datagrams can wake a
    // thread the cleanup has missed and so hide the miss.
    feeder.join();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ended < kThreads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ended, kThreads);
    // Runs only after the check above has failed. It keeps the test from hanging in the join: each
    // round opens a short period, sends every receiver a datagram and ends the period again, until
    // all threads have left.
    while (ended < kThreads) {  // a wait that was missed is ended by a datagram
      ws::WSAStartup(2, &data);
      for (const auto& r : receivers) sender.SendTo(*r, "release");
      ws::WSACleanup();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& t : waiters) t.join();
    // Both codes are right, depending on the moment: WSAEINTR for a thread caught inside select,
    // WSANOTINITIALISED for one that called it just after the end.
    for (int e : errors) EXPECT_TRUE(e == ws::WSAEINTR || e == ws::WSANOTINITIALISED) << e;
  }
}

// The end of a period reaches threads that are not waiting at the time, or no longer
// exist, without harm: a thread that has ended is not woken, and a thread that waits
// again in a later period waits as long as it asked to.
TEST(WinsockCleanup, LaterPeriodsWaitAsAskedAfterAnEnd) {
  ws::WSAData data{};
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  Udp sender, receiver;
  ASSERT_TRUE(sender.ok() && receiver.ok());
  const ws::SOCKET r = receiver.handle();
  // Waits up to usec microseconds, below one second because the seconds field is 0. Returns 0 when
  // the time passes and 1 when r has a datagram.
  auto WaitFor = [r](std::int32_t usec) {
    ws::fd_set set;
    ws::FD_ZERO(&set);
    ws::FD_SET(r, &set);
    ws::timeval limit{0, usec};
    return ws::select(0, &set, nullptr, nullptr, &limit);
  };
  // This thread has used select and is gone before the cleanup. Whatever the library remembers
  // about waiting threads must no longer lead to it.
  std::thread([&] { EXPECT_EQ(WaitFor(0), 0); }).join();  // waited once, then ended
  EXPECT_EQ(WaitFor(0), 0);
  ASSERT_EQ(ws::WSACleanup(), 0);  // this thread is not waiting now
  ASSERT_EQ(ws::WSAStartup(2, &data), 0);
  const auto before = std::chrono::steady_clock::now();
  // A wake-up left over from the earlier end would cut this wait short or make it fail, so both
  // the result and the full 200 ms are checked.
  EXPECT_EQ(WaitFor(200000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  ASSERT_EQ(sender.SendTo(receiver, "x"), 1);
  EXPECT_EQ(WaitFor(200000), 1);
  EXPECT_EQ(ws::WSACleanup(), 0);
}

// ---------------------------------------------------------------------------

using WinsockNames = Started;

TEST_F(WinsockNames, GethostnameNeedsRoomForTheName) {
  char expected[256] = {};
  // The system call gets one byte less than the array, which was zeroed, so the name is terminated
  // even if the system cut it.
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  const int length = static_cast<int>(std::strlen(expected));
  char name[256];
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  EXPECT_STREQ(name, expected);
  // Exactly enough room: a name of 8 characters needs 9 bytes. The next call offers 8, one too few
  // for the closing zero, and must fail instead of returning a cut name.
  ASSERT_EQ(ws::gethostname(name, length + 1), 0);
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(ws::gethostname(name, length), ws::SOCKET_ERROR);  // no room for the end
  EXPECT_EQ(ws::WSAGetLastError(), ws::WSAEFAULT);
}

// Copies the addresses out of the result, so that they remain usable after a later look-up on this
// thread. They stay in network order and compare directly with inet_addr. The list ends at a null
// pointer, and the count of 64 bounds the loop.
std::vector<ws::u_long> Addresses(const ws::hostent* host) {
  std::vector<ws::u_long> addresses;
  for (int i = 0; host->h_addr_list[i] != nullptr && i < 64; ++i) {
    ws::u_long address;
    // The list holds char pointers, which need not be aligned for a 32-bit read, so the bytes are
    // copied.
    std::memcpy(&address, host->h_addr_list[i], sizeof address);
    addresses.push_back(address);
  }
  return addresses;
}

TEST_F(WinsockNames, LocalhostIsLoopback) {
  const ws::hostent* host = ws::gethostbyname("localhost");
  ASSERT_NE(host, nullptr) << ws::WSAGetLastError();
  EXPECT_NE(host->h_name, nullptr);
  EXPECT_EQ(host->h_aliases[0], nullptr);
  EXPECT_EQ(host->h_addrtype, ws::AF_INET);
  EXPECT_EQ(host->h_length, 4);
  const auto addresses = Addresses(host);
  // Searched for and not compared as a whole list, because a system may give localhost more than
  // one address.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), ws::inet_addr("127.0.0.1")),
            addresses.end());
}

TEST_F(WinsockNames, DottedAddressStandsForItself) {
  const ws::hostent* host = ws::gethostbyname("192.0.2.7");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->h_name, "192.0.2.7");
  EXPECT_EQ(host->h_aliases[0], nullptr);
  EXPECT_EQ(host->h_addrtype, ws::AF_INET);
  EXPECT_EQ(host->h_length, 4);
  // The result has exactly one address, and the name is the text as given.
  EXPECT_EQ(Addresses(host), std::vector<ws::u_long>{ws::inet_addr("192.0.2.7")});
}

TEST_F(WinsockNames, NamesThatCannotExistAreNotFound) {
  // The top-level name "invalid" is reserved and is never registered. The three forms cover a
  // lower-case name, mixed case with a closing dot, and the bare word.
  for (const char* name : {"no-such-host.invalid", "x.Y.INVALID.", "invalid"}) {
    ws::WSASetLastError(0);
    EXPECT_EQ(ws::gethostbyname(name), nullptr) << name;
    EXPECT_EQ(ws::WSAGetLastError(), ws::WSAHOST_NOT_FOUND) << name;
  }
}

// The empty name is this host. Only checked when the host's own name is listed in
// /etc/hosts, so that the look-up stays off the network.
TEST_F(WinsockNames, EmptyNameIsThisHost) {
  char name[256];
  ASSERT_EQ(ws::gethostname(name, sizeof name), 0);
  std::ifstream hosts("/etc/hosts");
  std::string line;
  bool listed = false;
  while (!listed && std::getline(hosts, line)) {
    // Cuts off a comment. When there is no '#', find returns npos and substr keeps the whole line.
    // The comparison below is exact, so a name written in another case counts as not listed.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    words >> word;  // the address
    while (words >> word) listed = listed || word == name;
  }
  if (!listed) GTEST_SKIP() << "host name not in /etc/hosts";

  const ws::hostent* own = ws::gethostbyname(name);
  ASSERT_NE(own, nullptr);
  // Copied before the second look-up, because both results belong to this thread and the second
  // may replace the first.
  const auto expected = Addresses(own);
  const ws::hostent* empty = ws::gethostbyname("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->h_addrtype, ws::AF_INET);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(Addresses(empty), expected);
}

// Each thread keeps its own inet_ntoa text and gethostbyname result.
TEST_F(WinsockNames, ResultsAreKeptPerThread) {
  const char* dotted[2] = {"10.1.2.3", "192.168.200.1"};
  std::string text[2];
  std::string host_name[2];
  const void* text_at[2] = {};
  std::latch both_done(2);
  auto work = [&](int i) {
    const ws::in_addr address{ws::inet_addr(dotted[i])};
    const char* t = ws::inet_ntoa(address);
    const ws::hostent* h = ws::gethostbyname(dotted[i]);
    // Without this meeting point one thread could finish before the other begins, and even a
    // shared buffer would look right. Reading the results after both have made their calls brings
    // out any overwriting. Both threads are also alive here, so their buffers must lie at
    // different addresses.
    both_done.arrive_and_wait();  // the other thread has made its calls too
    text[i] = t;
    text_at[i] = t;
    host_name[i] = h ? h->h_name : "(none)";
  };
  std::thread first(work, 0), second(work, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text[i], dotted[i]);
    EXPECT_EQ(host_name[i], dotted[i]);
  }
  // Only the pointer values are compared. The texts they pointed to may be gone, as both threads
  // have ended.
  EXPECT_NE(text_at[0], text_at[1]);
}

// ---------------------------------------------------------------------------

TEST(WinsockText, InetAddrTable) {
  struct Case {
    const char* text;
    bool valid;
    ws::u_char bytes[4];
  };
  const Case cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"192.168.1.20", true, {192, 168, 1, 20}},
      {"1.2.3.4  ", true, {1, 2, 3, 4}},
      {"1.2.3.4\t\n", true, {1, 2, 3, 4}},
      {"255.255.255.255", true, {255, 255, 255, 255}},  // same value as INADDR_NONE
      {"", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.4.", false, {}},
      {"256.1.1.1", false, {}},
      {"1.2.3.256", false, {}},
      {"1234.1.1.1", false, {}},
      {"1..3.4", false, {}},
      {"1.2.3.-4", false, {}},
      {"a.b.c.d", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 x", false, {}},
      {"01.2.3.4", false, {}},
      {"0x7f.0.0.1", false, {}},
      {"localhost", false, {}},
  };
  for (const Case& c : cases) {
    const ws::u_long address = ws::inet_addr(c.text);
    if (!c.valid) {
      EXPECT_EQ(address, ws::INADDR_NONE) << '"' << c.text << '"';
      continue;
    }
    ws::u_char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    EXPECT_EQ(std::memcmp(bytes, c.bytes, 4), 0) << '"' << c.text << '"';
  }
  EXPECT_EQ(ws::inet_addr(nullptr), ws::INADDR_NONE);
}

TEST(WinsockText, InetNtoaWritesDottedDecimal) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "10.200.3.45", "255.255.255.255"}) {
    EXPECT_STREQ(ws::inet_ntoa(ws::in_addr{ws::inet_addr(text)}), text);
  }
}

TEST(WinsockText, ByteOrderIsNetworkOrder) {
  // Network order puts the highest byte first, so 0x1234 must lie in memory as 0x12, 0x34. Looking
  // at the bytes catches a conversion that does nothing, which a round trip alone would miss.
  const ws::u_short port = ws::htons(0x1234);
  const ws::u_long address = ws::htonl(0x0a0b0c0d);
  ws::u_char port_bytes[2], address_bytes[4];
  std::memcpy(port_bytes, &port, 2);
  std::memcpy(address_bytes, &address, 4);
  EXPECT_EQ(port_bytes[0], 0x12);
  EXPECT_EQ(port_bytes[1], 0x34);
  EXPECT_EQ(address_bytes[0], 0x0a);
  EXPECT_EQ(address_bytes[3], 0x0d);
  EXPECT_EQ(ws::ntohs(port), 0x1234);
  EXPECT_EQ(ws::ntohl(address), 0x0a0b0c0du);
}

TEST(WinsockFdSet, IsAListWithoutRepeats) {
  ws::fd_set set;
  ws::FD_ZERO(&set);
  EXPECT_EQ(set.fd_count, 0u);
  // The set stores handle values in a list and does not use them as bit positions, so 5000 is no
  // problem and order of insertion is kept. Adding 5000 again changes nothing.
  ws::FD_SET(5000, &set);
  ws::FD_SET(7, &set);
  ws::FD_SET(5000, &set);
  ASSERT_EQ(set.fd_count, 2u);
  EXPECT_EQ(set.fd_array[0], 5000u);
  EXPECT_EQ(set.fd_array[1], 7u);
  EXPECT_TRUE(ws::FD_ISSET(7, &set));
  EXPECT_FALSE(ws::FD_ISSET(8, &set));
  // With 5000 and 7 already present, a set of 64 has room for 62 more: 100 to 161. So 161 is the
  // last one taken and 162 the first one ignored, without an error.
  for (ws::SOCKET s = 100; s < 200; ++s) ws::FD_SET(s, &set);
  EXPECT_EQ(set.fd_count, ws::FD_SETSIZE);  // a full set ignores more
  EXPECT_TRUE(ws::FD_ISSET(161, &set));
  EXPECT_FALSE(ws::FD_ISSET(162, &set));
  ws::FD_ZERO(&set);
  EXPECT_FALSE(ws::FD_ISSET(7, &set));
}

}  // namespace
