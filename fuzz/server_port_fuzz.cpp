// Fuzz target: the server port field's reading (ServerPortFromText) against a reference
// reading: blanks around digits, the digits' value if it is a port, 26000 otherwise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ListenerRelay.h"

namespace {

std::uint16_t Reference(const std::string& Text) {
  const std::size_t First = Text.find_first_not_of(' ');
  if (First == std::string::npos) return 26000;
  const std::string Digits = Text.substr(First, Text.find_last_not_of(' ') - First + 1);
  for (char c : Digits)
    if (c < '0' || c > '9') return 26000;
  const std::size_t Significant = Digits.find_first_not_of('0');
  if (Significant == std::string::npos) return 0;
  if (Digits.size() - Significant > 5) return 26000;
  const unsigned long Value = std::stoul(Digits.substr(Significant));
  return Value > 65535 ? 26000 : static_cast<std::uint16_t>(Value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  const std::uint16_t Got = ServerPortFromText(Text);
  const std::uint16_t Expected = Reference(Text);
  if (Got != Expected) {
    std::fprintf(stderr, "server_port_fuzz: got %u, expected %u\n", Got, Expected);
    std::abort();
  }
  // A port read from the field reads the same when written back as its digits.
  if (Got != 26000 && ServerPortFromText(std::to_string(Got)) != Got) std::abort();
  return 0;
}
