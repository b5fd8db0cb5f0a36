// What travels between the benchmark's parts: the two control datagrams of the game's
// connect handshake, the load generator's payload (flow number and sequence number), and
// small helpers for UDP sockets on the loopback address.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bench {

// The game's connect request: control flag, length 12, code 0x01, "QUAKE", version 3.
constexpr std::array<std::uint8_t, 12> kConnectRequest = {0x80, 0x00, 0x00, 0x0c, 0x01, 'Q',
                                                          'U',  'A',  'K',  'E',  0x00, 0x03};
constexpr std::size_t kAcceptReplyLength = 9;

bool IsConnectRequest(const std::uint8_t* data, std::size_t length);
// An accept reply naming Port: control flag, length 9, code 0x81, port (32-bit, little end).
std::array<std::uint8_t, kAcceptReplyLength> AcceptReply(std::uint16_t port);
// The port an accept reply names; nothing for any other datagram.
std::optional<std::uint16_t> AcceptedPort(const std::uint8_t* data, std::size_t length);

// The load generator's datagrams start with a 16-byte header; the rest is filler.
constexpr std::size_t kPayloadHeader = 16;
struct PayloadId {
  std::uint32_t flow = 0;
  std::uint64_t seq = 0;
};
// Fills a datagram of Size bytes (at least kPayloadHeader) with its filler, once.
void FillPayload(std::uint8_t* data, std::size_t size);
// Writes the header of a filled datagram.
void WritePayloadId(std::uint8_t* data, PayloadId id);
std::optional<PayloadId> ReadPayload(const std::uint8_t* data, std::size_t length);

// A UDP socket bound to 127.0.0.1:port (0: any free port). Throws on failure.
int OpenUdp(std::uint16_t port = 0);
std::uint16_t LocalPort(int fd);
sockaddr_in Loopback(std::uint16_t port);
// Asks for send and receive buffers of Bytes each (the kernel caps them at its limit).
void SetBuffers(int fd, int bytes);
// A port that was free a moment ago, for programs that must be told their port.
std::uint16_t FreePort();
// Throws std::runtime_error with What and the text of errno.
[[noreturn]] void ThrowErrno(const char* what);

}  // namespace bench
