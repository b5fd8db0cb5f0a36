// The minimal forwarder: the yardstick for Brelvo's connection relays. It has the same
// design (a listener that hands every accepted connection to a thread of its own, which
// owns a client-side and a server-side socket and waits on both with poll) and nothing
// else: no logging, no counters, no checks beyond the handshake. The plain variant moves
// one datagram per wake-up and direction, as Brelvo does; the batched variant takes all
// that waits (recvmmsg) and sends it in one call (sendmmsg).
#pragma once

#include <cstdint>

namespace bench {

struct ForwarderOptions {
  std::uint16_t server_port = 0;  // the echo server's main port
  bool batched = false;
  double lifetime_s = 900;  // the forwarder ends by itself after this long
};

// Runs the forwarder in the calling process; prints "port N" (the listener's client-side
// port) on standard output once it listens. Returns the process exit code.
int RunForwarder(const ForwarderOptions& options);

}  // namespace bench
