// The echo game server: on its main port it accepts connect requests, giving each client
// a socket of its own (the accepted port) that sends every datagram back to its sender.
// Datagrams on the main port that are not connect requests are echoed too, for relays
// that forward to one fixed address and know no handshake.
#pragma once

namespace bench {

struct EchoOptions {
  double lifetime_s = 900;  // the server ends by itself after this long
};

// Runs the server in the calling process; prints "port N" (the main port) on standard
// output once it listens. Returns the process exit code.
int RunEchoServer(const EchoOptions& options);

}  // namespace bench
