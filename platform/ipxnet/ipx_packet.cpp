// Reading and writing the IPX header and the tunnel's conventions (ipx_packet.h).
// Multi-byte fields are big-endian on the wire and are assembled byte by byte, so
// nothing here depends on the host's byte order or on alignment.
#include "ipx_packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ipxnet::ipx {
namespace {

std::uint16_t Read16(const std::uint8_t* p) {
  // The high byte comes first: 05 90 gives 5 * 256 + 144 = 1424.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void Write16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value & 0xff);
}

// An address as it lies in the header: network (4), node (6), socket (2).
Address ReadAddress(const std::uint8_t* p) {
  Address address;
  std::memcpy(address.network.data(), p, 4);
  std::memcpy(address.node.data(), p + 4, 6);
  address.socket = Read16(p + 10);
  return address;
}

void WriteAddress(std::uint8_t* p, const Address& address) {
  std::memcpy(p, address.network.data(), 4);
  std::memcpy(p + 4, address.node.data(), 6);
  Write16(p + 10, address.socket);
}

bool FirstFourAre(const Node& node, std::uint8_t value) {
  return std::all_of(node.begin(), node.begin() + 4,
                     [value](std::uint8_t b) { return b == value; });
}

}  // namespace

std::optional<Header> ParseHeader(std::span<const std::uint8_t> packet) {
  // The size is checked before a byte is read, so the fixed offsets below, up to byte 29, stay
  // inside the packet; an empty datagram ends here too.
  if (packet.size() < kHeaderSize || packet.size() > kMaxPacketSize) return std::nullopt;
  const std::uint8_t* p = packet.data();
  Header header;
  header.checksum = Read16(p);
  header.length = Read16(p + 2);
  // The length field must agree with the datagram: 40 bytes received need 00 28 here. A cut or
  // padded packet is refused, so callers may take everything after the header as data.
  if (header.length != packet.size()) return std::nullopt;
  header.transport_control = p[4];
  header.type = p[5];
  header.destination = ReadAddress(p + 6);
  header.source = ReadAddress(p + 18);
  return header;
}

// Fills all 30 bytes, so out needs no clearing first. The length goes out as given: unless the
// caller has set it to the whole packet's size, ParseHeader refuses the result.
void WriteHeader(const Header& header, std::span<std::uint8_t, kHeaderSize> out) {
  std::uint8_t* p = out.data();
  Write16(p, header.checksum);
  Write16(p + 2, header.length);
  p[4] = header.transport_control;
  p[5] = header.type;
  WriteAddress(p + 6, header.destination);
  WriteAddress(p + 18, header.source);
}

bool IsBroadcast(const Node& node) { return FirstFourAre(node, 0xff); }

bool IsRegistration(const Header& header) {
  return header.destination.socket == kTunnelSocket && FirstFourAre(header.destination.node, 0);
}

bool IsPingRequest(const Header& header) {
  // All six bytes must match, so a node that IsBroadcast accepts with other last bytes is no ping.
  return header.destination.socket == kTunnelSocket && header.destination.node == kBroadcastNode;
}

// The bytes are copied as they lie, with no swap: port 213 in network order ends the node as 00
// D5. AddressOfNode and PortOfNode undo this the same way.
Node NodeOf(std::uint32_t address, std::uint16_t port) {
  Node node;
  std::memcpy(node.data(), &address, 4);
  std::memcpy(node.data() + 4, &port, 2);
  return node;
}

std::uint32_t AddressOfNode(const Node& node) {
  std::uint32_t address;
  std::memcpy(&address, node.data(), 4);
  return address;
}

std::uint16_t PortOfNode(const Node& node) {
  std::uint16_t port;
  std::memcpy(&port, node.data() + 4, 2);
  return port;
}

std::array<std::uint8_t, kHeaderSize> ControlPacket(const Address& destination,
                                                    const Address& source, std::uint8_t type) {
  Header header;
  // There is no data, so the length is the header's own 30, 00 1E on the wire; checksum and
  // transport control keep the defaults of Header.
  header.length = kHeaderSize;
  header.type = type;
  header.destination = destination;
  header.source = source;
  std::array<std::uint8_t, kHeaderSize> packet{};
  WriteHeader(header, packet);
  return packet;
}

std::string NodeText(const Node& node) {
  char text[13];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", node[0], node[1], node[2], node[3],
                node[4], node[5]);
  return text;
}

}  // namespace ipxnet::ipx
