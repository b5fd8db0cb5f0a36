// The address of one end of a relay's traffic: a game client, a game server, or a
// socket's own local address. It holds the socket interface's 16-byte address record
// and is the one place that knows the address families: what makes two addresses the
// same peer, which field is the port, and how an address is written in the log. The
// rest of the relay code handles addresses only through it. A plain value: copying it
// copies the record, and nothing in it allocates but the texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "winsock.h"

// What the client side of each family is like beyond its addresses: how its sockets are
// made, what goes ahead of a game datagram there, and how a listener learns the address
// that players reach it at.
struct FamilyTraits {
  const char* Name;           // as the log names a connection: "TCP/IP", "IPX"
  int Protocol;               // of its datagram sockets
  bool Broadcast;             // turned on for its sockets
  int PrefixLength;           // bytes ahead of every game datagram on that side
  bool OwnAddressFromSocket;  // the socket's own address (the network names the node), which
                              // may change while it runs; otherwise the host name's address
  bool Batches;               // the batch calls serve its sockets
  bool ServerSide;            // servers are reached in this family, so a server field may
                              // name a listener of it
};

class PeerAddress {
 public:
  // The empty address: all zero, no family.
  PeerAddress() = default;
  explicit PeerAddress(const winsock::TSockAddr& Record) : Record_(Record) {}

  // Any local address of Family (the address part all zero) with Port, in network byte
  // order; the record a socket of that family is bound to.
  static PeerAddress Any(std::int32_t Family, winsock::u_short Port);
  // A UDP/IP address; Address and Port in network byte order.
  static PeerAddress Inet(winsock::u_long Address, winsock::u_short Port);

  std::int32_t Family() const { return Record_.in.sin_family; }
  // The UDP port or the IPX socket number, in network byte order.
  winsock::u_short Port() const {
    return Family() == winsock::AF_IPX ? Record_.ipx.sa_socket : Record_.in.sin_port;
  }
  // The same in host byte order, as the log writes it.
  int PortNumber() const { return winsock::ntohs(Port()); }
  // This address with another port (network byte order).
  PeerAddress WithPort(winsock::u_short Port) const;

  // True when Record names this peer: the same family and, for UDP/IP, the same address
  // and port; for IPX the same network, node and socket number.
  bool Is(const winsock::TSockAddr& Record) const;
  bool operator==(const PeerAddress& Other) const { return Is(Other.Record_); }
  // The bytes that Is compares first, as one number: for UDP/IP the whole peer (its
  // family, port and address), a key for a table of UDP/IP peers.
  std::uint64_t InetKey() const {
    std::uint64_t Key = 0;
    std::memcpy(&Key, Record_.bytes, sizeof Key);
    return Key;
  }
  bool operator!=(const PeerAddress& Other) const { return !Is(Other.Record_); }

  // True when Record is at this peer's host, whatever its port: the same family and, for
  // UDP/IP, the same address; for IPX the same network and node.
  bool SameHost(const winsock::TSockAddr& Record) const;

  // True for a UDP/IP address in 127.0.0.0/8.
  bool IsLoopback() const;

  // The address without its port: dotted decimal for UDP/IP, "NNNNNNNN:HHHHHHHHHHHH"
  // (network and node number in upper-case hexadecimal) for IPX.
  std::string Text() const;
  // "address Port port", as the log names a datagram's sender.
  std::string SenderText() const;
  // "address:port", as a listener announces itself.
  std::string EndpointText() const;

  // The record, and its length, for the socket calls.
  const winsock::TSockAddr* Record() const { return &Record_; }
  winsock::TSockAddr* Record() { return &Record_; }
  static constexpr int Length() { return static_cast<int>(sizeof(winsock::TSockAddr)); }

  // The network and node number of an IPX address record as text.
  static std::string IpxText(const winsock::TSockAddr& Record);

  // What the client side of Family (AF_INET or AF_IPX) is like.
  static const FamilyTraits& Traits(std::int32_t Family);

 private:
  winsock::TSockAddr Record_{};
};

// The bytes that make a peer stand first in the record: the family, then for UDP/IP the
// port and address (bytes 0 to 7), for IPX the network, node and socket number (bytes 0
// to 13). Eight of them are compared at once, since every datagram a relay takes is
// checked here.
inline bool PeerAddress::Is(const winsock::TSockAddr& Other) const {
  std::uint64_t Own = 0;
  std::uint64_t Theirs = 0;
  std::memcpy(&Own, Record_.bytes, sizeof Own);
  std::memcpy(&Theirs, Other.bytes, sizeof Theirs);
  if (Own != Theirs) return false;
  return Family() != winsock::AF_IPX || std::memcmp(Record_.bytes + 8, Other.bytes + 8, 6) == 0;
}
