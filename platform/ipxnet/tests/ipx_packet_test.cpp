// The IPX header and the tunnel's conventions, against packets as DOSBox and the
// game send them, and a seeded random run of the header parser.
#include "ipx_packet.h"
#include "winsock.h"

#include <gtest/gtest.h>

#include <random>

#include "ipx_test_support.h"

namespace {

using namespace ipxnet_testing;

// Taking ints lets the tables below mix hex bytes, plain zeros and characters such as 'Q' in one
// list. The cast keeps the low eight bits, so a value above 0xff would be cut without notice.
Bytes Hex(std::initializer_list<int> values) {
  Bytes bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

// A server query as the game's DOS driver sends it under DOSBox: a broadcast from
// node 7f:00:00:01:9b:13, socket 0x4002, to socket 26000, Quake sequence 0.
const Bytes kServerQuery = Hex(
    {0xff, 0xff, 0x00, 0x2e, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0x65, 0x90, 0x00, 0x00, 0x00, 0x00, 0x7f, 0x00, 0x00, 0x01, 0x9b, 0x13, 0x40, 0x02, 0x00, 0x00,
     0x00, 0x00, 0x80, 0x00, 0x00, 0x0c, 0x02, 'Q',  'U',  'A',  'K',  'E',  0x00, 0x03});
// DOSBox's registration, and its server's answer to node 127.0.0.1:36687.
const Bytes kRegistration = Hex({0xff, 0xff, 0x00, 0x1e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
                                 0,    0x00, 0x02, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02});
// The last two node bytes hold the port, high byte first: 0x8f4f is 36687 in the destination, and
// 0x5334 is 21300 in the source. Byte 5, 0x55, sits where the query carries its packet type.
const Bytes kRegistrationAnswer =
    Hex({0xff, 0xff, 0x00, 0x1e, 0x00, 0x55, 0,    0, 0, 0, 0x7f, 0x00, 0x00, 0x01, 0x8f,
         0x4f, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0,    0x53, 0x34, 0x00, 0x02});
// Shares socket 2 with the registration but is addressed to the broadcast node; that difference in
// node is what tells the two apart.
const Bytes kPing =
    Hex({0xff, 0xff, 0x00, 0x1e, 0x00, 0x00, 0, 0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0x00, 0x02, 0,    0,    0,    0, 0x7f, 0x00, 0x00, 0x01, 0xd5, 0x3f, 0x00, 0x02});

TEST(IpxPacket, ReadsTheFieldsOfARealServerQuery) {
  const auto header = ipx::ParseHeader(kServerQuery);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->checksum, 0xffff);
  EXPECT_EQ(header->length, 46);
  EXPECT_EQ(header->type, 4);
  EXPECT_EQ(header->destination.node, ipx::kBroadcastNode);
  EXPECT_EQ(header->destination.socket, 26000);
  EXPECT_EQ(header->source.node, (ipx::Node{0x7f, 0, 0, 1, 0x9b, 0x13}));
  EXPECT_EQ(header->source.socket, 0x4002);
  EXPECT_EQ(header->source.network, ipx::Network{});

  // Writing what was read gives the same bytes back.
  Bytes written(ipx::kHeaderSize);
  // A fixed-extent span requires the count passed to equal its extent, so the literal 30 has to
  // change together with kHeaderSize.
  ipx::WriteHeader(*header, std::span<std::uint8_t, ipx::kHeaderSize>(written.data(), 30));
  EXPECT_EQ(written, Bytes(kServerQuery.begin(), kServerQuery.begin() + 30));
}

TEST(IpxPacket, ControlPacketsAreTheTunnelsOwn) {
  // The destination comes first, then the source, each as network, node, socket. Without a third
  // argument the type byte comes out as 0.
  const auto registration = ipx::ControlPacket({{}, {}, 2}, {{}, {}, 2});
  EXPECT_EQ(Bytes(registration.begin(), registration.end()), kRegistration);

  // Ports go into NodeOf and come out of PortOfNode in network byte order, hence htons on both
  // sides; a host-order port would swap the last two node bytes on a little-endian machine.
  const auto answer = ipx::ControlPacket({{}, LoopbackNode(36687), 2},
                                         {{0, 0, 0, 1}, ipx::NodeOf(0, htons(21300)), 2}, 0x55);
  EXPECT_EQ(Bytes(answer.begin(), answer.end()), kRegistrationAnswer);
  EXPECT_EQ(ipx::NodeText(LoopbackNode(36687)), "7F0000018F4F");
  EXPECT_EQ(ipx::PortOfNode(LoopbackNode(36687)), htons(36687));
  EXPECT_EQ(ipx::AddressOfNode(LoopbackNode(36687)), htonl(INADDR_LOOPBACK));
}

TEST(IpxPacket, KindsOfPacket) {
  struct Case {
    const char* name;
    Bytes packet;
    bool registration, ping, broadcast;
  };
  Bytes half_broadcast = kServerQuery;  // ff:ff:ff:ff:00:00 counts as broadcast too
  half_broadcast[14] = half_broadcast[15] = 0;
  Bytes socket_3 = kRegistration;
  socket_3[17] = 3;
  Bytes node_tail = kRegistration;  // the last two node bytes are not looked at
  node_tail[14] = 0x12;
  // The kinds overlap: a ping is also a broadcast, so code that tests IsBroadcast first would
  // catch pings too. The registration answer also goes to socket 2, but its non-zero node keeps it
  // from counting as a registration.
  const Case cases[] = {
      {"registration", kRegistration, true, false, false},
      {"registration to another socket", socket_3, false, false, false},
      {"registration with a port in the node", node_tail, true, false, false},
      {"registration answer", kRegistrationAnswer, false, false, false},
      {"ping", kPing, false, true, true},
      {"server query", kServerQuery, false, false, true},
      {"half broadcast", half_broadcast, false, false, true},
  };
  for (const Case& c : cases) {
    const auto header = ipx::ParseHeader(c.packet);
    // Stops the test here, because dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(header.has_value()) << c.name;
    EXPECT_EQ(ipx::IsRegistration(*header), c.registration) << c.name;
    EXPECT_EQ(ipx::IsPingRequest(*header), c.ping) << c.name;
    EXPECT_EQ(ipx::IsBroadcast(header->destination.node), c.broadcast) << c.name;
  }
}

TEST(IpxPacket, RefusesWhatIsNotAWholePacket) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes longer = kServerQuery;
  longer.push_back(0);
  Bytes shorter(kServerQuery.begin(), kServerQuery.end() - 1);
  Bytes length_small = kServerQuery;
  // The field now says 30 while 46 bytes are present; a size check against the header alone would
  // let this pass.
  length_small[3] = 0x1e;
  Bytes huge(ipx::kMaxPacketSize + 1, 0);
  // The length field is made to match the real size, high byte first, so that the upper limit is
  // the only reason left to refuse this packet.
  huge[2] = static_cast<std::uint8_t>(huge.size() >> 8);
  huge[3] = static_cast<std::uint8_t>(huge.size() & 0xff);
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0xff}},
      {"29 bytes", Bytes(kRegistration.begin(), kRegistration.end() - 1)},
      {"a byte more than its length field", longer},
      {"a byte less than its length field", shorter},
      {"length field of a bare header on a longer packet", length_small},
      {"longer than the tunnel carries", huge},
  };
  for (const Case& c : cases) EXPECT_FALSE(ipx::ParseHeader(c.packet).has_value()) << c.name;

  // The other side of the limit: exactly kMaxPacketSize is accepted. Every byte but the length is
  // zero, so a checksum field other than 0xffff is no ground for refusal.
  Bytes largest(ipx::kMaxPacketSize, 0);
  largest[2] = static_cast<std::uint8_t>(largest.size() >> 8);
  largest[3] = static_cast<std::uint8_t>(largest.size() & 0xff);
  EXPECT_TRUE(ipx::ParseHeader(largest).has_value());
}

// Random datagrams, and real packets with random bytes changed: the parser accepts
// exactly the ones whose size fits and equals their length field, and what it reads
// writes back to the same header bytes.
TEST(IpxPacket, RandomDatagramsAreReadOrRefusedConsistently) {
  // The fixed seed makes a run repeatable with the same standard library, so the datagram number
  // in a failure message leads back to the same bytes.
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 1500), coin(0, 3);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes datagram;
    // The coin has four faces, so about a quarter of the datagrams are pure noise. Their length
    // field hardly ever matches their size, so they mostly exercise refusal.
    if (coin(random) == 0) {
      datagram.resize(static_cast<size_t>(length(random)));
      for (auto& b : datagram) b = static_cast<std::uint8_t>(byte(random));
    } else {
      datagram = coin(random) == 0 ? kRegistration : kServerQuery;
      const int changes = 1 + coin(random);
      for (int k = 0; k < changes; ++k) {
        // The modulo keeps the index inside the packet, and 256 values are enough to reach every
        // offset of a 30 or 46 byte packet. A position may be hit twice.
        datagram[static_cast<size_t>(byte(random)) % datagram.size()] =
            static_cast<std::uint8_t>(byte(random));
      }
      // Cuts the packet or pads it with zeros to 0 to 63 bytes. This has to follow the changes
      // above, since an empty datagram would make their modulo divide by zero.
      if (coin(random) == 0) datagram.resize(static_cast<size_t>(length(random)) % 64);
    }
    const auto header = ipx::ParseHeader(datagram);
    // Works out the expected verdict independently of the parser. The minimum size is tested first
    // so that bytes 2 and 3 are read only when they exist; 0x00 and 0x2e give 46.
    const bool fits = datagram.size() >= ipx::kHeaderSize &&
                      datagram.size() <= ipx::kMaxPacketSize &&
                      ((datagram[2] << 8) | datagram[3]) == static_cast<int>(datagram.size());
    ASSERT_EQ(header.has_value(), fits) << "datagram " << i;
    if (!header) continue;
    ++accepted;
    Bytes written(ipx::kHeaderSize);
    ipx::WriteHeader(*header, std::span<std::uint8_t, ipx::kHeaderSize>(written.data(), 30));
    ASSERT_EQ(written, Bytes(datagram.begin(), datagram.begin() + 30)) << "datagram " << i;
  }
  // Guards the generator: if nearly everything were refused, the write-back check would hardly
  // run. About 9/16 of the datagrams, some 11250, are real packets that keep their size, and most
  // of those keep their length bytes.
  EXPECT_GT(accepted, 1000);  // the run reached the accepting side often
}

}  // namespace
