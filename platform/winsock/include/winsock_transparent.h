// Beyond Windows Sockets: what Linux must offer a transparent proxy, whose sockets towards
// a server bind to the addresses of other machines (its clients') with IP_TRANSPARENT.
// Two things: the capability to set that option (CAP_NET_ADMIN or CAP_NET_RAW), and a route that
// delivers packets addressed to other machines to this one's sockets, a routing table
// with a local route for every address ("ip route add local 0.0.0.0/0 dev lo table T")
// that a rule selects ("ip rule add fwmark M lookup T", with the server's replies marked
// by the firewall; or a rule on their source or incoming device). Neither can be seen
// through the Windows Sockets calls, so the socket layer asks the system.
#pragma once

#include <string>

namespace winsock {

// True when both are there. Otherwise false, with *missing naming what is not, in words
// for an admin.
bool transparent_proxy_ready(std::string* missing);

}  // namespace winsock
