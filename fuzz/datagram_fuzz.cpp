// Fuzz target: the layout functions of control datagrams (GameDatagram) against the
// reference model. The datagram under test lies in a heap block of exactly its length
// (or of exactly Capacity bytes for the rewrite), so any access beyond it is caught.
//
// Input: [port: 2 bytes LE] [capacity slack: 2 bytes LE] [text length: 1] [text repeat: 1]
//        [text] [the datagram: the rest]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "GameDatagram.h"
#include "reference.h"

namespace {

void Fail(const char* What) {
  std::fprintf(stderr, "datagram_fuzz: %s\n", What);
  std::abort();
}

void Check(bool Ok, const char* What) {
  if (!Ok) Fail(What);
}

// A block of exactly Size bytes holding Content (zeros past it, if it is shorter).
std::unique_ptr<char[]> Block(const std::string& Content, std::size_t Size) {
  std::unique_ptr<char[]> B(new char[Size == 0 ? 1 : Size]());
  std::memcpy(B.get(), Content.data(), std::min(Content.size(), Size));
  return B;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size < 6) return 0;
  const std::uint16_t Port = static_cast<std::uint16_t>(Data[0] | Data[1] << 8);
  const std::size_t Slack = static_cast<std::size_t>(Data[2] | Data[3] << 8);
  const std::size_t TextLength = std::min<std::size_t>(Data[4], Size - 6);
  const int Repeat = 1 + Data[5];
  const std::string Piece(reinterpret_cast<const char*>(Data) + 6, TextLength);
  std::string Text;
  for (int i = 0; i < Repeat; ++i) Text += Piece;
  const std::string Datagram(reinterpret_cast<const char*>(Data) + 6 + TextLength,
                             Size - 6 - TextLength);
  const std::size_t Length = Datagram.size();

  // Reading: the code and the accepted port.
  {
    auto B = Block(Datagram, Length);
    const std::span<const char> View(B.get(), Length);
    Check(GameDatagram::Code(View) == reference::Code(Datagram), "Code differs from the model");
    Check(GameDatagram::AcceptedPort(View) == reference::AcceptedPort(Datagram),
          "AcceptedPort differs from the model");
  }

  // Writing the port field: only bytes 5 to 8 change, and only those within the datagram.
  {
    auto B = Block(Datagram, Length);
    GameDatagram::WriteAcceptPort(std::span<char>(B.get(), Length), Port);
    Check(std::string(B.get(), Length) == reference::WithAcceptPort(Datagram, Port),
          "WriteAcceptPort differs from the model");
    if (Length >= 7) {
      const std::span<const char> View(B.get(), Length);
      Check(GameDatagram::AcceptedPort(View) == Port, "the written port does not read back");
    }
  }

  // The server info rewrite, in a block of Capacity bytes with a pattern past the reply.
  {
    const std::size_t Capacity = Length + Slack;
    std::string Filled = Datagram;
    for (std::size_t i = Length; i < Capacity; ++i) Filled.push_back(static_cast<char>(0xA5 ^ i));
    auto B = Block(Filled, Capacity);
    const int Result = GameDatagram::RewriteServerInfo(B.get(), static_cast<int>(Length),
                                                       static_cast<int>(Capacity), Text);
    const std::string After(B.get(), Capacity);
    const auto Expected = reference::RewriteServerInfo(Datagram, Text, Capacity);
    if (!Expected) {
      Check(Result == -1, "a rewrite that the model refuses was made");
      Check(After == Filled, "a refused rewrite changed the datagram");
    } else {
      Check(Result == static_cast<int>(Expected->size()), "rewrite length differs from the model");
      Check(After.compare(0, Expected->size(), *Expected) == 0,
            "rewritten reply differs from the model");
      // Bytes behind the new reply are not written.
      Check(After.compare(Expected->size(), std::string::npos, Filled, Expected->size(),
                          std::string::npos) == 0,
            "the rewrite wrote behind the new reply");
      // Rewriting again with the same text (if it holds no NUL) leaves the reply as it is.
      if (Text.find('\0') != std::string::npos) return 0;
      auto Again = Block(*Expected, Capacity);
      Check(GameDatagram::RewriteServerInfo(Again.get(), Result, static_cast<int>(Capacity),
                                            Text) == Result,
            "a second rewrite changed the length");
      Check(std::string(Again.get(), static_cast<std::size_t>(Result)) == *Expected,
            "a second rewrite changed the reply");
    }
  }
  return 0;
}
