// Plain reference models of the datagram layout, written for the fuzz targets as simply
// as the layout can be put: the relays' own functions are checked against these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reference {

// The message code: byte 4, when there is one.
inline int Code(std::string_view Datagram) {
  return Datagram.size() >= 5 ? static_cast<unsigned char>(Datagram[4]) : -1;
}

// An accept reply's port: bytes 5 and 6, least significant first.
inline int AcceptedPort(std::string_view Datagram) {
  if (Datagram.size() < 7) return -1;
  return static_cast<unsigned char>(Datagram[5]) + 256 * static_cast<unsigned char>(Datagram[6]);
}

// The datagram with its port field (bytes 5 to 8) holding Port as 32 bits, least
// significant byte first, as far as the datagram reaches.
inline std::string WithAcceptPort(std::string Datagram, std::uint16_t Port) {
  const unsigned char Field[4] = {static_cast<unsigned char>(Port % 256),
                                  static_cast<unsigned char>(Port / 256), 0, 0};
  for (std::size_t i = 0; i < 4 && 5 + i < Datagram.size(); ++i)
    Datagram[5 + i] = static_cast<char>(Field[i]);
  return Datagram;
}

// A server info reply with its address text replaced: header (bytes 0 to 4, the length
// field set to the new length, most significant byte first), Text, NUL, then everything
// behind the old text's NUL. Nothing when there is no NUL behind byte 4 or the result is
// longer than Capacity or than the length field can say.
inline std::optional<std::string> RewriteServerInfo(std::string_view Datagram,
                                                    std::string_view Text, std::size_t Capacity) {
  if (Datagram.size() <= 5) return std::nullopt;
  const std::size_t Nul = Datagram.find('\0', 5);
  if (Nul == std::string_view::npos) return std::nullopt;
  std::string Result(Datagram.substr(0, 5));
  Result += Text;
  Result += '\0';
  Result += Datagram.substr(Nul + 1);
  if (Result.size() > Capacity || Result.size() > 0xffff) return std::nullopt;
  Result[2] = static_cast<char>(Result.size() / 256);
  Result[3] = static_cast<char>(Result.size() % 256);
  return Result;
}

}  // namespace reference
