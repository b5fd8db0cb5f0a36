// Brelvo's own batch calls, beside the Windows Sockets calls of winsock.h: several
// datagrams in one call each way. Windows Sockets has no such calls (WSABUF alone is
// the record of the same name in Windows Sockets 2); WSADATAGRAM, WSA_MAX_BATCH,
// recvfrom_batch and sendto_batch are this program's extensions, named after the calls
// they stand beside. A relay under load takes what has piled up on a socket and passes
// it on with one call each way (recvmmsg and sendmmsg underneath). IP sockets only: on
// an IPX socket both fail with WSAEOPNOTSUPP.
#pragma once

#include "winsock.h"

namespace winsock {

// A piece of memory, as Windows Sockets 2 describes one.
struct WSABUF {
  u_long len;
  char* buf;
};

// One datagram of a batch. A datagram fills parts[0], then parts[1].
struct WSADATAGRAM {
  WSABUF parts[2];
  int length;      // received: its length over both parts; to send: the bytes to send
  int error;       // received: 0, or WSAEMSGSIZE for one longer than both parts (consumed)
  TSockAddr from;  // received: the sender
};

// The most datagrams that one call takes or sends; a larger count is cut to it.
constexpr int WSA_MAX_BATCH = 32;

// Takes up to count datagrams that wait on s, without waiting for any, whatever the
// socket's blocking mode. Returns how many entries were filled (at least one), or
// SOCKET_ERROR: WSAEWOULDBLOCK when nothing waits, or the socket's own error.
int recvfrom_batch(SOCKET s, WSADATAGRAM* datagrams, int count);
// Sends datagrams[0..count) to one address, in order. Returns how many were sent before
// one failed or all were; SOCKET_ERROR when the first one failed, with its error. The
// ones after a failed one are not sent.
int sendto_batch(SOCKET s, const WSADATAGRAM* datagrams, int count, const TSockAddr* to, int tolen);

}  // namespace winsock
