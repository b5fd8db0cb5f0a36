// Addresses of either family: making them, and writing them as the log does.
#include "PeerAddress.h"

#include <cstdio>

#include "GameDatagram.h"

using namespace winsock;

PeerAddress PeerAddress::Any(std::int32_t Family, u_short Port) {
  PeerAddress Address;
  Address.Record_.in.sin_family = static_cast<u_short>(Family);
  if (Family == AF_IPX)
    Address.Record_.ipx.sa_socket = Port;
  else
    Address.Record_.in.sin_port = Port;
  return Address;
}

PeerAddress PeerAddress::Inet(winsock::u_long Address, u_short Port) {
  PeerAddress Inet = Any(AF_INET, Port);
  Inet.Record_.in.sin_addr.s_addr = Address;
  return Inet;
}

PeerAddress PeerAddress::WithPort(u_short Port) const {
  PeerAddress Other = *this;
  if (Family() == AF_IPX)
    Other.Record_.ipx.sa_socket = Port;
  else
    Other.Record_.in.sin_port = Port;
  return Other;
}

bool PeerAddress::SameHost(const TSockAddr& Other) const {
  return WithPort(0) == PeerAddress(Other).WithPort(0);
}

bool PeerAddress::IsLoopback() const {
  return Family() == AF_INET && (ntohl(Record_.in.sin_addr.s_addr) >> 24) == 127;
}

std::string PeerAddress::Text() const {
  if (Family() == AF_IPX) return IpxText(Record_);
  return inet_ntoa(Record_.in.sin_addr);
}

std::string PeerAddress::SenderText() const {
  return Text() + " Port " + std::to_string(PortNumber());
}

std::string PeerAddress::EndpointText() const {
  return Text() + ":" + std::to_string(PortNumber());
}

std::string PeerAddress::IpxText(const TSockAddr& Record) {
  const u_char* Net = Record.ipx.sa_netnum;
  const u_char* Node = Record.ipx.sa_nodenum;
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.2X%.2X%.2X%.2X:%.2X%.2X%.2X%.2X%.2X%.2X", Net[0], Net[1],
                Net[2], Net[3], Node[0], Node[1], Node[2], Node[3], Node[4], Node[5]);
  return Text;
}

const FamilyTraits& PeerAddress::Traits(std::int32_t Family) {
  static constexpr FamilyTraits Inet{"TCP/IP", IPPROTO_UDP, false, 0, false, true, true};
  static constexpr FamilyTraits Ipx{"IPX", NSPROTO_IPX, true, GameDatagram::IpxPrefixLength,
                                    true,  false,       false};
  return Family == AF_IPX ? Ipx : Inet;
}
