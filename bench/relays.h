// The relays under test, each in a process of its own (except "direct", which is no
// relay: the load goes to the echo server itself). A relay starts, connects flows (with
// the game's connect handshake where it has a listener), tells its CPU time, and stops.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loadgen.h"
#include "process.h"

namespace bench {

struct RelaySetup {
  std::uint16_t echo_port = 0;              // the echo server's main port
  int core = 0;                             // the core every relay process runs on
  std::string self;                         // this program: it also runs the minimal forwarder
  std::string brelvo;                       // the brelvo program
  std::string brelvo_alt;                   // another build of it, to compare with ("brelvo-alt")
  std::string socat;                        // the socat program; empty when not installed
  std::string work_dir;                     // a temporary folder of this run
  std::vector<std::string> brelvo_wrapper;  // put before brelvo's command (a profiler)
  double patience_s = 10;                   // how long start-up and one handshake may take
  double stop_grace_s = 3;                  // how long a relay may take to end after SIGTERM
};

class Relay {
 public:
  virtual ~Relay() = default;
  virtual std::string Name() const = 0;
  // Throws when the relay does not come up.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Makes the flow's socket and a connection through the relay. False on failure.
  virtual bool Connect(Flow& flow) = 0;
  // User plus system CPU seconds used so far; NaN when there is no relay process.
  virtual double CpuSeconds() const;
  // The relay's process; -1 when there is none.
  virtual pid_t Pid() const { return -1; }
};

// Kinds: direct, minimal, batched, brelvo, brelvo-oneport (brelvo with OnePort=1), socat,
// and brelvo-alt (another brelvo build).
std::unique_ptr<Relay> MakeRelay(const std::string& kind, const RelaySetup& setup);
const std::vector<std::string>& RelayKinds();

}  // namespace bench
