// The load generator: flows (one client socket each, connected to the port that carries
// its traffic) and one measured case: every flow keeps a window of datagrams outstanding
// and sends a new one for each that comes back or times out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Pending {
  std::uint64_t seq = 0;
  Clock::time_point sent{};
  bool measured = false;  // sent in the measured period
};

struct Flow {
  int fd = -1;  // connected to the port that carries this flow's traffic
  std::uint32_t id = 0;
  std::uint64_t next_seq = 1;
  std::deque<Pending> pending;  // in the order sent
  Clock::time_point last_reply{};
};

void CloseFlow(Flow& flow);

struct CaseSettings {
  std::size_t size = 64;  // bytes per datagram
  int window = 1;         // outstanding datagrams per flow
  double warmup_s = 0.3;
  double duration_s = 2.0;
  double timeout_s = 0.3;  // a datagram not back by then counts as lost
};

// Cumulative CPU seconds of whoever a probe watches; NaN when there is nothing to watch.
using CpuProbe = std::function<double()>;
struct Probes {
  CpuProbe relay;  // the relay's process (or processes)
  CpuProbe load;   // the load generator and the echo server
  CpuProbe cores;  // everything that ran on the cores those are pinned to
};

struct CaseResult {
  double seconds = 0;                 // the measured period, as it really lasted
  std::uint64_t echoed = 0;           // replies received in the measured period
  std::uint64_t sent = 0;             // datagrams sent in the measured period
  std::uint64_t lost = 0;             // of those: not back within the timeout, or not sent
  std::uint64_t late = 0;             // replies to datagrams already counted lost
  std::uint64_t bad = 0;              // replies of the wrong size or flow
  std::vector<std::uint32_t> rtt_ns;  // round trips of the measured datagrams
  double relay_cpu_s = 0;             // CPU of the relay in the measured period (NaN: none)
  double load_cpu_s = 0;              // CPU of the load generator and echo server
  double other_cpu_s = 0;             // CPU of anything else on the same cores
};

CaseResult RunCase(std::span<Flow> flows, const CaseSettings& settings, const Probes& probes);

// Sends one datagram of Size bytes on the flow and waits up to timeout_s for it to come
// back. True when it did.
bool RoundTrip(Flow& flow, std::size_t size, double timeout_s);

// Percentile (0..1) of sorted samples; 0 when there are none.
std::uint32_t Percentile(const std::vector<std::uint32_t>& sorted, double fraction);

}  // namespace bench
