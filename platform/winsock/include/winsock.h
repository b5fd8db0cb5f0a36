// The socket interface that the relays are written against: the Windows Sockets 1.1
// calls they use, with the same names, records and error codes, implemented on POSIX
// sockets. Everything in which this machine differs from the socket library the relays
// were designed for is handled behind this header. Brelvo's own batch calls, which
// Windows Sockets does not have, are in winsock_batch.h.
//
// Handles are 32-bit values; INVALID_SOCKET (all bits set) means "no socket". Every
// failing call returns SOCKET_ERROR (or INVALID_SOCKET / nullptr) and leaves a Windows
// Sockets error code for WSAGetLastError() on the calling thread.
#pragma once

#include <cstdint>
#include <cstdlib>

// The C library declares its own select() helpers as macros (FD_SETSIZE, FD_ZERO,
// FD_SET, FD_ISSET) in a header that almost every C++ header pulls in (<cstdlib> does
// on glibc, which is why it is included above). The macros would rewrite the
// declarations below and every call of them, so they are removed here; the C library
// header is guarded and does not bring them back when included again later.
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_ISSET

namespace winsock {

using u_char = std::uint8_t;
using u_short = std::uint16_t;
using u_int = std::uint32_t;
using u_long = std::uint32_t;
using SOCKET = std::uint32_t;

constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int AF_IPX = 6;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_UDP = 17;
constexpr int NSPROTO_IPX = 1000;
constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
// Beyond Windows Sockets: Linux's option at the IP level that lets a UDP socket bind to
// an address that is not this machine's (a transparent proxy's), with the value Linux
// gives it. Setting it needs CAP_NET_ADMIN or CAP_NET_RAW: WSAEACCES without either.
constexpr int IPPROTO_IP = 0;
constexpr int IP_TRANSPARENT = 19;
// ioctlsocket command: turns non-blocking receives on (argument non-zero) or off.
constexpr std::int32_t FIONBIO = static_cast<std::int32_t>(0x8004667EU);
constexpr u_long INADDR_ANY = 0x00000000;
constexpr u_long INADDR_NONE = 0xffffffff;

// Windows Sockets error codes (the ones this program can meet).
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSASYSCALLFAILURE = 10107;  // a system error with no closer Windows code
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

struct in_addr {
  u_long s_addr;  // network byte order
};

// The 16-byte address record in its two families. Both start with the family, so the
// family may be read through either member of TSockAddr.
struct sockaddr_in {
  u_short sin_family;  // AF_INET
  u_short sin_port;    // network byte order
  in_addr sin_addr;    // network byte order
  char sin_zero[8];
};

struct sockaddr_ipx {
  u_short sa_family;     // AF_IPX
  u_char sa_netnum[4];   // network number
  u_char sa_nodenum[6];  // node number
  u_short sa_socket;     // socket number, network byte order
  u_char sa_pad[2];      // fills the record to 16 bytes
};

union TSockAddr {
  sockaddr_in in;
  sockaddr_ipx ipx;
  u_char bytes[16];
};

static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(sockaddr_ipx) == 16);
static_assert(sizeof(TSockAddr) == 16);

// A read set as Windows Sockets has it: a list of handles, not a bitmap, so any handle
// value fits. FD_SETSIZE bounds how many handles one set holds.
constexpr u_int FD_SETSIZE = 64;
struct fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
};
void FD_ZERO(fd_set* set);
void FD_SET(SOCKET s, fd_set* set);  // ignored when full or already present
bool FD_ISSET(SOCKET s, const fd_set* set);

struct timeval {
  std::int32_t tv_sec;
  std::int32_t tv_usec;
};

struct WSAData {
  u_short wVersion;
  u_short wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  u_short iMaxSockets;
  u_short iMaxUdpDg;
};

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;    // AF_INET
  short h_length;      // 4
  char** h_addr_list;  // null-terminated list of 4-byte addresses, network byte order
};

// Starts the library. Returns 0 or an error code (WSAVERNOTSUPPORTED for a version
// below 1.1). Calls nest: each successful WSAStartup needs one WSACleanup.
int WSAStartup(u_short wVersionRequested, WSAData* lpWSAData);
// Ends the library once every WSAStartup has had its WSACleanup. From then on every
// wait in select() or in a blocking recvfrom(), in any thread, fails at once (WSAEINTR
// for a wait in progress, WSANOTINITIALISED for one that starts later), and so do all
// other calls except closesocket, which still releases the handle. Open sockets are
// not closed by it.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const TSockAddr* name, int namelen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockname(SOCKET s, TSockAddr* name, int* namelen);
int closesocket(SOCKET s);
// FIONBIO only: on a non-blocking socket recvfrom fails with WSAEWOULDBLOCK at once when
// no datagram waits, instead of waiting for one.
int ioctlsocket(SOCKET s, std::int32_t cmd, u_long* argp);
// Receives one datagram. A datagram longer than len is consumed and the call fails
// with WSAEMSGSIZE: nothing cut short is ever returned.
int recvfrom(SOCKET s, char* buf, int len, int flags, TSockAddr* from, int* fromlen);
int sendto(SOCKET s, const char* buf, int len, int flags, const TSockAddr* to, int tolen);
// Waits until a handle of readfds can be read. writefds and exceptfds must be null or
// empty. timeout null: no limit. Returns the number of ready handles and leaves only
// those in readfds; 0 when the time limit passed.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

int gethostname(char* name, int namelen);
// Thread-safe: the result lives in storage of the calling thread until its next call.
hostent* gethostbyname(const char* name);
u_long inet_addr(const char* cp);
// Thread-safe: the text lives in storage of the calling thread until its next call.
char* inet_ntoa(in_addr in);

u_short htons(u_short hostshort);
u_short ntohs(u_short netshort);
u_long htonl(u_long hostlong);
u_long ntohl(u_long netlong);

// IPX sockets: Linux has none, so socket(AF_IPX, ...) is answered by the IPX provider
// installed through provider/winsock_provider.h (the IPX network of platform/ipxnet, which the
// program hooks to the first WSAStartup and the last WSACleanup); without one it fails
// with WSAEAFNOSUPPORT. This layer reads no settings file.

}  // namespace winsock
