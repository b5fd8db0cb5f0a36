// The socket calls: socket, bind, setsockopt, getsockname, closesocket, ioctlsocket,
// recvfrom, sendto and select, and the batch calls of winsock_batch.h. IP sockets are
// UDP sockets of the kernel; IPX sockets belong to the IpxProvider that was installed
// when they were opened, which gets the calls made on them after the checks that do not
// depend on the family.
#include "winsock_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "winsock_batch.h"
#include "winsock_errors.h"
#include "winsock_provider.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "winsock_system_names.h"

namespace winsock {

namespace {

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

}  // namespace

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

// IP sockets know SO_BROADCAST, SO_SNDBUF and SO_RCVBUF, and Linux's IP_TRANSPARENT;
// every other level or option is WSAENOPROTOOPT.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  SocketEntry entry;
  if (!Lookup(s, &entry)) return SOCKET_ERROR;
  if (optval == nullptr || optlen < 0) return Fail(WSAEFAULT);
  const int fd = static_cast<int>(s);
  if (entry.ipx) {
    int error = entry.ipx->SetOption(fd, level, optname, optval, optlen);
    return error == 0 ? 0 : Fail(error);
  }
  const bool broadcast = level == kWsSolSocket && optname == kWsSoBroadcast;
  const bool transparent = level == kWsIpprotoIp && optname == kWsIpTransparent;
  const bool buffer = level == kWsSolSocket && (optname == kWsSoSndbuf || optname == kWsSoRcvbuf);
  if (!broadcast && !transparent && !buffer) return Fail(WSAENOPROTOOPT);
  if (optlen < 4) return Fail(WSAEFAULT);
  std::int32_t value;
  std::memcpy(&value, optval, sizeof value);
  if (buffer) {
    // The system caps the size at its own limit (net.core.rmem_max, wmem_max).
    const int size = value;
    const int name = optname == kWsSoSndbuf ? SO_SNDBUF : SO_RCVBUF;
    if (::setsockopt(fd, SOL_SOCKET, name, &size, sizeof size) != 0)
      return Fail(ErrorFromErrno(errno));
    return 0;
  }
  const int on = value != 0 ? 1 : 0;
  const int set = broadcast ? ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on)
                            : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  if (set != 0) return Fail(ErrorFromErrno(errno));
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
    if (error != WSAEWOULDBLOCK || entry.non_blocking) return Fail(error);
    // Nothing waits (or another thread took it first): block until readable.
    if (WaitReadable(fd) != 0) return SOCKET_ERROR;
  }
}

int sendto(SOCKET s, const char* buf, int len, int flags, const TSockAddr* to, int tolen) {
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
    messages[i].msg_hdr.msg_iovlen =
        static_cast<std::size_t>(PartsOf(datagrams[i], -1, vectors[i]));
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
    messages[i].msg_hdr.msg_iovlen =
        static_cast<std::size_t>(PartsOf(datagram, datagram.length, vectors[i]));
  }
  int sent;
  do {
    // One datagram goes by the lighter call.
    sent =
        count == 1
            ? (::sendmsg(static_cast<int>(s), &messages[0].msg_hdr, MSG_NOSIGNAL) < 0 ? -1 : 1)
            : ::sendmmsg(static_cast<int>(s), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(ErrorFromErrno(errno));
  return sent;
}

// Built on poll(), so handles of any value can be waited for. A read set that is
// missing or empty is WSAEINVAL (there would be nothing to wait for), as on Windows.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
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

}  // namespace winsock
