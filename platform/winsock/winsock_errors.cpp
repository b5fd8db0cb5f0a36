// The calling thread's Windows Sockets error code, and the tables that turn the system's
// errors (errno values, resolver results) into Windows Sockets codes.
#include "winsock_internal.h"

#include <cerrno>

#include "winsock_errors.h"

#include <netdb.h>

namespace winsock {

// ---------------------------------------------------------------------------
// Error codes

namespace {
// Keeps one error code per thread, so a failure on one thread cannot overwrite the code another is
// about to read. Fail and WSASetLastError store it; the two translation functions only return a
// code, which the caller must pass to Fail.
thread_local int last_error = 0;
}  // namespace

// The fixed result lets an int call store its error and return in one statement; gethostbyname,
// which returns a pointer, ignores it.
int Fail(int code) {
  last_error = code;
  return SOCKET_ERROR;
}

int WSAGetLastError() { return last_error; }
void WSASetLastError(int error) { last_error = error; }

int ErrorFromErrno(int posix_error) {
  struct Pair {
    int posix;
    int wsa;
  };
  // EAGAIN and EWOULDBLOCK may be the same number, which a table allows but switch labels would
  // not.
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
  // Zero has no row either, so call this only after a failure.
  return WSASYSCALLFAILURE;
}

int ErrorFromResolver(int eai_error, int saved_errno) {
  switch (eai_error) {
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:  // the host exists but has no IPv4 address
#endif
#if defined(EAI_NODATA) || defined(EAI_ADDRFAMILY)
      return WSANO_DATA;
#endif
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_SYSTEM: return ErrorFromErrno(saved_errno);
    default: return WSANO_RECOVERY;
  }
}

}  // namespace winsock
