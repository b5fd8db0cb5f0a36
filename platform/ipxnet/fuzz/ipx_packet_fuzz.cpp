// libFuzzer target: any datagram, as the tunnel hands it to a node. The header parser
// must accept exactly the whole packets and read back what it wrote; a node's sockets
// must take whatever passes it without reading outside it, and answer only pings.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ipx_packet.h"
#include "ipx_sockets.h"

namespace {

namespace ws = winsock;
namespace ipx = ipxnet::ipx;

class NoWire : public ipxnet::IpxLink {
 public:
  int Transmit(std::span<const std::uint8_t>) override { return 0; }
};

struct Node {
  Node() {
    sockets->SetAddress({}, ipx::Node{0x7f, 0, 0, 1, 0x12, 0x34});
    sockets->Attach(wire);
    for (std::uint16_t number : {std::uint16_t(26000), std::uint16_t(0x4002)}) {
      int fd = -1;
      if (sockets->Open(ws::SOCK_DGRAM, ws::NSPROTO_IPX, &fd) != 0) std::abort();
      ws::sockaddr_ipx name{};
      name.sa_family = ws::AF_IPX;
      const std::uint8_t big_endian[2] = {static_cast<std::uint8_t>(number >> 8),
                                          static_cast<std::uint8_t>(number & 0xff)};
      std::memcpy(&name.sa_socket, big_endian, 2);
      if (sockets->Bind(fd, name) != 0) std::abort();
      fds.push_back(fd);
    }
  }
  std::shared_ptr<NoWire> wire = std::make_shared<NoWire>();
  std::shared_ptr<ipxnet::IpxSockets> sockets = std::make_shared<ipxnet::IpxSockets>();
  std::vector<int> fds;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node node;
  const std::span<const std::uint8_t> datagram(data, size);
  const auto header = ipx::ParseHeader(datagram);
  const bool whole = size >= ipx::kHeaderSize && size <= ipx::kMaxPacketSize &&
                     ((data[2] << 8) | data[3]) == static_cast<int>(size);
  if (header.has_value() != whole) std::abort();
  if (!header) return 0;
  std::uint8_t written[ipx::kHeaderSize];
  ipx::WriteHeader(*header, written);
  if (std::memcmp(written, data, ipx::kHeaderSize) != 0) std::abort();

  std::vector<std::uint8_t> answer;
  node.sockets->Deliver(datagram, &answer);
  if (!answer.empty() && !ipx::IsPingRequest(*header)) std::abort();
  // Take whatever was queued, so the queues stay short.
  char buffer[ipx::kMaxPacketSize];
  for (int fd : node.fds) {
    int received = 0;
    while (node.sockets->ReceiveFrom(fd, buffer, sizeof buffer, nullptr, &received) == 0) {
    }
  }
  return 0;
}
