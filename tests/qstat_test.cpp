// A real query client, qstat, asks a fake game server for its info through Brelvo's
// listener, and sees what the server sent, with Brelvo's own address in place of the
// server's.
#include "brelvo_fixture.h"

using namespace brelvo_testing;

namespace {

// Frames a control datagram: a big-endian word with the top bit set and the total length, its own
// four bytes included, then the code and the body. Control(0x85, "") gives 80 00 00 05 85.
std::string Control(int Code, const std::string& Body) {
  std::string d = std::string(4, '\0') + static_cast<char>(Code) + Body;
  const uint32_t header = 0x80000000u | static_cast<uint32_t>(d.size());
  for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<char>(header >> (24 - 8 * i));
  return d;
}

// Least significant byte first, unlike the header above: Le32(60) gives 3C 00 00 00.
std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// Answers server, player and rule info requests as a game server with three players.
void Answer(UdpPeer& Server) {
  std::string request;
  unsigned short from = 0;
  // Returns as soon as no request is waiting, so that the test's loop gets back to the main
  // thread's messages.
  while (Server.Receive(request, 2, &from)) {
    if (request.size() < 5) continue;
    switch (request[4]) {
      case 0x02:
        // The length 32 is spelled out because the text holds NULs, at the first of which a plain
        // C string would end. The bytes after it say three players of at most eight.
        Server.SendTo(from, Control(0x83, std::string("10.0.0.5:26000\0Fake Server\0e1m1\0", 32) +
                                              "\x03\x08\x03"));
        break;
      case 0x03: {
        // The request's sixth byte is the player's number; player 2 is answered as "player2" with
        // 12 as the second value.
        const int n = request.size() > 5 ? request[5] : 0;
        Server.SendTo(from, Control(0x84, std::string(1, static_cast<char>(n)) + "player" +
                                              std::to_string(n) + '\0' + Le32(0x21) + Le32(10 + n) +
                                              Le32(60) + "1.2.3.4:5" + '\0'));
        break;
      }
      case 0x04: Server.SendTo(from, Control(0x85, "")); break;
    }
  }
}

// One thread plays both the game server and the window's main thread while qstat runs as a child
// process, so the loop below must serve both in turn.
TEST_F(Brelvo, QstatSeesTheServerThroughTheListener) {
  const std::string qstat = "/usr/bin/quakestat";
  if (access(qstat.c_str(), X_OK) != 0) GTEST_SKIP() << "qstat is not installed";
  UdpPeer server;
  const unsigned short port = FreeUdpPort();
  Open("[Proxy]\nIPX=0\nRemoteHost=127.0.0.1\nRemotePort=" + std::to_string(server.Port()) +
       "\nLocalPort=" + std::to_string(port) + "\n");
  const std::string own = HostAddressText() + ":" + std::to_string(port);

  ChildProcess query({qstat, "-qs", "127.0.0.1:" + std::to_string(port), "-raw", ",", "-P"},
                     Dir.Path());
  int exitCode = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The exit code stays negative while the query runs; if the deadline passes first, the assertion
  // after the loop fails and prints what qstat wrote.
  while (exitCode < 0 && Clock::now() < deadline) {
    vcl::Application->ProcessMessages();
    Answer(server);
    exitCode = query.Wait(1);
  }
  ASSERT_EQ(exitCode, 0) << query.Out() << query.Err();

  // QS,address asked,name,address the server reported,protocol,map,max players,players,...
  std::stringstream lines(query.Out());
  std::string serverLine;
  std::getline(lines, serverLine);
  std::vector<std::string> fields;
  std::stringstream f(serverLine);
  // Splitting at each comma works because no text sent by Answer contains one.
  for (std::string field; std::getline(f, field, ',');) fields.push_back(field);
  // Has to stop the test on failure, since the fields up to index 7 are read next.
  ASSERT_GE(fields.size(), 8u) << query.Out();
  EXPECT_EQ(fields[0], "QS");
  EXPECT_EQ(fields[2], "Fake Server");
  EXPECT_EQ(fields[3], own);  // not 10.0.0.5:26000
  EXPECT_EQ(fields[5], "e1m1");
  EXPECT_EQ(fields[6], "8");
  EXPECT_EQ(fields[7], "3");
  for (int n = 0; n < 3; ++n)
    EXPECT_NE(query.Out().find(std::to_string(n) + ",player" + std::to_string(n) + ","),
              std::string::npos)
        << query.Out();
  // The log names the socket the reply really came from, not the address written inside it.
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Server Info Reply from 127.0.0.1 Port " + std::to_string(server.Port())),
            log.end());
}

}  // namespace
