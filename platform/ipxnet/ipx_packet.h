// IPX packets as they travel through the IPXNET tunnel: one UDP datagram carries one
// packet, the 30-byte IPX header (all fields big-endian) followed by the data. This
// file reads and writes that header and the tunnel's own conventions: nodes are the
// IPv4 address and UDP port of a tunnel end, socket 2 carries registrations and pings,
// a destination node starting with ff ff ff ff is a broadcast. Nothing here owns a
// socket or a thread; every function stays within the bytes it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ipxnet::ipx {

using Network = std::array<std::uint8_t, 4>;
using Node = std::array<std::uint8_t, 6>;

struct Address {
  Network network{};
  Node node{};
  std::uint16_t socket = 0;  // host byte order
  bool operator==(const Address&) const = default;
};

struct Header {
  std::uint16_t checksum = 0xffff;  // 0xffff: no checksum
  std::uint16_t length = 0;         // the whole packet, header included
  std::uint8_t transport_control = 0;
  std::uint8_t type = 0;
  Address destination;
  Address source;
};

constexpr std::size_t kHeaderSize = 30;
// The largest packet the tunnel carries: DOSBox's buffer, so anything longer would be
// cut short on the way to a DOSBox player.
constexpr std::size_t kMaxPacketSize = 1424;
constexpr std::size_t kMaxDataSize = kMaxPacketSize - kHeaderSize;
// The socket number the tunnel uses for registration and ping.
constexpr std::uint16_t kTunnelSocket = 2;
// Dynamic socket numbers, handed out for bind() to socket 0.
constexpr std::uint16_t kFirstDynamicSocket = 0x4000;
constexpr std::uint16_t kLastDynamicSocket = 0x7fff;
// What every plain IPX packet sent from here carries, as the game's DOS driver does.
constexpr std::uint8_t kPacketTypePlain = 4;

constexpr Node kBroadcastNode = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Reads the header of a whole packet. Nothing when the packet is shorter than a
// header, longer than kMaxPacketSize, or its length field is not its real size.
std::optional<Header> ParseHeader(std::span<const std::uint8_t> packet);
// Writes the header into the first kHeaderSize bytes of out.
void WriteHeader(const Header& header, std::span<std::uint8_t, kHeaderSize> out);

// The tunnel's reading of a destination: broadcast when the first four bytes of the
// node are all ones (the last two are not looked at).
bool IsBroadcast(const Node& node);
// A registration asks the server for a slot: destination socket 2 and a destination
// node whose first four bytes are zero.
bool IsRegistration(const Header& header);
// A ping asks every node to answer on socket 2: destination socket 2, node all ones.
bool IsPingRequest(const Header& header);

// The node of a tunnel end: its IPv4 address and UDP port, both in network byte order
// (as they lie in a sockaddr_in), in that order.
Node NodeOf(std::uint32_t address, std::uint16_t port);
std::uint32_t AddressOfNode(const Node& node);  // network byte order
std::uint16_t PortOfNode(const Node& node);     // network byte order

// The header-only packet a tunnel end sends on socket 2 (registration, ping, answer).
std::array<std::uint8_t, kHeaderSize> ControlPacket(const Address& destination,
                                                    const Address& source, std::uint8_t type = 0);

// Twelve upper-case hex digits, as the game writes a node.
std::string NodeText(const Node& node);

}  // namespace ipxnet::ipx
