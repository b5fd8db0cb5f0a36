// The address that one client's datagrams come from at the server: one per client
// address (its IP address; on the IPX side its network and node), shared by every route
// and connection relay of that client for as long as any of them lives. The server then
// sees each player as it would directly: two clients apart, and a client that sends from
// a new port from the same address as before, so that a server's rules per address (one
// connection per address, bans) decide as they would without Brelvo.
//
// The addresses come from one of two pools:
//   - Loopback, for a server on this machine: 127.64.0.0 to 127.127.255.255, leaving out
//     addresses whose last byte is 0 or 255, four million of them, far from 127.0.0.1 and
//     from the 127.0.1.x that hosts files use; handed out in turn.
//   - Configured ([Proxy] SourceAddresses), for a server on another machine: addresses of
//     this machine that the admin lists, handed out in turn.
// An identity is a handle: moving it moves the hold, and the last holder's end gives the
// address back. The table is process-wide and guarded by a lock of its own; a handle
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PeerAddress.h"
#include "winsock.h"

class SourceIdentity {
 public:
  enum class Pool { Loopback, Configured };

  // The loopback block, host byte order.
  static constexpr std::uint32_t FirstLoopbackAddress = 0x7f400000;
  static constexpr std::uint32_t LoopbackAddressCount = 0x00400000;
  // The most addresses that SourceAddresses may list.
  static constexpr std::size_t MostConfigured = 65536;

  SourceIdentity() = default;
  // The identity of Client's address in Pool: the one its other routes and relays hold,
  // or a free address. Empty when every address of the pool is held (or memory ran out).
  static SourceIdentity For(const PeerAddress& Client, Pool Which);
  ~SourceIdentity() { Release(); }
  SourceIdentity(SourceIdentity&& Other) noexcept : Held_(Other.Held_) { Other.Held_ = nullptr; }
  SourceIdentity& operator=(SourceIdentity&& Other) noexcept;
  SourceIdentity(const SourceIdentity&) = delete;
  SourceIdentity& operator=(const SourceIdentity&) = delete;

  bool Empty() const { return Held_ == nullptr; }
  // The address in network byte order; 0 when empty.
  winsock::u_long Address() const;
  // Addresses held now, process-wide, in both pools.
  static int InUse();

  // The configured pool from now on (host byte order); identities already held keep
  // their addresses. Set at start, before the listeners run.
  static void Configure(std::vector<std::uint32_t> Addresses);
  static bool HaveConfigured();

  // Reads a SourceAddresses value: addresses and ranges (FIRST-LAST) in dotted decimal,
  // separated by commas, blanks around each allowed. False, with Problem saying why, for
  // anything else, a range whose end comes before its start, or more than
  // MostConfigured addresses; an empty value gives an empty list.
  static bool ParseList(std::string_view Text, std::vector<std::uint32_t>& Addresses,
                        std::string& Problem);

  // The table's record of one identity (SourceIdentity.cpp).
  struct Holding;

 private:
  void Release();
  Holding* Held_ = nullptr;
};
