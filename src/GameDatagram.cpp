// The layout of control datagrams: reading the message code and the accepted port, and
// the two rewrites, of the accept reply's port and of the server-info reply's address.
#include "GameDatagram.h"

#include <cstring>

namespace GameDatagram {

namespace {
// Going through an unsigned type keeps bytes from 0x80 up positive where char is signed: 0x81
// reads as 129, not -127, and so can equal AcceptReply. The caller checks that At lies inside the
// datagram.
int ByteAt(std::span<const char> Datagram, size_t At) {
  return static_cast<std::uint8_t>(Datagram[At]);
}
}  // namespace

int Code(std::span<const char> Datagram) {
  if (Datagram.size() <= static_cast<size_t>(CodeOffset)) return -1;
  return ByteAt(Datagram, CodeOffset);
}

bool IsConnectAnswer(std::span<const char> Datagram) {
  if (Datagram.empty() || ByteAt(Datagram, 0) != 0x80) return false;
  const int Message = Code(Datagram);
  return Message == AcceptReply || Message == RejectReply;
}

int AcceptedPort(std::span<const char> Datagram) {
  // Seven bytes are enough: the upper two bytes of the four-byte port field are not read.
  if (Datagram.size() < static_cast<size_t>(BodyOffset) + 2) return -1;
  // Bytes 0x90 0x65 give 0x6590, port 26000.
  return ByteAt(Datagram, BodyOffset) | (ByteAt(Datagram, BodyOffset + 1) << 8);
}

void WriteAcceptPort(std::span<char> Datagram, std::uint16_t Port) {
  const char Field[AcceptPortLength] = {static_cast<char>(Port & 0xff),
                                        static_cast<char>(Port >> 8), 0, 0};
  for (int i = 0; i < AcceptPortLength; ++i) {
    const size_t At = static_cast<size_t>(BodyOffset) + static_cast<size_t>(i);
    if (At < Datagram.size()) Datagram[At] = Field[i];
  }
}

int RewriteServerInfo(char* Datagram, int Length, int Capacity, std::string_view Text) {
  // Without a body there is no text, and the count passed to memchr would be zero or negative.
  if (Length <= BodyOffset) return -1;
  const void* Nul = std::memchr(Datagram + BodyOffset, 0, static_cast<size_t>(Length - BodyOffset));
  if (Nul == nullptr) return -1;
  const int OldTextLength =
      static_cast<int>(static_cast<const char*>(Nul) - (Datagram + BodyOffset));
  const int NewTextLength = static_cast<int>(Text.size());
  // The NUL is in both lengths, so only the texts differ: 30 bytes with a text of 9 replaced by
  // one of 12 become 33.
  const int NewLength = Length + NewTextLength - OldTextLength;
  // The length field has two bytes. This test comes before the first write, so a refusal leaves
  // the datagram as it was.
  if (NewLength > Capacity || NewLength > 0xffff) return -1;

  // The rest of the reply moves behind the new text and its NUL.
  const int RestFrom = BodyOffset + OldTextLength + 1;
  // This goes before the new text is copied, which could otherwise overwrite the rest. With texts
  // of 9 and 12 the rest moves from offset 15 to 18; the ranges may overlap, hence memmove.
  std::memmove(Datagram + BodyOffset + NewTextLength + 1, Datagram + RestFrom,
               static_cast<size_t>(Length - RestFrom));
  std::memcpy(Datagram + BodyOffset, Text.data(), Text.size());
  Datagram[BodyOffset + NewTextLength] = 0;
  Datagram[2] = static_cast<char>(NewLength >> 8);
  Datagram[3] = static_cast<char>(NewLength & 0xff);
  return NewLength;
}

void WriteIpxPrefix(std::span<char, IpxPrefixLength> Prefix, std::uint32_t Sequence) {
  // Sequence 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < IpxPrefixLength; ++i)
    Prefix[static_cast<size_t>(i)] = static_cast<char>(Sequence >> (8 * i));
}

}  // namespace GameDatagram
