// The Windows Sockets calls of winsock.h, implemented on POSIX sockets.
//
// Handles are the kernel descriptors of our sockets, but only those in the registry
// (the handles this library made and has not closed) are accepted; anything else
// fails with WSAENOTSOCK. Every wait (select, blocking recvfrom) is a ppoll() that lets
// in the wake-up signal, so the last WSACleanup can end all waits of a started period at
// once without adding a descriptor to any of them. IP sockets are UDP sockets of
// the kernel; IPX sockets belong to the installed IpxProvider, which gets the calls
// made on them after the checks that do not depend on the family. Not owned here:
// the IPX provider itself (ipx_provider.cpp), the IPX network that the first
// WSAStartup starts and the last WSACleanup ends (ipx_network.cpp), and any
// user-interface concern.
#include "winsock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipx_network.h"
#include "ipx_provider.h"
#include "winsock_errors.h"
#include "winsock_testing.h"

// The POSIX headers below define macros named like several Windows Sockets constants,
// some with other values (SOL_SOCKET, SO_BROADCAST, AF_IPX). The Windows values are
// taken here, under names of our own, before those macros exist; after the includes,
// the bare names mean the POSIX values.
namespace winsock {
namespace {
constexpr int kWsAfInet = AF_INET;
constexpr int kWsAfIpx = AF_IPX;
constexpr int kWsSockDgram = SOCK_DGRAM;
constexpr int kWsIpprotoUdp = IPPROTO_UDP;
constexpr int kWsSolSocket = SOL_SOCKET;
constexpr int kWsSoBroadcast = SO_BROADCAST;
constexpr u_long kWsInaddrNone = INADDR_NONE;
constexpr u_int kWsFdSetSize = FD_SETSIZE;
constexpr std::int32_t kWsFionbio = FIONBIO;
constexpr int kRecordSize = sizeof(TSockAddr);
}  // namespace
}  // namespace winsock

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

// With optimisation glibc makes the byte-order functions macros; ours share the names.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_ISSET

namespace winsock {

// ---------------------------------------------------------------------------
// Error codes

namespace {
thread_local int last_error = 0;

int Fail(int code) {
  last_error = code;
  return SOCKET_ERROR;
}
}  // namespace

int WSAGetLastError() { return last_error; }
void WSASetLastError(int error) { last_error = error; }

int ErrorFromErrno(int posix_error) {
  struct Pair {
    int posix;
    int wsa;
  };
  static constexpr Pair kTable[] = {
      {EINTR, WSAEINTR},
      {EBADF, WSAENOTSOCK},
      {ENOTSOCK, WSAENOTSOCK},
      {EACCES, WSAEACCES},
      {EPERM, WSAEACCES},
      {EFAULT, WSAEFAULT},
      {EINVAL, WSAEINVAL},
      {EMFILE, WSAEMFILE},
      {ENFILE, WSAEMFILE},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EAGAIN, WSAEWOULDBLOCK},
      {EDESTADDRREQ, WSAEDESTADDRREQ},
      {EMSGSIZE, WSAEMSGSIZE},
      {EPROTOTYPE, WSAEPROTOTYPE},
      {ENOPROTOOPT, WSAENOPROTOOPT},
      {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
      {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
      {EOPNOTSUPP, WSAEOPNOTSUPP},
      {ENOTSUP, WSAEOPNOTSUPP},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT},
      {EADDRINUSE, WSAEADDRINUSE},
      {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
      {ENETDOWN, WSAENETDOWN},
      {ENETUNREACH, WSAENETUNREACH},
      {ECONNRESET, WSAECONNRESET},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ENOBUFS, WSAENOBUFS},
      {ENOMEM, WSAENOBUFS},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
  };
  for (const Pair& pair : kTable) {
    if (pair.posix == posix_error) return pair.wsa;
  }
  return WSASYSCALLFAILURE;
}

int ErrorFromResolver(int eai_error, int saved_errno) {
  switch (eai_error) {
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:  // the host exists but has no IPv4 address
      return WSANO_DATA;
#endif
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      return ErrorFromErrno(saved_errno);
    default:
      return WSANO_RECOVERY;
  }
}

namespace {

// ---------------------------------------------------------------------------
// Library state: started periods and the handle registry

struct SocketEntry {
  int family = kWsAfInet;
  bool nonBlocking = false;  // ioctlsocket FIONBIO
  std::shared_ptr<IpxProvider> ipx;  // set for IPX sockets: the provider that owns it
};

// IP sockets with descriptor numbers below kDirectHandles are found without a lock:
// one word per number says whether it is one of ours and whether it is non-blocking.
// Every other socket (IPX sockets, which carry their provider, and numbers beyond the
// table) is in a map under the state's mutex. The words are all the relays' datagram
// path reads, so the relays of many connections never wait for each other there.
constexpr SOCKET kDirectHandles = 1 << 16;
constexpr std::uint8_t kDirectOurs = 1;
constexpr std::uint8_t kDirectNonBlocking = 2;

struct State {
  std::mutex mutex;
  int starts = 0;  // WSAStartup calls not yet matched by WSACleanup
  // Counts the starts and ends of started periods (under the mutex): odd while started.
  // The calls that take no lock read it, and a wait knows by it whether its period ended.
  std::atomic<std::uint64_t> period{0};
  std::unordered_map<SOCKET, SocketEntry> sockets;
  std::atomic<std::uint8_t> direct[kDirectHandles] = {};
};

State& TheState() {
  static State state;
  return state;
}

bool Started() {
  if (TheState().period.load(std::memory_order_acquire) & 1) return true;
  Fail(WSANOTINITIALISED);
  return false;
}

// ---------------------------------------------------------------------------
// Ending the waits of a period
//
// A thread marks itself as waiting in a period before it looks whether the period still
// runs and polls. The last WSACleanup moves the period on and then sends the wake-up
// signal (a handler that does nothing) to every thread still marked as waiting in the
// ended period, again and again until none is: a poll() in progress returns EINTR, and
// a signal that came just before its thread entered poll() is followed by another one.
// A wait that returns EINTR in a period that has moved on fails with WSAEINTR. The
// waits themselves pay for two stores and a load, and no descriptor.

int WakeSignalNumber() { return SIGRTMIN + 3; }

void IgnoreWakeSignal(int) {}

struct WaitingThread {
  pthread_t thread;
  std::atomic<std::uint64_t> waiting{0};  // the period of its wait in progress; 0: none
  WaitingThread* previous = nullptr;      // the list of waiters, under its mutex
  WaitingThread* next = nullptr;
};

// The threads that have waited, linked through their entries, so that joining the list
// allocates nothing. Never destroyed: detached threads may still end while the process
// exits.
struct Waiters {
  std::mutex mutex;
  WaitingThread* first = nullptr;
};
Waiters& TheWaiters() {
  static Waiters* const waiters = new Waiters;
  return *waiters;
}

// This thread's entry among the waiters, made at its first wait and taken out when the
// thread ends. The thread lets the wake-up signal in, whatever mask it inherited.
class ThisThreadWaits {
 public:
  ThisThreadWaits() {
    static std::once_flag handler;
    std::call_once(handler, [] {
      struct sigaction action {};
      action.sa_handler = IgnoreWakeSignal;
      sigemptyset(&action.sa_mask);
      ::sigaction(WakeSignalNumber(), &action, nullptr);
    });
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignalNumber());
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    entry_.thread = ::pthread_self();
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.mutex);
    entry_.next = waiters.first;
    if (waiters.first != nullptr) waiters.first->previous = &entry_;
    waiters.first = &entry_;
  }
  ~ThisThreadWaits() {
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.mutex);
    if (entry_.previous != nullptr) entry_.previous->next = entry_.next;
    else
      waiters.first = entry_.next;
    if (entry_.next != nullptr) entry_.next->previous = entry_.previous;
  }
  ThisThreadWaits(const ThisThreadWaits&) = delete;
  ThisThreadWaits& operator=(const ThisThreadWaits&) = delete;

  std::atomic<std::uint64_t>& waiting() { return entry_.waiting; }

 private:
  WaitingThread entry_;
};

std::atomic<std::uint64_t>& ThisThreadWaiting() {
  thread_local ThisThreadWaits self;
  return self.waiting();
}

// Ends every wait of the period that has just ended. Bounded: a thread that does not
// leave its wait within a few seconds (it can only be one that the system has not run
// since) is left to leave it on its own.
void WakeWaiters(std::uint64_t ended) {
  Waiters& waiters = TheWaiters();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    int signalled = 0;
    {
      std::lock_guard<std::mutex> lock(waiters.mutex);
      for (WaitingThread* entry = waiters.first; entry != nullptr; entry = entry->next) {
        if (entry->waiting.load() != ended) continue;
        ::pthread_kill(entry->thread, WakeSignalNumber());
        ++signalled;
      }
    }
    if (signalled == 0 || std::chrono::steady_clock::now() >= give_up) return;
    ::usleep(200);
  }
}

// Marks this thread as waiting in the current started period, which it returns; false
// (and WSANOTINITIALISED) when the library is not started. The mark comes before the
// look at the period, so an end of the period after the look finds the mark.
bool BeginWait(std::uint64_t* period) {
  std::atomic<std::uint64_t>& waiting = ThisThreadWaiting();
  *period = TheState().period.load(std::memory_order_acquire);
  if (!(*period & 1)) {
    Fail(WSANOTINITIALISED);
    return false;
  }
  waiting.store(*period);  // sequentially consistent, as is the check below
  if (TheState().period.load() != *period) {
    waiting.store(0, std::memory_order_relaxed);
    Fail(WSAEINTR);
    return false;
  }
  return true;
}

void EndWait() { ThisThreadWaiting().store(0, std::memory_order_release); }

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
      entry->nonBlocking = (word & kDirectNonBlocking) != 0;
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.starts == 0) {
    Fail(WSANOTINITIALISED);
    return false;
  }
  auto it = state.sockets.find(s);
  if (it == state.sockets.end()) {
    Fail(WSAENOTSOCK);
    return false;
  }
  *entry = it->second;
  return true;
}

// Whether a handle is ours, with no error set.
bool Known(SOCKET s) {
  State& state = TheState();
  if (s < kDirectHandles && (state.direct[s].load(std::memory_order_acquire) & kDirectOurs))
    return true;
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.sockets.count(s) != 0;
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
  auto it = state.sockets.find(s);
  if (it == state.sockets.end()) {
    Fail(WSAENOTSOCK);
    return false;
  }
  it->second.nonBlocking = on;
  return true;
}

// ---------------------------------------------------------------------------
// Address records

::sockaddr_in ToPosix(const sockaddr_in& record) {
  ::sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = record.sin_port;
  address.sin_addr.s_addr = record.sin_addr.s_addr;
  return address;
}

sockaddr_in FromPosix(const ::sockaddr_in& address) {
  sockaddr_in record{};
  record.sin_family = kWsAfInet;
  record.sin_port = address.sin_port;
  record.sin_addr.s_addr = address.sin_addr.s_addr;
  return record;
}

// Both record layouts start with the family (a common initial sequence).
int FamilyOf(const TSockAddr& record) { return record.in.sin_family; }

// Reads exactly four decimal parts of 0..255 separated by dots, optionally followed
// by blanks (spaces, tabs, line ends). The C library's parser also takes octal
// ("010"), hexadecimal ("0x1f") and short forms ("127.1") and stops at the first blank
// whatever follows it; this one refuses all of those and any text after the blanks.
// A part with a leading zero would be octal there, so it is refused rather than read
// with another value.
bool ParseDotted(const char* text, u_long* address) {
  u_char parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return false;
    int value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3) return false;
      value = value * 10 + (*p - '0');
    }
    if (value > 255) return false;
    parts[i] = static_cast<u_char>(value);
  }
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  std::memcpy(address, parts, sizeof parts);  // network order is the text's order
  return true;
}

// ---------------------------------------------------------------------------
// Waiting

using Clock = std::chrono::steady_clock;

// Polls fds[0..count) until one is ready, the time limit passes (none: no limit) or
// the started period ends. Returns the number of ready entries, 0 at the limit, or
// SOCKET_ERROR with the error set (WSAEINTR when the period ended). Other signals are
// waited through with the time that is left. The clock is read once to start with, and
// again only when poll() returns early. Called between BeginWait and EndWait.
int PollUntil(pollfd* fds, int count, std::uint64_t period, std::optional<Clock::duration> limit) {
  const Clock::time_point start = limit ? Clock::now() : Clock::time_point{};
  Clock::duration left = limit.value_or(Clock::duration::zero());
  for (;;) {
    int timeout_ms = -1;
    if (limit) {
      // Rounded up, so that the wait never ends before the limit.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, Clock::duration::zero())).count();
      timeout_ms = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready > 0) return ready;
    if (ready < 0) {
      if (errno != EINTR) return Fail(ErrorFromErrno(errno));
      if (TheState().period.load() != period) return Fail(WSAEINTR);
    }
    if (limit) {
      left = start + *limit - Clock::now();
      if (ready == 0 && left <= Clock::duration::zero()) return 0;
    }
    // Interrupted, or a wait longer than poll() can take in one call: go on with the
    // rest.
  }
}

// Blocks until the descriptor of a socket polls readable (or fails).
int WaitReadable(int fd) {
  std::uint64_t period = 0;
  if (!BeginWait(&period)) return SOCKET_ERROR;
  pollfd fds[1] = {{fd, POLLIN, 0}};
  const int ready = PollUntil(fds, 1, period, std::nullopt);
  EndWait();
  if (ready < 0) return SOCKET_ERROR;
  if (fds[0].revents & POLLNVAL) return Fail(WSAENOTSOCK);
  return 0;
}

// ---------------------------------------------------------------------------
// Datagrams

// Takes one waiting datagram from a UDP socket without blocking. Returns 0 or an
// error code (WSAEWOULDBLOCK: nothing waits). MSG_TRUNC makes the kernel report the
// datagram's real length, so a cut one is recognised; it is consumed either way.
int ReceiveIpNow(int fd, char* buf, int len, TSockAddr* from, int* received) {
  ::sockaddr_in sender{};
  socklen_t sender_len = sizeof sender;
  ssize_t n;
  do {
    n = ::recvfrom(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_TRUNC,
                   from ? reinterpret_cast<sockaddr*>(&sender) : nullptr,
                   from ? &sender_len : nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrorFromErrno(errno);
  if (from) from->in = FromPosix(sender);
  if (n > len) return WSAEMSGSIZE;
  *received = static_cast<int>(n);
  return 0;
}

int ReceiveNow(const SocketEntry& entry, int fd, char* buf, int len, TSockAddr* from,
               int* received) {
  if (!entry.ipx) return ReceiveIpNow(fd, buf, len, from, received);
  return entry.ipx->ReceiveFrom(fd, buf, len, from ? &from->ipx : nullptr, received);
}

// ---------------------------------------------------------------------------
// Host names

struct HostResult {
  std::string name;
  std::vector<u_long> addresses;  // network order
  std::vector<char*> address_list;
  char* aliases[1] = {nullptr};
  hostent entry{};
};

thread_local HostResult host_result;

// The special-use top-level name "invalid" never exists; answering without asking a
// name server keeps such look-ups off the network.
bool IsInvalidName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string suffix = ".invalid";
  return name == "invalid" ||
         (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// The IPv4 addresses of a name, in the resolver's order without repeats. Returns 0
// or an error code.
int Resolve(const std::string& name, std::string* canonical,
            std::vector<u_long>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address rather than per socket type
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return ErrorFromResolver(rc, errno);
  *canonical = (list && list->ai_canonname) ? list->ai_canonname : name;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(::sockaddr_in)) continue;
    const auto* address = reinterpret_cast<const ::sockaddr_in*>(ai->ai_addr);
    u_long value = address->sin_addr.s_addr;
    if (std::find(addresses->begin(), addresses->end(), value) == addresses->end()) {
      addresses->push_back(value);
    }
  }
  ::freeaddrinfo(list);
  return addresses->empty() ? WSANO_DATA : 0;
}

hostent* PublishHost(std::string name, std::vector<u_long> addresses) {
  HostResult& r = host_result;
  r.name = std::move(name);
  r.addresses = std::move(addresses);
  r.address_list.clear();
  for (u_long& address : r.addresses) {
    r.address_list.push_back(reinterpret_cast<char*>(&address));
  }
  r.address_list.push_back(nullptr);
  r.entry.h_name = r.name.data();
  r.entry.h_aliases = r.aliases;
  r.entry.h_addrtype = kWsAfInet;
  r.entry.h_length = 4;
  r.entry.h_addr_list = r.address_list.data();
  return &r.entry;
}

// The interface through which the default route goes, from the kernel's routing table;
// empty when there is none.
std::string DefaultRouteInterface() {
  std::FILE* table = std::fopen("/proc/net/route", "re");
  if (table == nullptr) return {};
  std::string found;
  char line[512];
  // Lines of "Iface Destination Gateway Flags ...", addresses in hex; the first is a header.
  for (int n = 0; n < 4096 && std::fgets(line, sizeof line, table) != nullptr; ++n) {
    char iface[64] = {};
    unsigned long destination = 1, gateway = 0;
    unsigned flags = 0;
    if (std::sscanf(line, "%63s %lx %lx %x", iface, &destination, &gateway, &flags) != 4) continue;
    if (destination == 0 && (flags & RTF_UP) != 0) {
      found = iface;
      break;
    }
  }
  std::fclose(table);
  return found;
}

// What a look-up of this machine's own name gives on Windows: the IPv4 addresses of the
// interfaces that are up, those of the default route's interface first, then the others
// that are not loopback; loopback addresses only when there is nothing else.
std::vector<u_long> OwnAddresses() {
  std::vector<u_long> first, others, loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::string route = DefaultRouteInterface();
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0)
      continue;
    const u_long address = reinterpret_cast<const ::sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    auto& into = (i->ifa_flags & IFF_LOOPBACK) != 0 || (ntohl(address) >> 24) == 127 ? loopback
                 : route == i->ifa_name                                            ? first
                                                                                   : others;
    if (std::find(into.begin(), into.end(), address) == into.end()) into.push_back(address);
  }
  ::freeifaddrs(list);
  first.insert(first.end(), others.begin(), others.end());
  return first.empty() ? loopback : first;
}

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int HostName(std::string* name) {
  char buffer[256 + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return ErrorFromErrno(errno);
  *name = buffer;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Startup and cleanup

namespace {
// Startups and cleanups take turns, so that the IPX network of one started period is
// up before the next cleanup can end it. Other calls do not wait for it.
std::mutex& StartupMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

namespace {
std::atomic<int> startup_failure{0};
}  // namespace

void SetStartupFailure(int error) { startup_failure.store(error); }

int WSAStartup(u_short wVersionRequested, WSAData* lpWSAData) {
  if (const int error = startup_failure.load(); error != 0) {
    Fail(error);
    return error;
  }
  const int major = wVersionRequested & 0xff;
  const int minor = wVersionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) {
    Fail(WSAVERNOTSUPPORTED);
    return WSAVERNOTSUPPORTED;
  }
  if (lpWSAData == nullptr) {
    Fail(WSAEFAULT);
    return WSAEFAULT;
  }
  std::lock_guard<std::mutex> turn(StartupMutex());
  bool first = false;
  {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    first = state.starts == 0;
    if (state.starts == 0) state.period.fetch_add(1, std::memory_order_release);
    ++state.starts;
  }
  if (first) StartIpxNetwork();
  // We offer versions 1.1 to 2.0; a caller asking for more gets 2.0.
  constexpr u_short kHighest = 0x0002;
  const bool above_highest = major > 2 || (major == 2 && minor > 0);
  *lpWSAData = WSAData{};
  lpWSAData->wVersion = above_highest ? kHighest : wVersionRequested;
  lpWSAData->wHighVersion = kHighest;
  std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription,
                "Brelvo sockets: Windows Sockets 2.0 calls on POSIX sockets");
  std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus,
                "Running");
  lpWSAData->iMaxSockets = 32767;
  lpWSAData->iMaxUdpDg = 65507;  // the largest IPv4 UDP payload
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
    StopIpxNetwork();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sockets

namespace {

SOCKET OpenIpx(int type, int protocol) {
  std::shared_ptr<IpxProvider> provider = CurrentIpxProvider();
  int fd = -1;
  int error = provider->Open(type, protocol, &fd);
  if (error != 0) {
    Fail(error);
    return INVALID_SOCKET;
  }
  if (fd < 0) {
    Fail(WSASYSCALLFAILURE);
    return INVALID_SOCKET;
  }
  SocketEntry entry;
  entry.family = kWsAfIpx;
  entry.ipx = std::move(provider);
  return Register(fd, std::move(entry));
}

}  // namespace

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  if (af == kWsAfIpx) return OpenIpx(type, protocol);
  if (af != kWsAfInet) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != kWsSockDgram) {
    Fail(WSAESOCKTNOSUPPORT);  // this layer has UDP only
    return INVALID_SOCKET;
  }
  if (protocol != 0 && protocol != kWsIpprotoUdp) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    Fail(ErrorFromErrno(errno));
    return INVALID_SOCKET;
  }
  return Register(fd, SocketEntry{});
}

int bind(SOCKET s, const TSockAddr* name, int namelen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (name == nullptr || namelen < kRecordSize) return Fail(WSAEFAULT);
  if (FamilyOf(*name) != entry.family) return Fail(WSAEAFNOSUPPORT);
  const int fd = static_cast<int>(s);
  if (entry.ipx) {
    int error = entry.ipx->Bind(fd, name->ipx);
    return error == 0 ? 0 : Fail(error);
  }
  ::sockaddr_in address = ToPosix(name->in);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  return 0;
}

// IP sockets know SO_BROADCAST only; every other level or option is WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (optval == nullptr || optlen < 0) return Fail(WSAEFAULT);
  const int fd = static_cast<int>(s);
  if (entry.ipx) {
    int error = entry.ipx->SetOption(fd, level, optname, optval, optlen);
    return error == 0 ? 0 : Fail(error);
  }
  if (level != kWsSolSocket || optname != kWsSoBroadcast) return Fail(WSAENOPROTOOPT);
  if (optlen < 4) return Fail(WSAEFAULT);
  std::int32_t value;
  std::memcpy(&value, optval, sizeof value);
  const int on = value != 0 ? 1 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return Fail(ErrorFromErrno(errno));
  }
  return 0;
}

// An IP socket that was never bound has no name: WSAEINVAL, as on Windows.
int getsockname(SOCKET s, TSockAddr* name, int* namelen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (name == nullptr || namelen == nullptr || *namelen < kRecordSize) {
    return Fail(WSAEFAULT);
  }
  const int fd = static_cast<int>(s);
  if (entry.ipx) {
    sockaddr_ipx record{};
    int error = entry.ipx->GetName(fd, &record);
    if (error != 0) return Fail(error);
    name->ipx = record;
  } else {
    ::sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return Fail(ErrorFromErrno(errno));
    }
    if (address.sin_port == 0) return Fail(WSAEINVAL);
    name->in = FromPosix(address);
  }
  *namelen = kRecordSize;
  return 0;
}

int closesocket(SOCKET s) {
  SocketEntry entry;
  if (!Unregister(s, &entry)) return SOCKET_ERROR;
  // Out of the registry first: the number may be reused as soon as it is closed.
  const int fd = static_cast<int>(s);
  if (entry.ipx) {
    entry.ipx->Close(fd);
  } else {
    ::close(fd);  // for a UDP socket Linux releases the descriptor even on EINTR
  }
  return 0;
}

int ioctlsocket(SOCKET s, std::int32_t cmd, u_long* argp) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (cmd != kWsFionbio) return Fail(WSAEINVAL);
  if (argp == nullptr) return Fail(WSAEFAULT);
  return MarkNonBlocking(s, *argp != 0) ? 0 : SOCKET_ERROR;  // fails if closed meanwhile
}

// flags must be 0 (the relays use no others): anything else is WSAEOPNOTSUPP.
int recvfrom(SOCKET s, char* buf, int len, int flags, TSockAddr* from, int* fromlen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  if (from != nullptr && (fromlen == nullptr || *fromlen < kRecordSize)) {
    return Fail(WSAEFAULT);
  }
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  const int fd = static_cast<int>(s);
  for (;;) {
    int received = 0;
    int error = ReceiveNow(entry, fd, buf, len, from, &received);
    if (from && (error == 0 || error == WSAEMSGSIZE)) *fromlen = kRecordSize;
    if (error == 0) return received;
    if (error != WSAEWOULDBLOCK || entry.nonBlocking) return Fail(error);
    // Nothing waits (or another thread took it first): block until readable.
    if (WaitReadable(fd) != 0) return SOCKET_ERROR;
  }
}

int sendto(SOCKET s, const char* buf, int len, int flags, const TSockAddr* to,
           int tolen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  if (to == nullptr || tolen < kRecordSize) return Fail(WSAEFAULT);
  if (flags != 0) return Fail(WSAEOPNOTSUPP);
  if (FamilyOf(*to) != entry.family) return Fail(WSAEAFNOSUPPORT);
  const int fd = static_cast<int>(s);
  if (entry.ipx) {
    int sent = 0;
    int error = entry.ipx->SendTo(fd, buf, len, to->ipx, &sent);
    return error == 0 ? sent : Fail(error);
  }
  ::sockaddr_in address = ToPosix(to->in);
  ssize_t n;
  do {
    n = ::sendto(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(ErrorFromErrno(errno));
  return static_cast<int>(n);
}

namespace {

// The iovec of a batch entry: its parts, cut to length bytes when length >= 0.
int PartsOf(const WSADATAGRAM& datagram, int length, iovec* vectors) {
  int used = 0;
  std::size_t room = length < 0 ? SIZE_MAX : static_cast<std::size_t>(length);
  for (const WSABUF& part : datagram.parts) {
    const std::size_t take = std::min<std::size_t>(part.len, room);
    if (take == 0 || part.buf == nullptr) continue;
    vectors[used++] = {part.buf, take};
    room -= take;
  }
  return used;
}

}  // namespace

int recvfrom_batch(SOCKET s, WSADATAGRAM* datagrams, int count) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (entry.ipx) return Fail(WSAEOPNOTSUPP);
  if (datagrams == nullptr || count <= 0) return Fail(WSAEFAULT);
  count = std::min(count, WSA_MAX_BATCH);
  ::mmsghdr messages[WSA_MAX_BATCH];
  ::iovec vectors[WSA_MAX_BATCH][2];
  ::sockaddr_in senders[WSA_MAX_BATCH];
  for (int i = 0; i < count; ++i) {
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = vectors[i];
    messages[i].msg_hdr.msg_iovlen = static_cast<std::size_t>(PartsOf(datagrams[i], -1, vectors[i]));
  }
  int taken;
  do {
    // MSG_TRUNC: the length of a datagram longer than its room is its real one.
    taken = ::recvmmsg(static_cast<int>(s), messages, static_cast<unsigned>(count),
                       MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (taken < 0 && errno == EINTR);
  if (taken < 0) return Fail(ErrorFromErrno(errno));
  for (int i = 0; i < taken; ++i) {
    WSADATAGRAM& datagram = datagrams[i];
    datagram.from.in = FromPosix(senders[i]);
    const bool cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    datagram.error = cut ? WSAEMSGSIZE : 0;
    datagram.length = cut ? 0 : static_cast<int>(messages[i].msg_len);
  }
  return taken;
}

int sendto_batch(SOCKET s, const WSADATAGRAM* datagrams, int count, const TSockAddr* to,
                 int tolen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (entry.ipx) return Fail(WSAEOPNOTSUPP);
  if (datagrams == nullptr || count <= 0) return Fail(WSAEFAULT);
  if (to == nullptr || tolen < kRecordSize) return Fail(WSAEFAULT);
  if (FamilyOf(*to) != entry.family) return Fail(WSAEAFNOSUPPORT);
  count = std::min(count, WSA_MAX_BATCH);
  ::sockaddr_in address = ToPosix(to->in);
  ::mmsghdr messages[WSA_MAX_BATCH];
  ::iovec vectors[WSA_MAX_BATCH][2];
  for (int i = 0; i < count; ++i) {
    const WSADATAGRAM& datagram = datagrams[i];
    std::size_t room = 0;
    for (const WSABUF& part : datagram.parts) room += part.buf != nullptr ? part.len : 0;
    if (datagram.length < 0 || static_cast<std::size_t>(datagram.length) > room) {
      if (i == 0) return Fail(WSAEFAULT);
      count = i;  // sent up to the bad one, which then fails on its own
      break;
    }
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &address;
    messages[i].msg_hdr.msg_namelen = sizeof address;
    messages[i].msg_hdr.msg_iov = vectors[i];
    messages[i].msg_hdr.msg_iovlen = static_cast<std::size_t>(PartsOf(datagram, datagram.length, vectors[i]));
  }
  int sent;
  do {
    // One datagram goes by the lighter call.
    sent = count == 1 ? (::sendmsg(static_cast<int>(s), &messages[0].msg_hdr, MSG_NOSIGNAL) < 0 ? -1 : 1)
                      : ::sendmmsg(static_cast<int>(s), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(ErrorFromErrno(errno));
  return sent;
}

// Built on poll(), so handles of any value can be waited for. A read set that is
// missing or empty is WSAEINVAL (there would be nothing to wait for), as on Windows.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const timeval* timeout) {
  if (!Started()) return SOCKET_ERROR;
  if ((writefds && writefds->fd_count != 0) || (exceptfds && exceptfds->fd_count != 0)) {
    return Fail(WSAEINVAL);
  }
  if (readfds == nullptr || readfds->fd_count == 0 || readfds->fd_count > kWsFdSetSize) {
    return Fail(WSAEINVAL);
  }
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(WSAEINVAL);
  const int count = static_cast<int>(readfds->fd_count);
  for (int i = 0; i < count; ++i) {
    if (!Known(readfds->fd_array[i])) return Fail(WSAENOTSOCK);
  }
  std::optional<Clock::duration> limit;
  if (timeout) {
    limit = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
  }
  pollfd fds[kWsFdSetSize];
  for (int i = 0; i < count; ++i) {
    fds[i] = {static_cast<int>(readfds->fd_array[i]), POLLIN, 0};
  }
  std::uint64_t period = 0;
  if (!BeginWait(&period)) return SOCKET_ERROR;
  const int ready = PollUntil(fds, count, period, limit);
  EndWait();
  if (ready < 0) return SOCKET_ERROR;
  u_int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (fds[i].revents & POLLNVAL) return Fail(WSAENOTSOCK);  // closed meanwhile
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
      readfds->fd_array[kept++] = readfds->fd_array[i];
    }
  }
  readfds->fd_count = kept;
  return static_cast<int>(kept);
}

// ---------------------------------------------------------------------------
// Names and addresses

int gethostname(char* name, int namelen) {
  if (!Started()) return SOCKET_ERROR;
  if (name == nullptr || namelen <= 0) return Fail(WSAEFAULT);
  std::string host;
  int error = HostName(&host);
  if (error != 0) return Fail(error);
  if (host.size() + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

// A dotted address stands for itself and is not looked up; "" means this host, whose
// name is looked up, as on Windows.
hostent* gethostbyname(const char* name) {
  if (!Started()) return nullptr;
  if (name == nullptr) {
    Fail(WSAEFAULT);
    return nullptr;
  }
  // "" means this host. This host's own name is answered from its interfaces, not from
  // the resolver: a Debian installation maps it to 127.0.1.1, an address that no other
  // machine can reach.
  std::string own;
  const int own_error = HostName(&own);
  std::string query = name;
  if (query.empty()) {
    if (own_error != 0) {
      Fail(own_error);
      return nullptr;
    }
    query = own;
  }
  if (own_error == 0 && SameNameIgnoringCase(query, own)) {
    std::vector<u_long> addresses = OwnAddresses();
    if (!addresses.empty()) return PublishHost(own, std::move(addresses));
  }
  u_long numeric;
  if (ParseDotted(query.c_str(), &numeric)) return PublishHost(query, {numeric});
  if (IsInvalidName(query)) {
    Fail(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  std::string canonical;
  std::vector<u_long> addresses;
  int error = Resolve(query, &canonical, &addresses);
  if (error != 0) {
    Fail(error);
    return nullptr;
  }
  return PublishHost(std::move(canonical), std::move(addresses));
}

u_long inet_addr(const char* cp) {
  u_long address;
  if (cp == nullptr || !ParseDotted(cp, &address)) return kWsInaddrNone;
  return address;
}

char* inet_ntoa(in_addr in) {
  thread_local char text[sizeof "255.255.255.255"];
  u_char parts[4];
  std::memcpy(parts, &in.s_addr, sizeof parts);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", parts[0], parts[1], parts[2],
                parts[3]);
  return text;
}

u_short htons(u_short hostshort) { return ::htons(hostshort); }
u_short ntohs(u_short netshort) { return ::ntohs(netshort); }
u_long htonl(u_long hostlong) { return ::htonl(hostlong); }
u_long ntohl(u_long netlong) { return ::ntohl(netlong); }

// ---------------------------------------------------------------------------
// Read sets

void FD_ZERO(fd_set* set) { set->fd_count = 0; }

void FD_SET(SOCKET s, fd_set* set) {
  if (set->fd_count >= kWsFdSetSize || FD_ISSET(s, set)) return;
  set->fd_array[set->fd_count++] = s;
}

bool FD_ISSET(SOCKET s, const fd_set* set) {
  const u_int count = std::min(set->fd_count, kWsFdSetSize);
  for (u_int i = 0; i < count; ++i) {
    if (set->fd_array[i] == s) return true;
  }
  return false;
}

}  // namespace winsock
