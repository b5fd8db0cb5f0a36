// An address of its own in 127.0.0.0/8 for each client of a game server on this machine.
// A server that keeps one connection per client address (as the classic engines do)
// then sees every player apart, although all of them come through one Brelvo. Leases
// are handed out in turn from a large block and given back when their holder goes; a
// lease moves with the socket that is bound to it. The pool of leases is process-wide
// and guarded by a lock of its own; a lease itself belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "winsock.h"

class LoopbackSource {
 public:
  // The block the leases come from: 127.64.0.0 to 127.127.255.255, leaving out addresses
  // whose last byte is 0 or 255: four million addresses, far from 127.0.0.1 and from the
  // 127.0.1.x that hosts files use. Host byte order.
  static constexpr std::uint32_t FirstAddress = 0x7f400000;
  static constexpr std::uint32_t AddressCount = 0x00400000;

  LoopbackSource() = default;
  // A free address, or an empty lease when every one is taken.
  static LoopbackSource Take();
  ~LoopbackSource() { Release(); }
  LoopbackSource(LoopbackSource&& Other) noexcept : Address_(Other.Address_) { Other.Address_ = 0; }
  LoopbackSource& operator=(LoopbackSource&& Other) noexcept;
  LoopbackSource(const LoopbackSource&) = delete;
  LoopbackSource& operator=(const LoopbackSource&) = delete;

  bool Empty() const { return Address_ == 0; }
  // The address in network byte order.
  winsock::u_long Address() const { return winsock::htonl(Address_); }
  // Leases held now, process-wide.
  static int InUse();

 private:
  void Release();
  std::uint32_t Address_ = 0;  // host byte order; 0: none
};
