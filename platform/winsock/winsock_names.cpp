// Names and addresses: the conversion of address records to and from the system's,
// dotted addresses (inet_addr, inet_ntoa), host names (gethostname, gethostbyname,
// which answers this machine's own name from its interfaces) and the byte-order calls.
#include "winsock_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "winsock_errors.h"
#include "winsock_provider.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>

#include "winsock_system_names.h"

namespace winsock {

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

namespace {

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
int Resolve(const std::string& name, std::string* canonical, std::vector<u_long>* addresses) {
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
                 : route == i->ifa_name                                              ? first
                                                                                     : others;
    if (std::find(into.begin(), into.end(), address) == into.end()) into.push_back(address);
  }
  ::freeifaddrs(list);
  first.insert(first.end(), others.begin(), others.end());
  return first.empty() ? loopback : first;
}

// Host names are the same whatever the case of their letters (as the name service takes
// them). The settings library has a compare by the same rule for names of settings; the
// socket layer keeps its own so as to depend on no settings library.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int HostName(std::string* name) {
  char buffer[256 + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return ErrorFromErrno(errno);
  *name = buffer;
  return 0;
}

}  // namespace

int ResolveHostName(const std::string& name, std::vector<u_long>* addresses) {
  std::string canonical;
  return Resolve(name, &canonical, addresses);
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
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
  return text;
}

u_short htons(u_short hostshort) { return ::htons(hostshort); }
u_short ntohs(u_short netshort) { return ::ntohs(netshort); }
u_long htonl(u_long hostlong) { return ::htonl(hostlong); }
u_long ntohl(u_long netlong) { return ::ntohl(netlong); }

}  // namespace winsock
