// What a transparent proxy needs of Linux: the capability, tried on a socket of its own,
// and the policy route, read from the kernel's routing rules and tables over rtnetlink.
#include "winsock_transparent.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace winsock {

namespace {

// One netlink socket of the kernel's routing part, closed with its owner.
class RouteLink {
 public:
  RouteLink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (fd_ < 0) return;
    timeval limit{2, 0};  // the kernel answers at once; never wait for long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RouteLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteLink(const RouteLink&) = delete;
  RouteLink& operator=(const RouteLink&) = delete;

  // Sends a dump request of Type with the family header Header, and calls Each for every
  // message of the answer. False when the kernel could not be asked or answered badly.
  template <typename HeaderType, typename Visit>
  bool Dump(std::uint16_t type, const HeaderType& header, Visit each) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr head;
      HeaderType body;
    } request{};
    request.head.nlmsg_len = NLMSG_LENGTH(sizeof(HeaderType));
    request.head.nlmsg_type = type;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.head.nlmsg_seq = ++sequence_;
    request.body = header;
    if (::send(fd_, &request, request.head.nlmsg_len, 0) < 0) return false;
    std::vector<char> buffer(32768);
    // A dump comes in parts; a table of very many routes takes many of them, but never
    // more than this.
    for (int parts = 0; parts < 100000; ++parts) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got <= 0) return false;
      auto left = static_cast<unsigned>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != sequence_) continue;
        if (message->nlmsg_type == NLMSG_DONE) return true;
        if (message->nlmsg_type == NLMSG_ERROR) return false;
        if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(HeaderType))) each(message);
      }
    }
    return false;
  }

 private:
  int fd_;
  std::uint32_t sequence_ = 0;
};

// The table that a rule's or a route's attributes name, the header's field otherwise.
std::uint32_t TableOf(nlmsghdr* message, std::size_t header_size, std::uint8_t header_table,
                      std::uint16_t table_attribute) {
  std::uint32_t table = header_table;
  auto* attribute =
      reinterpret_cast<rtattr*>(static_cast<char*>(NLMSG_DATA(message)) + NLMSG_ALIGN(header_size));
  int left = static_cast<int>(message->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(header_size));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == table_attribute && RTA_PAYLOAD(attribute) >= sizeof table)
      std::memcpy(&table, RTA_DATA(attribute), sizeof table);
  }
  return table;
}

// 0 when a socket of this process may bind to other machines' addresses; why not otherwise.
int TransparentError() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  const int error = ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Whether a rule selects a table that routes every IPv4 address to this machine.
bool HaveLocalDeliveryRoute(bool* asked) {
  RouteLink link;
  std::set<std::uint32_t> selected;
  fib_rule_hdr rule_header{};
  rule_header.family = AF_INET;
  *asked = link.Dump(RTM_GETRULE, rule_header, [&](nlmsghdr* message) {
    const auto* rule = static_cast<const fib_rule_hdr*>(NLMSG_DATA(message));
    if (rule->action == FR_ACT_TO_TBL)
      selected.insert(TableOf(message, sizeof(fib_rule_hdr), rule->table, FRA_TABLE));
  });
  if (!*asked) return false;
  bool found = false;
  rtmsg route_header{};
  route_header.rtm_family = AF_INET;
  *asked = link.Dump(RTM_GETROUTE, route_header, [&](nlmsghdr* message) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_type == RTN_LOCAL && route->rtm_dst_len == 0 &&
        selected.contains(TableOf(message, sizeof(rtmsg), route->rtm_table, RTA_TABLE)))
      found = true;
  });
  return *asked && found;
}

}  // namespace

bool transparent_proxy_ready(std::string* missing) {
  std::string what;
  if (const int error = TransparentError(); error != 0) {
    what = "the capability CAP_NET_ADMIN or CAP_NET_RAW (IP_TRANSPARENT cannot be set: " +
           std::string(std::strerror(error)) + ")";
  }
  bool asked = false;
  if (!HaveLocalDeliveryRoute(&asked)) {
    if (!what.empty()) what += ", and ";
    what += asked ? "a policy route that delivers the server's replies to players here (no rule "
                    "selects a table with \"local 0.0.0.0/0\")"
                  : "a readable routing policy (the kernel's routing rules could not be read)";
  }
  if (missing != nullptr) *missing = what;
  return what.empty();
}

}  // namespace winsock
