// The layout of control datagrams alone: message code, the accept reply's port field,
// the server-info rewrite, and the server port field's reading.
#include <gtest/gtest.h>

#include <string>

#include "GameDatagram.h"
#include "ListenerRelay.h"

namespace {

std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(GameDatagram, CodeNeedsFiveBytes) {
  EXPECT_EQ(GameDatagram::Code(std::string("\x80\x00\x00\x05\x83", 5)), 0x83);
  EXPECT_EQ(GameDatagram::Code(std::string("\x80\x00\x00\x05", 4)), -1);
  EXPECT_EQ(GameDatagram::Code(std::string()), -1);
}

TEST(GameDatagram, AcceptReplyPortField) {
  // Accepted port 26000 = 0x6590, with bytes 7 and 8 not zero and a trailing byte.
  std::string reply = Bytes({0x80, 0x00, 0x00, 0x0a, 0x81, 0x90, 0x65, 0x12, 0x34, 0x77});
  EXPECT_EQ(GameDatagram::AcceptedPort(reply), 26000);
  GameDatagram::WriteAcceptPort(reply, 1234);
  EXPECT_EQ(reply, Bytes({0x80, 0x00, 0x00, 0x0a, 0x81, 0xD2, 0x04, 0x00, 0x00, 0x77}));

  // Too short for the port; a field cut short is written only as far as the datagram goes.
  EXPECT_EQ(GameDatagram::AcceptedPort(Bytes({0x80, 0, 0, 6, 0x81, 0x90})), -1);
  std::string seven = Bytes({0x80, 0x00, 0x00, 0x07, 0x81, 0x90, 0x65});
  EXPECT_EQ(GameDatagram::AcceptedPort(seven), 26000);
  GameDatagram::WriteAcceptPort(seven, 0xABCD);
  EXPECT_EQ(seven, Bytes({0x80, 0x00, 0x00, 0x07, 0x81, 0xCD, 0xAB}));
}

// A ServerInfoReply: header, code, address text and NUL, then the rest of the reply.
std::string ServerInfo(const std::string& Address, const std::string& Rest) {
  std::string r = Bytes({0x80, 0x00, 0x00, 0x00, 0x83}) + Address + '\0' + Rest;
  r[2] = static_cast<char>(r.size() >> 8);
  r[3] = static_cast<char>(r.size() & 0xff);
  return r;
}

TEST(GameDatagram, ServerInfoRewrite) {
  const std::string rest = std::string("Brelvo test server\0e1m1\0\x03\x10\x03", 27);
  struct Case {
    std::string Old, New;
  };
  const Case cases[] = {
      {"192.168.1.20:26000", "10.0.0.1:26000"},     // shorter
      {"10.0.0.1:26000", "192.168.100.200:26000"},  // longer
      {"", "127.0.0.1:26000"},                      // empty address text
      {"127.0.0.1:26000", ""},                      // empty replacement
  };
  for (const auto& c : cases) {
    std::string buffer = ServerInfo(c.Old, rest);
    const int oldLength = static_cast<int>(buffer.size());
    const std::string expected = ServerInfo(c.New, rest);
    buffer.resize(8192);
    const int length = GameDatagram::RewriteServerInfo(buffer.data(), oldLength, 8192, c.New);
    ASSERT_EQ(length, static_cast<int>(expected.size())) << c.Old;
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(length)), expected) << c.Old;
  }

  // 40 bytes with a 14-character text, rewritten with 17 characters: 43 bytes, 0x00 0x2B.
  std::string forty = ServerInfo("10.1.2.3:26000", std::string(20, 'x'));
  ASSERT_EQ(forty.size(), 40u);
  forty[0] = '\x81';  // the flags are carried as received
  forty.resize(64);
  ASSERT_EQ(GameDatagram::RewriteServerInfo(forty.data(), 40, 64, "10.11.12.13:26000"), 43);
  EXPECT_EQ(forty[0], '\x81');
  EXPECT_EQ(forty[2], '\x00');
  EXPECT_EQ(forty[3], '\x2B');
  EXPECT_EQ(forty.substr(5, 18), std::string("10.11.12.13:26000\0", 18));
  EXPECT_EQ(forty.substr(23, 20), std::string(20, 'x'));
}

TEST(GameDatagram, ServerInfoThatCannotBeRewrittenIsLeftAlone) {
  struct Case {
    std::string Reply;
    int Capacity;
    std::string Text;
  };
  const Case cases[] = {
      {Bytes({0x80, 0, 0, 5, 0x83}), 64, "1.2.3.4:5"},              // no address text
      {Bytes({0x80, 0, 0, 9, 0x83, 'a', 'b', 'c', 'd'}), 64, "x"},  // no NUL
      {ServerInfo("1.2.3.4:5", "rest"), 20, "127.0.0.1:26000"},     // would not fit
  };
  for (const auto& c : cases) {
    std::string buffer = c.Reply;
    buffer.resize(static_cast<size_t>(c.Capacity));
    const std::string before = buffer;
    EXPECT_EQ(GameDatagram::RewriteServerInfo(buffer.data(), static_cast<int>(c.Reply.size()),
                                              c.Capacity, c.Text),
              -1);
    EXPECT_EQ(buffer, before);
  }
  // Exactly filling the capacity is fine.
  std::string fits = ServerInfo("a", "");
  const int length = static_cast<int>(fits.size());
  fits.resize(static_cast<size_t>(length + 2));
  EXPECT_EQ(GameDatagram::RewriteServerInfo(fits.data(), length, length + 2, "abc"), length + 2);
}

TEST(GameDatagram, IpxPrefixIsTheSequenceLeastSignificantByteFirst) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, Bytes({0, 0, 0, 0})},
      {1, Bytes({1, 0, 0, 0})},
      {0x12345678, Bytes({0x78, 0x56, 0x34, 0x12})},
      {0xffffffff, Bytes({0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& [sequence, expected] : cases) {
    std::string buffer = "....tail";
    GameDatagram::WriteIpxPrefix(std::span<char, 4>(buffer.data(), 4), sequence);
    EXPECT_EQ(buffer, expected + "tail") << sequence;
  }
}

TEST(ServerPortFromText, DigitsWithBlanksAround) {
  const std::pair<std::string, int> cases[] = {
      {"26000", 26000}, {"80   ", 80},    {"  80 ", 80},    {"    0", 0},
      {"65535", 65535}, {"65536", 26000}, {"99999", 26000}, {"", 26000},
      {"     ", 26000}, {"8 0  ", 26000}, {"-1   ", 26000}, {"x", 26000},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(ServerPortFromText(text), port) << text;
}

}  // namespace
