// The IPX sockets of this host's node: the IpxProvider that the socket layer hands
// every call on an IPX socket. Each socket has an eventfd as its descriptor, readable
// while datagrams wait in its queue. Sending builds the whole IPX packet (header with
// checksum 0xffff, exact length, packet type 4, this node's source address) and gives
// it to the link (the hub that this node hosts, or the tunnel to another server);
// packets for this node come back from the link through Deliver(). A packet for this
// node's own address never leaves it, and a broadcast is heard here too, as on a LAN.
// Socket 2 belongs to the tunnel: pings on it are answered from here.
//
// Thread-safe. The link is held weakly: once it is gone (or detached), sending fails
// with WSAENETDOWN, and sockets still open stay readable until closed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "ipx_packet.h"
#include "winsock_provider.h"

namespace ipxnet {

// Where packets leaving this node go.
class IpxLink {
 public:
  IpxLink() = default;
  IpxLink(const IpxLink&) = delete;
  IpxLink& operator=(const IpxLink&) = delete;
  virtual ~IpxLink() = default;
  // A whole packet, header first, already checked. Returns 0 or an error code.
  virtual int Transmit(std::span<const std::uint8_t> packet) = 0;
};

class IpxSockets : public winsock::IpxProvider {
 public:
  // Datagrams that may wait in one socket's queue; more are dropped, as a full
  // receive buffer drops them.
  static constexpr std::size_t kQueueLimit = 512;

  IpxSockets();
  ~IpxSockets() override;

  void Attach(std::weak_ptr<IpxLink> link);
  void Detach();
  // This node's address. Until it is known, no socket can be made (WSAENETDOWN).
  void SetAddress(const ipx::Network& network, const ipx::Node& node);
  bool HasAddress() const;
  ipx::Node node() const;

  // A packet from the network for this node, or a broadcast. A ping gives the packet
  // that answers it in *answer, for the caller to send (it is left empty otherwise).
  void Deliver(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>* answer);

  std::size_t open_sockets() const;

  int Open(int type, int protocol, int* descriptor) override;
  int Bind(int descriptor, const winsock::sockaddr_ipx& name) override;
  int SetOption(int descriptor, int level, int optname, const char* optval, int optlen) override;
  int GetName(int descriptor, winsock::sockaddr_ipx* name) override;
  int ReceiveFrom(int descriptor, char* buf, int len, winsock::sockaddr_ipx* from,
                  int* received) override;
  int SendTo(int descriptor, const char* buf, int len, const winsock::sockaddr_ipx& to,
             int* sent) override;
  void Close(int descriptor) override;

 private:
  struct Datagram {
    ipx::Address from;
    std::vector<char> data;
  };
  struct Socket {
    std::uint16_t number = 0;  // 0 while unbound
    bool broadcast = false;
    std::deque<Datagram> queue;
  };

  int BindLocked(int descriptor, Socket& socket, std::uint16_t number);
  // Queues a packet's data on the socket its destination names; the tunnel socket's
  // pings give an answer packet in *answer instead.
  void DeliverLocked(const ipx::Header& header, std::span<const std::uint8_t> data,
                     std::vector<std::uint8_t>* answer);
  void Send(std::span<const std::uint8_t> packet, bool local, bool remote, int* error);

  mutable std::mutex mutex_;
  std::unordered_map<int, Socket> sockets_;       // by descriptor
  std::unordered_map<std::uint16_t, int> bound_;  // socket number -> descriptor
  std::uint16_t next_dynamic_ = ipx::kFirstDynamicSocket;
  bool has_address_ = false;
  ipx::Network network_{};
  ipx::Node node_{};
  std::weak_ptr<IpxLink> link_;
};

}  // namespace ipxnet
