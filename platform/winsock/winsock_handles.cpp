// Started periods and the handle registry: WSAStartup and WSACleanup, which begin and
// end a period (the first start raises the open-files limit once per process and runs
// the installed start hook; the last cleanup ends the period's waits and runs the stop
// hook), and the registry of the handles this library made and has not closed, which
// every call on a handle looks in first.
#include "winsock_internal.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "winsock_provider.h"
#include "winsock_testing.h"

#include <sys/resource.h>

namespace winsock {

// ---------------------------------------------------------------------------
// Library state: started periods and the handle registry (its records are in
// winsock_internal.h)

State& TheState() {
  static State state;
  return state;
}

bool Started() {
  if (TheState().period.load(std::memory_order_acquire) & 1) return true;
  Fail(WSANOTINITIALISED);
  return false;
}

namespace {
// The registry's entry of a handle, under the state's mutex; null (and WSAENOTSOCK)
// when it has none.
SocketEntry* FindLocked(State& state, SOCKET s) {
  auto it = state.sockets.find(s);
  if (it != state.sockets.end()) return &it->second;
  Fail(WSAENOTSOCK);
  return nullptr;
}
}  // namespace

// Finds a handle of ours. False, with the error set, before startup or for a handle
// this library did not make (or has closed).
bool Lookup(SOCKET s, SocketEntry* entry) {
  State& state = TheState();
  if (!(state.period.load(std::memory_order_acquire) & 1)) {
    Fail(WSANOTINITIALISED);
    return false;
  }
  if (s < kDirectHandles) {
    const std::uint8_t word = state.direct[s].load(std::memory_order_acquire);
    if (word & kDirectOurs) {
      entry->family = kWsAfInet;
      entry->non_blocking = (word & kDirectNonBlocking) != 0;
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.starts == 0) {
    Fail(WSANOTINITIALISED);
    return false;
  }
  const SocketEntry* found = FindLocked(state, s);
  if (found == nullptr) return false;
  *entry = *found;
  return true;
}

// Whether a handle is ours, with no error set.
bool Known(SOCKET s) {
  State& state = TheState();
  if (s < kDirectHandles && (state.direct[s].load(std::memory_order_acquire) & kDirectOurs))
    return true;
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.sockets.contains(s);
}

SOCKET Register(int fd, SocketEntry entry) {
  State& state = TheState();
  const SOCKET s = static_cast<SOCKET>(fd);
  std::lock_guard<std::mutex> lock(state.mutex);
  // The kernel just handed out this number, so any entry still under it is stale.
  if (!entry.ipx && s < kDirectHandles) {
    state.sockets.erase(s);
    state.direct[s].store(kDirectOurs, std::memory_order_release);
  } else {
    if (s < kDirectHandles) state.direct[s].store(0, std::memory_order_release);
    state.sockets.insert_or_assign(s, std::move(entry));
  }
  return s;
}

// Takes a handle out of the registry: false (and WSAENOTSOCK) when it is not there.
bool Unregister(SOCKET s, SocketEntry* entry) {
  State& state = TheState();
  if (s < kDirectHandles &&
      (state.direct[s].exchange(0, std::memory_order_acq_rel) & kDirectOurs)) {
    *entry = SocketEntry{};
    return true;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.sockets.find(s);
  if (it == state.sockets.end()) {
    Fail(WSAENOTSOCK);
    return false;
  }
  *entry = std::move(it->second);
  state.sockets.erase(it);
  return true;
}

// Sets or clears the non-blocking mark of a handle that may be closed meanwhile.
bool MarkNonBlocking(SOCKET s, bool on) {
  State& state = TheState();
  if (s < kDirectHandles) {
    std::uint8_t word = state.direct[s].load(std::memory_order_acquire);
    while (word & kDirectOurs) {
      const std::uint8_t wanted =
          on ? (word | kDirectNonBlocking) : static_cast<std::uint8_t>(word & ~kDirectNonBlocking);
      if (state.direct[s].compare_exchange_weak(word, wanted, std::memory_order_acq_rel))
        return true;
    }
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  SocketEntry* found = FindLocked(state, s);
  if (found == nullptr) return false;
  found->non_blocking = on;
  return true;
}

// ---------------------------------------------------------------------------
// Startup and cleanup

namespace {
// Startups and cleanups take turns, so that what the start hook brings up in one started
// period (the IPX network) is up before the next cleanup can end it. Other calls do not
// wait for it. The hook is read and changed under it too.
std::mutex& StartupMutex() {
  static std::mutex mutex;
  return mutex;
}

struct Hook {
  StartStopRoutine start = nullptr;
  StartStopRoutine stop = nullptr;
};

Hook& TheHook() {
  static Hook hook;
  return hook;
}

// A process with many sockets open at once (a relay holds two per connection) may use as
// many descriptors as the system lets it. Once per process: a caller that lowers the
// limit afterwards (to see what running out does) keeps its lower limit across later
// started periods.
void RaiseDescriptorLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}
}  // namespace

void SetStartStopHook(StartStopRoutine start, StartStopRoutine stop) {
  std::lock_guard<std::mutex> turn(StartupMutex());
  TheHook() = Hook{start, stop};
}

namespace {
std::atomic<int> startup_failure{0};
}  // namespace

}  // namespace winsock

namespace winsock_testing {

void SetStartupFailure(int error) { winsock::startup_failure.store(error); }

}  // namespace winsock_testing

namespace winsock {

namespace {

// The record WSAStartup fills in: we offer versions 1.1 to 2.0, and a caller asking for
// more gets 2.0.
void Describe(u_short requested, WSAData* data) {
  constexpr u_short kHighest = 0x0002;
  const int major = requested & 0xff;
  const int minor = requested >> 8;
  const bool above_highest = major > 2 || (major == 2 && minor > 0);
  *data = WSAData{};
  data->wVersion = above_highest ? kHighest : requested;
  data->wHighVersion = kHighest;
  std::snprintf(data->szDescription, sizeof data->szDescription,
                "Brelvo sockets: Windows Sockets 2.0 calls on POSIX sockets");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  data->iMaxSockets = 32767;
  data->iMaxUdpDg = 65507;  // the largest IPv4 UDP payload
}

// Counts one more start; the first of a period starts the period. True for the first.
bool CountStart() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const bool first = state.starts == 0;
  if (first) state.period.fetch_add(1, std::memory_order_release);
  ++state.starts;
  return first;
}

}  // namespace

int WSAStartup(u_short version_requested, WSAData* data) {
  if (const int error = startup_failure.load(); error != 0) {
    Fail(error);
    return error;
  }
  const int major = version_requested & 0xff;
  const int minor = version_requested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) {
    Fail(WSAVERNOTSUPPORTED);
    return WSAVERNOTSUPPORTED;
  }
  if (data == nullptr) {
    Fail(WSAEFAULT);
    return WSAEFAULT;
  }
  std::lock_guard<std::mutex> turn(StartupMutex());
  if (CountStart()) {
    RaiseDescriptorLimit();
    if (TheHook().start != nullptr) TheHook().start();
  }
  Describe(version_requested, data);
  return 0;
}

int WSACleanup() {
  std::lock_guard<std::mutex> turn(StartupMutex());
  std::uint64_t ended = 0;
  {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.starts == 0) return Fail(WSANOTINITIALISED);
    if (--state.starts == 0) ended = state.period.fetch_add(1);  // sequentially consistent
  }
  if (ended != 0) {
    WakeWaiters(ended);
    if (TheHook().stop != nullptr) TheHook().stop();
  }
  return 0;
}

}  // namespace winsock
