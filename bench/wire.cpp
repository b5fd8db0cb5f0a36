// The datagram layouts and UDP socket helpers of wire.h.
#include "wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

namespace {
constexpr std::uint8_t kControlFlag = 0x80;
constexpr std::uint8_t kConnectCode = 0x01;
constexpr std::uint8_t kAcceptCode = 0x81;
// Any read at this index needs at least 5 bytes, which both parsers below check first.
constexpr std::size_t kCodeOffset = 4;
constexpr std::uint8_t kMagic[4] = {'B', 'R', 'L', 'B'};

void PutLittle32(std::uint8_t* at, std::uint32_t value) {
  // Shifting the value instead of copying its memory gives the same bytes on any host: 27500
  // (0x6B6C) is stored as 6C 6B 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLittle32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // The cast comes before the shift so that a top byte of 0x80 or more stays unsigned instead of
  // reaching the sign bit of an int.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}
}  // namespace

bool IsConnectRequest(const std::uint8_t* data, std::size_t length) {
  // The game name and version behind the code are not compared, so a longer or shorter request
  // with the same flag and code also passes.
  return length > kCodeOffset && data[0] == kControlFlag && data[kCodeOffset] == kConnectCode;
}

std::array<std::uint8_t, kAcceptReplyLength> AcceptReply(std::uint16_t port) {
  std::array<std::uint8_t, kAcceptReplyLength> reply = {
      kControlFlag, 0x00, 0x00, static_cast<std::uint8_t>(kAcceptReplyLength), kAcceptCode};
  PutLittle32(reply.data() + 5, port);
  return reply;
}

std::optional<std::uint16_t> AcceptedPort(const std::uint8_t* data, std::size_t length) {
  if (length < kAcceptReplyLength || data[0] != kControlFlag || data[kCodeOffset] != kAcceptCode)
    return std::nullopt;
  // Only the low 16 bits of the field are kept.
  return static_cast<std::uint16_t>(GetLittle32(data + 5));
}

void FillPayload(std::uint8_t* data, std::size_t size) {
  std::memcpy(data, kMagic, 4);
  // The filler is the index modulo 256, so byte 255 holds 255 and byte 256 starts again at 0.
  for (std::size_t i = 4; i < size; ++i) data[i] = static_cast<std::uint8_t>(i);
}

// Touches bytes 4 to 15 only, so one filled buffer can be reused with a new id for each datagram.
void WritePayloadId(std::uint8_t* data, PayloadId id) {
  PutLittle32(data + 4, id.flow);
  PutLittle32(data + 8, static_cast<std::uint32_t>(id.seq));
  PutLittle32(data + 12, static_cast<std::uint32_t>(id.seq >> 32));
}

std::optional<PayloadId> ReadPayload(const std::uint8_t* data, std::size_t length) {
  if (length < kPayloadHeader || std::memcmp(data, kMagic, 4) != 0) return std::nullopt;
  PayloadId id;
  id.flow = GetLittle32(data + 4);
  // The high half is widened first, as shifting a 32-bit value by 32 is undefined. Words 2 and 1
  // give 0x100000002.
  id.seq = GetLittle32(data + 8) | (static_cast<std::uint64_t>(GetLittle32(data + 12)) << 32);
  return id;
}

void ThrowErrno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int OpenUdp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("socket");
  const sockaddr_in address = Loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ThrowErrno("bind");
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ThrowErrno("getsockname");
  // After a bind to port 0 this is the port the kernel chose.
  return ntohs(address.sin_port);
}

void SetBuffers(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::uint16_t FreePort() {
  const int fd = OpenUdp(0);
  // The port is read while the socket is open; closing it then lets another program bind that
  // port.
  const std::uint16_t port = LocalPort(fd);
  ::close(fd);
  return port;
}

}  // namespace bench
