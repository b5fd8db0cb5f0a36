// The address type of both families alone: which addresses are the same peer, the port
// field of each family, and how the log writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PeerAddress.h"

namespace {

using winsock::AF_INET;
using winsock::AF_IPX;

// Takes the address as inet_addr gives it, already in network order, so only the port is swapped
// here.
PeerAddress Inet(const char* Dotted, unsigned short Port) {
  return PeerAddress::Inet(winsock::inet_addr(Dotted), winsock::htons(Port));
}

// Fills the record by hand, network number first, then node. Neither loop checks a bound, so Net
// may hold at most four bytes and Node at most six; whatever the lists leave out stays zero.
PeerAddress Ipx(std::initializer_list<int> Net, std::initializer_list<int> Node,
                unsigned short Socket) {
  winsock::TSockAddr Record{};
  Record.ipx.sa_family = AF_IPX;
  int i = 0;
  for (const int Byte : Net) Record.ipx.sa_netnum[i++] = static_cast<winsock::u_char>(Byte);
  i = 0;
  for (const int Byte : Node) Record.ipx.sa_nodenum[i++] = static_cast<winsock::u_char>(Byte);
  Record.ipx.sa_socket = winsock::htons(Socket);
  return PeerAddress(Record);
}

TEST(PeerAddress, SamePeerIsFamilyAddressAndPort) {
  const PeerAddress A = Inet("10.0.0.1", 26000);
  const PeerAddress X = Ipx({0, 0, 0, 0x2A}, {0, 0xA0, 0x24, 0x1B, 0x3C, 0x4D}, 26000);
  // The UDP/IP record's unused tail and the IPX record's padding are no part of a peer.
  winsock::TSockAddr Padded = *A.Record();
  // Every other byte equals A's, so a comparison of whole records would wrongly tell the two
  // apart.
  std::memset(Padded.in.sin_zero, 0x55, sizeof Padded.in.sin_zero);
  winsock::TSockAddr IpxPadded = *X.Record();
  IpxPadded.ipx.sa_pad[0] = 7;
  struct Case {
    const char* Name;
    PeerAddress Left, Right;
    bool Same;
  };
  // Each pair differs from A or X in one field at most, so a failing case names the field that the
  // comparison missed or wrongly counted.
  const Case Cases[] = {
      {"same UDP/IP address and port", A, Inet("10.0.0.1", 26000), true},
      {"UDP/IP, other port", A, Inet("10.0.0.1", 26001), false},
      {"UDP/IP, other address", A, Inet("10.0.0.2", 26000), false},
      {"UDP/IP, tail bytes differ", A, PeerAddress(Padded), true},
      {"same IPX network, node and socket", X,
       Ipx({0, 0, 0, 0x2A}, {0, 0xA0, 0x24, 0x1B, 0x3C, 0x4D}, 26000), true},
      {"IPX, other network", X, Ipx({0, 0, 1, 0x2A}, {0, 0xA0, 0x24, 0x1B, 0x3C, 0x4D}, 26000),
       false},
      {"IPX, other node", X, Ipx({0, 0, 0, 0x2A}, {0, 0xA0, 0x24, 0x1B, 0x3C, 0x4E}, 26000), false},
      {"IPX, other socket", X, Ipx({0, 0, 0, 0x2A}, {0, 0xA0, 0x24, 0x1B, 0x3C, 0x4D}, 26001),
       false},
      {"IPX, padding differs", X, PeerAddress(IpxPadded), true},
      // The same sixteen bytes read as the other family are another peer.
      {"other family, same bytes", A,
       [&] {
         // Only the family tag changes, so a comparison of the remaining bytes alone would call
         // the two equal.
         winsock::TSockAddr Record = *A.Record();
         Record.in.sin_family = AF_IPX;
         return PeerAddress(Record);
       }(),
       false},
  };
  for (const Case& C : Cases) {
    // Checked in both orders and through != and Is() as well, so that the four ways of asking
    // cannot drift apart.
    EXPECT_EQ(C.Left == C.Right, C.Same) << C.Name;
    EXPECT_EQ(C.Right == C.Left, C.Same) << C.Name;
    EXPECT_EQ(C.Left != C.Right, !C.Same) << C.Name;
    EXPECT_EQ(C.Left.Is(*C.Right.Record()), C.Same) << C.Name;
  }
}

TEST(PeerAddress, PortIsTheFamilysOwnField) {
  const PeerAddress A = Inet("192.168.1.20", 26000);
  EXPECT_EQ(A.Family(), AF_INET);
  // PortNumber() is in host order, while WithPort() and the record's field are in network order.
  EXPECT_EQ(A.PortNumber(), 26000);
  EXPECT_EQ(A.Record()->in.sin_port, winsock::htons(26000));
  const PeerAddress Moved = A.WithPort(winsock::htons(27500));
  EXPECT_EQ(Moved.PortNumber(), 27500);
  EXPECT_EQ(Moved.Record()->in.sin_addr.s_addr, A.Record()->in.sin_addr.s_addr);
  EXPECT_NE(Moved, A);

  // The two bytes of 0x1234 differ, so a missing swap on a little-endian machine would show as
  // 0x3412.
  PeerAddress X = Ipx({1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}, 0x1234);
  EXPECT_EQ(X.Family(), AF_IPX);
  EXPECT_EQ(X.PortNumber(), 0x1234);
  // The IPX socket number lies behind the node, where UDP/IP has unused tail; a write to the
  // UDP/IP port's place would overwrite the first two bytes of the network number instead.
  X = X.WithPort(winsock::htons(0x4321));
  EXPECT_EQ(X.Record()->ipx.sa_socket, winsock::htons(0x4321));
  EXPECT_EQ(X.Record()->ipx.sa_nodenum[5], 10);  // the node stays whole

  // A bind address: the family and port, nothing else.
  for (const int Family : {AF_INET, AF_IPX}) {
    const PeerAddress Any = PeerAddress::Any(Family, winsock::htons(26000));
    EXPECT_EQ(Any.Family(), Family);
    EXPECT_EQ(Any.PortNumber(), 26000);
    // Read through the UDP/IP view for both families. In an IPX record these four bytes are the
    // end of the network number and the start of the node.
    EXPECT_EQ(Any.Record()->in.sin_addr.s_addr, 0u);
  }
  EXPECT_EQ(PeerAddress::Length(), 16);
}

TEST(PeerAddress, TextsAsTheLogWritesThem) {
  const PeerAddress A = Inet("192.168.1.20", 26000);
  EXPECT_EQ(A.Text(), "192.168.1.20");
  EXPECT_EQ(A.SenderText(), "192.168.1.20 Port 26000");
  EXPECT_EQ(A.EndpointText(), "192.168.1.20:26000");
  const PeerAddress X = Ipx({0, 0, 0, 0x2A}, {0, 0xA0, 0x24, 0x1B, 0x3C, 0x4D}, 26000);
  // Network as eight and node as twelve upper-case hex digits, each byte padded to two: 0, 0, 0,
  // 0x2A gives 0000002A.
  EXPECT_EQ(X.Text(), "0000002A:00A0241B3C4D");
  EXPECT_EQ(X.SenderText(), "0000002A:00A0241B3C4D Port 26000");
  EXPECT_EQ(X.EndpointText(), "0000002A:00A0241B3C4D:26000");
  EXPECT_EQ(PeerAddress::Any(AF_IPX, 0).Text(), "00000000:000000000000");
}

TEST(PeerAddress, LoopbackIsUdpIp127Only) {
  EXPECT_TRUE(Inet("127.0.0.1", 1).IsLoopback());
  EXPECT_TRUE(Inet("127.64.0.1", 1).IsLoopback());
  EXPECT_TRUE(Inet("127.255.255.254", 1).IsLoopback());
  EXPECT_FALSE(Inet("128.0.0.1", 1).IsLoopback());
  EXPECT_FALSE(Inet("10.127.0.1", 1).IsLoopback());
  // An IPX network number that starts with 127 is no loopback address.
  EXPECT_FALSE(Ipx({127, 0, 0, 1}, {0, 0, 0, 0, 0, 1}, 1).IsLoopback());
}

}  // namespace
