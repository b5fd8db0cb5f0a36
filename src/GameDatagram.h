// The part of the game's control datagrams that the relays read and rewrite. Offsets
// count from the start of the game datagram (on the IPX side, after the IPX prefix).
// Every function stays within the bytes it is given; none of them allocates.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace GameDatagram {

enum MessageCode : std::uint8_t {
  ConnectRequest = 0x01,
  ServerInfoRequest = 0x02,
  PlayerInfoRequest = 0x03,
  RuleInfoRequest = 0x04,
  AcceptReply = 0x81,
  RejectReply = 0x82,
  ServerInfoReply = 0x83,
  PlayerInfoReply = 0x84,
  RuleInfoReply = 0x85,
};

constexpr int CodeOffset = 4;        // the message code
constexpr int BodyOffset = 5;        // what follows it
constexpr int AcceptPortLength = 4;  // an AcceptReply's port field, bytes 5 to 8
constexpr int IpxPrefixLength = 4;   // ahead of every datagram on the IPX side

// The message code, or -1 when the datagram is too short to hold one.
int Code(std::span<const char> Datagram);
// True for the answer to a connection request, an AcceptReply or a RejectReply: a
// datagram whose header marks it as a control datagram (its first byte 0x80; a game
// datagram's first byte never has that bit) and that holds one of these codes.
bool IsConnectAnswer(std::span<const char> Datagram);
// The accepted port of an AcceptReply (bytes 5 and 6, least significant first), or -1
// when the datagram is too short to hold it.
int AcceptedPort(std::span<const char> Datagram);
// Writes Port into an AcceptReply's port field as a 32-bit number, least significant
// byte first; the bytes of the field that lie beyond the datagram's end are not written.
void WriteAcceptPort(std::span<char> Datagram, std::uint16_t Port);
// Rewrites a ServerInfoReply in place: its address text (from offset 5 up to its NUL) is
// replaced by Text and the length field (bytes 2 and 3, most significant first) set to
// the new length. Capacity is the room behind Datagram's start. Returns the new length,
// or -1 with the datagram untouched when it holds no NUL-ended text or the result
// would not fit in Capacity bytes.
int RewriteServerInfo(char* Datagram, int Length, int Capacity, std::string_view Text);
// Writes the IPX prefix, Sequence as a 32-bit number, least significant byte first,
// into the first IpxPrefixLength bytes of Prefix.
void WriteIpxPrefix(std::span<char, IpxPrefixLength> Prefix, std::uint32_t Sequence);

}  // namespace GameDatagram
