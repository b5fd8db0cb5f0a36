// The load generator of loadgen.h. One thread serves every flow: an epoll set over the
// flows' sockets, replies taken in batches, each batch answered by a batch of new
// datagrams, and a sweep that declares overdue datagrams lost and refills their window.
#include "loadgen.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "wire.h"

namespace bench {

namespace {

// Runs one load case over a set of connected flows and returns its counts, round trips and CPU
// use. RunCase builds a CaseRunner whose single loop moves through warm-up, measuring and
// draining, while replies and sweeps both free places in a flow's pending queue and refill them. A
// datagram is tagged as measured when it is sent, and that tag, not the phase at its return,
// decides whether it becomes a round-trip sample or a loss. RoundTrip tests a flow outside a case,
// and Percentile reads sorted samples such as a case leaves behind.
constexpr int kBatch = 64;  // the largest window
constexpr int kSlotBytes = 2048;
constexpr auto kSweepEvery = std::chrono::milliseconds(5);

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Message records for one batch of datagrams, sent or received.
struct Batch {
  mmsghdr messages[kBatch]{};
  iovec vectors[kBatch]{};
  std::uint8_t data[kBatch][kSlotBytes]{};

  // The headers are rebuilt before each call because recvmmsg writes into them. Leaving msg_name
  // empty is enough for sending, since the flow sockets are connected. count must not exceed
  // kBatch.
  void Prepare(int count, std::size_t length) {
    for (int i = 0; i < count; ++i) {
      vectors[i] = {data[i], length};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

enum class Phase { Warmup, Measure, Drain };

class CaseRunner {
 public:
  CaseRunner(std::span<Flow> flows, const CaseSettings& settings, const Probes& probes)
      : flows_(flows), settings_(settings), probes_(probes) {
    // Refill sends a whole window as one batch, so a window above kBatch would run past the
    // arrays, and a size above kSlotBytes past a slot.
    if (settings.size < kPayloadHeader || settings.size > kSlotBytes || settings.window > kBatch)
      throw std::invalid_argument("datagram size or window out of range");
    for (auto& slot : send_.data) FillPayload(slot, settings.size);
  }

  CaseResult Run() {
    DiscardWaiting();
    const int epoll_fd = WatchFlows();
    const Clock::time_point start = Clock::now();
    measure_from_ = start + Seconds(settings_.warmup_s);
    measure_until_ = measure_from_ + Seconds(settings_.duration_s);
    // The phase is still Warmup here, so even with warmup_s at 0 this first window is not
    // measured.
    for (Flow& flow : flows_) Refill(flow, start);

    Clock::time_point next_sweep = start + kSweepEvery;
    epoll_event events[kBatch];
    // Ends when the drain is over: at most warm-up + duration + timeout after start.
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (!Advance(now)) break;
      // The 1 ms limit keeps phase changes and sweeps going when no reply arrives at all.
      const int ready = ::epoll_wait(epoll_fd, events, kBatch, 1);
      for (int i = 0; i < ready; ++i) Receive(flows_[events[i].data.u32]);
      if (Clock::now() >= next_sweep) {
        Sweep(Clock::now());
        next_sweep = Clock::now() + kSweepEvery;
      }
    }
    ::close(epoll_fd);
    Finish();
    return std::move(result_);
  }

 private:
  // Moves to the next phase when its time has come. False when the case is over.
  bool Advance(Clock::time_point now) {
    // At most one phase change happens per call. The probes are read right at both ends of the
    // measured period, so the CPU differences cover the same stretch as result_.seconds.
    if (phase_ == Phase::Warmup && now >= measure_from_) {
      phase_ = Phase::Measure;
      started_ = Clock::now();
      at_start_ = ReadProbes();
    } else if (phase_ == Phase::Measure && now >= measure_until_) {
      phase_ = Phase::Drain;
      // Taken from the clock and not from duration_s, because the loop may notice the end of the
      // period somewhat late.
      result_.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
      const ProbeReading at_end = ReadProbes();
      result_.relay_cpu_s = at_end.relay - at_start_.relay;
      result_.load_cpu_s = at_end.load - at_start_.load;
      // A relay without a process reads NaN, which would spread into other_cpu_s; it counts as 0
      // here. With cores 1.2 s, relay 0.5 s and load 0.6 s, 0.1 s is left for others.
      const double ours =
          result_.load_cpu_s + (std::isnan(result_.relay_cpu_s) ? 0 : result_.relay_cpu_s);
      result_.other_cpu_s = std::max(0.0, at_end.cores - at_start_.cores - ours);
      // Nothing is sent after this point, so one timeout is enough for the last measured datagram
      // to return or be overdue.
      drain_until_ = now + Seconds(settings_.timeout_s);
    } else if (phase_ == Phase::Drain) {
      // Unmeasured datagrams still on their way do not prolong the drain.
      return now < drain_until_ && MeasuredOutstanding();
    }
    return true;
  }

  struct ProbeReading {
    double relay = 0, load = 0, cores = 0;
  };

  ProbeReading ReadProbes() const { return {probes_.relay(), probes_.load(), probes_.cores()}; }

  bool MeasuredOutstanding() const {
    for (const Flow& flow : flows_) {
      for (const Pending& p : flow.pending)
        if (p.measured) return true;
    }
    return false;
  }

  // Replies left over from an earlier case (or a handshake) are not this case's.
  void DiscardWaiting() {
    for (Flow& flow : flows_) {
      flow.pending.clear();
      std::uint8_t scrap[kSlotBytes];
      // The bound ends the loop even if datagrams keep arriving as fast as they are read.
      for (int i = 0; i < 100000; ++i) {
        if (::recv(flow.fd, scrap, sizeof scrap, MSG_DONTWAIT) < 0) break;
      }
    }
  }

  int WatchFlows() {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) ThrowErrno("epoll_create1");
    for (std::uint32_t i = 0; i < flows_.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      // Run uses this index to find the flow of an event, so flows_ must keep its order during the
      // case.
      event.data.u32 = i;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, flows_[i].fd, &event) != 0) ThrowErrno("epoll_ctl");
    }
    return epoll_fd;
  }

  void Receive(Flow& flow) {
    receive_.Prepare(kBatch, kSlotBytes);
    const int count = ::recvmmsg(flow.fd, receive_.messages, kBatch, MSG_DONTWAIT, nullptr);
    if (count <= 0) return;  // also a refused port (the relay is gone): the sweep counts it
    // One time stamp serves the whole batch, so replies taken together share their arrival time.
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i)
      Match(flow, receive_.data[i], receive_.messages[i].msg_len, now);
    flow.last_reply = now;
    // Refilling after the whole batch is matched lets one send call replace all the places it
    // freed.
    Refill(flow, now);
  }

  void Match(Flow& flow, const std::uint8_t* data, std::size_t length, Clock::time_point now) {
    const auto id = ReadPayload(data, length);
    if (!id || id->flow != flow.id || length != settings_.size) {
      ++result_.bad;
      return;
    }
    // Replies in sending order match the front at once; the search is for reordered ones.
    auto it = flow.pending.begin();
    if (it == flow.pending.end() || it->seq != id->seq) {
      it = std::find_if(flow.pending.begin(), flow.pending.end(),
                        [&](const Pending& p) { return p.seq == id->seq; });
    }
    if (it == flow.pending.end()) {
      // A second copy of a reply ends up here too, since the first one removed the pending entry.
      if (phase_ != Phase::Warmup) ++result_.late;
      return;
    }
    // Counts by arrival, so replies to warm-up datagrams are included, while the round trips below
    // need the measured tag.
    if (phase_ == Phase::Measure) ++result_.echoed;
    if (it->measured) {
      const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->sent);
      // Capped before the cast, as 32 bits hold about 4.29 s in nanoseconds and a longer time
      // would wrap.
      result_.rtt_ns.push_back(
          static_cast<std::uint32_t>(std::min<long long>(rtt.count(), UINT32_MAX)));
    }
    flow.pending.erase(it);
  }

  // Tops the flow's window up, unless the case is draining.
  void Refill(Flow& flow, Clock::time_point now) {
    if (phase_ == Phase::Drain) return;
    // With a window of 16 and 10 pending, 6 are sent.
    const int missing = settings_.window - static_cast<int>(flow.pending.size());
    if (missing <= 0) return;
    send_.Prepare(missing, settings_.size);
    // These numbers are provisional: next_seq advances below just for datagrams that were really
    // sent, so the rest are used again next time.
    for (int i = 0; i < missing; ++i) WritePayloadId(send_.data[i], {flow.id, flow.next_seq + i});
    const int sent = ::sendmmsg(flow.fd, send_.messages, static_cast<unsigned>(missing), 0);
    const bool measured = phase_ == Phase::Measure;
    // sendmmsg may send fewer than asked, or return -1. If 4 of 6 go out, 4 become pending, sent
    // grows by 6 and lost by 2. The stamp is the caller's now, taken before the send.
    for (int i = 0; i < std::max(sent, 0); ++i)
      flow.pending.push_back({flow.next_seq++, now, measured});
    if (measured) {
      result_.sent += static_cast<std::uint64_t>(missing);
      result_.lost += static_cast<std::uint64_t>(missing - std::max(sent, 0));
    }
  }

  // Datagrams outstanding longer than the timeout are lost; their places are refilled.
  void Sweep(Clock::time_point now) {
    const Clock::duration timeout = Seconds(settings_.timeout_s);
    for (Flow& flow : flows_) {
      // The queue is in sending order, so the first entry within the timeout ends the search.
      while (!flow.pending.empty() && now - flow.pending.front().sent > timeout) {
        if (flow.pending.front().measured) ++result_.lost;
        flow.pending.pop_front();
      }
      // Also needed when nothing expired: a flow whose sends failed gets no reply, so Receive
      // would not refill it.
      Refill(flow, now);
    }
  }

  // Whatever is still pending becomes a loss, so for measured datagrams sent equals the number of
  // round-trip samples plus lost. The samples are sorted because Percentile expects that.
  void Finish() {
    for (Flow& flow : flows_) {
      for (const Pending& p : flow.pending)
        if (p.measured) ++result_.lost;
      flow.pending.clear();
    }
    std::sort(result_.rtt_ns.begin(), result_.rtt_ns.end());
  }

  std::span<Flow> flows_;
  CaseSettings settings_;
  // Held by reference, so the caller's probes must outlive the run.
  const Probes& probes_;
  Phase phase_ = Phase::Warmup;
  Clock::time_point measure_from_{}, measure_until_{}, drain_until_{}, started_{};
  ProbeReading at_start_;
  CaseResult result_;
  // Kept apart from receive_ so that incoming data does not overwrite the prefilled payloads.
  Batch send_;
  Batch receive_;
};

}  // namespace

// Resets the flow to its defaults, so a second call finds fd -1 and closes nothing.
void CloseFlow(Flow& flow) {
  if (flow.fd >= 0) ::close(flow.fd);
  flow = Flow{};
}

CaseResult RunCase(std::span<Flow> flows, const CaseSettings& settings, const Probes& probes) {
  // On the heap because the two batches hold 64 x 2048 bytes, 128 KiB, of data each.
  auto runner = std::make_unique<CaseRunner>(flows, settings, probes);
  return runner->Run();
}

// Uses up a sequence number without adding a pending entry, so the datagram does not occupy a
// place in a later window. Replies with another flow or number are skipped until the time is up. A
// size below the payload header is raised to it.
bool RoundTrip(Flow& flow, std::size_t size, double timeout_s) {
  std::vector<std::uint8_t> data(std::max(size, kPayloadHeader));
  FillPayload(data.data(), data.size());
  const std::uint64_t seq = flow.next_seq++;
  WritePayloadId(data.data(), {flow.id, seq});
  if (::send(flow.fd, data.data(), data.size(), 0) < 0) return false;
  const Clock::time_point end = Clock::now() + Seconds(timeout_s);
  // The option stays set on the socket, but the case loop reads with MSG_DONTWAIT and is not
  // affected.
  const timeval wait = {0, 20000};  // each receive below blocks at most this long
  ::setsockopt(flow.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  while (Clock::now() < end) {
    std::uint8_t reply[kSlotBytes];
    const ssize_t length = ::recv(flow.fd, reply, sizeof reply, 0);
    if (length < 0) continue;
    const auto id = ReadPayload(reply, static_cast<std::size_t>(length));
    if (id && id->flow == flow.id && id->seq == seq) {
      flow.last_reply = Clock::now();
      return true;
    }
  }
  return false;
}

// Nearest rank: for 5 samples and 0.5, ceil(2.5) is 3, which gives index 2, the middle one.
// Fraction 0 gives the first sample and 1 the last.
std::uint32_t Percentile(const std::vector<std::uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, index == 0 ? 0 : index - 1)];
}

}  // namespace bench
