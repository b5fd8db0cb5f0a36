// What the files of the socket layer share with each other and with no one else (not
// for src/): the records of the handle registry, the waits, and the conversion of
// address records, with the Windows values of the constants whose names the system's
// headers take over (winsock_values.h, which providers share).
//
// Handles are the kernel descriptors of our sockets, but only those in the registry
// (the handles this library made and has not closed) are accepted; anything else
// fails with WSAENOTSOCK. Every wait (select, blocking recvfrom) is a plain poll() in a
// thread that lets the wake-up signal in, so the last WSACleanup can end all waits of a
// started period at once, by signalling the threads still waiting in it, without adding
// a descriptor to any of them. IP sockets are UDP sockets of the kernel; IPX sockets
// belong to the installed IpxProvider, which gets the calls made on them after the
// checks that do not depend on the family. Not owned here: any IPX provider (the seam
// and the start/stop hook that the first WSAStartup and the last WSACleanup run are
// winsock_provider.h, kept in winsock_provider.cpp and winsock_handles.cpp), the IPX
// network itself (platform/ipxnet), any settings file, and any user-interface concern.
//
// The files:
//   winsock_errors.cpp    the calling thread's error code; system errors as Windows codes
//   winsock_handles.cpp   started periods (WSAStartup, WSACleanup, the start/stop hook,
//                         the open-files limit) and the handle registry
//   winsock_provider.cpp  the installed IPX provider, and the default one without IPX
//   winsock_wait.cpp      the waits, and their end at the last WSACleanup
//   winsock_names.cpp     address records, host names, dotted addresses, byte order
//   winsock_sockets.cpp   the socket calls, select, and the batch calls (winsock_batch.h)
//   winsock_readsets.cpp  FD_ZERO, FD_SET, FD_ISSET
//
// Include this first in each of them, before any system header: see winsock_values.h.
#pragma once

#ifndef BRELVO_WINSOCK_LAYER
#error "winsock_internal.h is for the files of the socket layer only"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "winsock.h"
// The Windows values of the constants whose names the POSIX headers take over as macros
// (kWsAfInet, kWsSolSocket, ...); it must come before the system's socket headers.
#include "winsock_values.h"

struct pollfd;
struct sockaddr_in;

namespace winsock {

class IpxProvider;

inline constexpr int kRecordSize = sizeof(TSockAddr);

// ---- Error codes (winsock_errors.cpp) --------------------------------------------------

// Leaves code for WSAGetLastError() on the calling thread; returns SOCKET_ERROR.
int Fail(int code);

// ---- Started periods and the handle registry (winsock_handles.cpp) ---------------------

struct SocketEntry {
  int family = kWsAfInet;
  bool non_blocking = false;         // ioctlsocket FIONBIO
  std::shared_ptr<IpxProvider> ipx;  // set for IPX sockets: the provider that owns it
};

// IP sockets with descriptor numbers below kDirectHandles are found without a lock:
// one word per number says whether it is one of ours and whether it is non-blocking.
// Every other socket (IPX sockets, which carry their provider, and numbers beyond the
// table) is in a map under the state's mutex. The words are all the relays' datagram
// path reads, so the relays of many connections never wait for each other there.
inline constexpr SOCKET kDirectHandles = 1 << 16;
inline constexpr std::uint8_t kDirectOurs = 1;
inline constexpr std::uint8_t kDirectNonBlocking = 2;

struct State {
  std::mutex mutex;
  int starts = 0;  // WSAStartup calls not yet matched by WSACleanup
  // Counts the starts and ends of started periods (under the mutex): odd while started.
  // The calls that take no lock read it, and a wait knows by it whether its period ended.
  std::atomic<std::uint64_t> period{0};
  std::unordered_map<SOCKET, SocketEntry> sockets;
  std::atomic<std::uint8_t> direct[kDirectHandles] = {};
};

State& TheState();
// Whether the library is started; false with WSANOTINITIALISED set.
bool Started();
// Finds a handle of ours. False, with the error set, before startup or for a handle
// this library did not make (or has closed).
bool Lookup(SOCKET s, SocketEntry* entry);
// Whether a handle is ours, with no error set.
bool Known(SOCKET s);
// Enters a descriptor that the kernel has just handed out; returns its handle.
SOCKET Register(int fd, SocketEntry entry);
// Takes a handle out of the registry: false (and WSAENOTSOCK) when it is not there.
bool Unregister(SOCKET s, SocketEntry* entry);
// Sets or clears the non-blocking mark of a handle that may be closed meanwhile.
bool MarkNonBlocking(SOCKET s, bool on);

// ---- Waits (winsock_wait.cpp) ----------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Ends every wait of the period that has just ended (bounded).
void WakeWaiters(std::uint64_t ended);
// Marks this thread as waiting in the current started period, which it returns; false
// (and WSANOTINITIALISED) when the library is not started.
bool BeginWait(std::uint64_t* period);
void EndWait();
// Polls fds[0..count) until one is ready, the time limit passes (none: no limit) or
// the started period ends. Called between BeginWait and EndWait.
int PollUntil(::pollfd* fds, int count, std::uint64_t period, std::optional<Clock::duration> limit);
// Blocks until the descriptor of a socket polls readable (or fails).
int WaitReadable(int fd);

// ---- Address records (winsock_names.cpp) -----------------------------------------------

::sockaddr_in ToPosix(const sockaddr_in& record);
sockaddr_in FromPosix(const ::sockaddr_in& address);
// Both record layouts start with the family (a common initial sequence).
int FamilyOf(const TSockAddr& record);

}  // namespace winsock
