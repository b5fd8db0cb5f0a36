// The table of report.h, printed on standard output. A case's figures are medians over
// its rounds (losses are summed, the largest round trip is the largest of all rounds).
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace bench {

namespace {

// Means "no figure". NaN passes through arithmetic, so a missing input makes the result missing
// too, and Fixed prints it as "-". It compares unequal even to itself, so test for it with
// std::isnan.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
// These names must equal the relay names given to Report::Add; otherwise Find returns nothing and
// the columns that depend on them stay empty.
const char* const kBaseline = "minimal";
const char* const kLimit = "direct";

// What the table shows of one row.
struct Figures {
  double echo_s = kNone;  // echoes per second
  double spread = kNone;  // (largest - smallest) / median of echo_s over rounds, in %
  double p50_us = kNone, p99_us = kNone, max_us = kNone;  // window 1 only
  double lost = kNone, late = kNone;                      // in % of datagrams sent
  double cpu_per_million = kNone;                     // relay seconds per million relayed datagrams
  double relay = kNone, load = kNone, other = kNone;  // busy %
};

// Takes a copy because it sorts. NaN values must go first, as they break the ordering std::sort
// relies on. {4, NaN, 1, 3} gives 3; {1, 3, 4, 10} gives (3 + 4) / 2 = 3.5.
double Median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return kNone;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A round for which value returns kNone is left out by Median, so one round without a figure does
// not blank the whole row.
double MedianOf(const Row& row, const std::function<double(const CaseResult&)>& value) {
  std::vector<double> values;
  for (const CaseResult& r : row.rounds) values.push_back(value(r));
  return Median(values);
}

double Throughput(const CaseResult& r) { return r.seconds > 0 ? r.echoed / r.seconds : kNone; }

// Relay CPU seconds per million relayed datagrams; every echo is relayed twice.
double CpuPerMillion(const CaseResult& r) {
  // Without echoes the division below would be by zero. Example: 3 CPU seconds for 1,000,000
  // echoes are 3 / 2,000,000 * 1e6 = 1.5 seconds per million.
  if (std::isnan(r.relay_cpu_s) || r.echoed == 0) return kNone;
  return r.relay_cpu_s / (2.0 * static_cast<double>(r.echoed)) * 1e6;
}

// Turns nanoseconds into microseconds. A round without samples has no percentile and gives kNone.
double RttMicros(const CaseResult& r, double fraction) {
  return r.rtt_ns.empty() ? kNone : Percentile(r.rtt_ns, fraction) / 1000.0;
}

// 100 stands for one core kept busy for the whole round, so work spread over several cores can
// exceed it: 3 CPU seconds in a 2 second round are 150. A NaN in seconds stays NaN.
double Share(double seconds, const CaseResult& r) {
  return r.seconds > 0 ? 100 * seconds / r.seconds : kNone;
}

// Combines the rounds in three ways: medians for rates and times, sums for losses, and the
// extremes for the spread and the largest round trip.
Figures Summarize(const Row& row) {
  Figures f;
  f.echo_s = MedianOf(row, Throughput);
  double low = kNone, high = kNone, lost = 0, late = 0, sent = 0;
  for (const CaseResult& r : row.rounds) {
    // The first round with a throughput seeds low and high. A later NaN changes neither, because
    // std::min and std::max return their first argument when the comparison is false.
    low = std::isnan(low) ? Throughput(r) : std::min(low, Throughput(r));
    high = std::isnan(high) ? Throughput(r) : std::max(high, Throughput(r));
    lost += static_cast<double>(r.lost);
    late += static_cast<double>(r.late);
    sent += static_cast<double>(r.sent);
    // Taking back() as the largest sample requires rtt_ns to be in ascending order.
    if (row.key.window == 1 && !r.rtt_ns.empty())
      f.max_us = std::isnan(f.max_us) ? r.rtt_ns.back() / 1000.0
                                      : std::max(f.max_us, r.rtt_ns.back() / 1000.0);
  }
  // Also false when echo_s is NaN, so the spread then stays empty. Rounds of 90, 100 and 120
  // echoes per second give 100 * 30 / 100 = 30.
  if (f.echo_s > 0) f.spread = 100 * (high - low) / f.echo_s;
  if (row.key.window == 1) {
    f.p50_us = MedianOf(row, [](const CaseResult& r) { return RttMicros(r, 0.5); });
    f.p99_us = MedianOf(row, [](const CaseResult& r) { return RttMicros(r, 0.99); });
  }
  // The counts are pooled before dividing, so rounds weigh by what they sent: 1 lost of 100 and 0
  // of 900 give 0.1%, not the 0.5% that averaging the two percentages would.
  if (sent > 0) {
    f.lost = 100 * lost / sent;
    f.late = 100 * late / sent;
  }
  f.cpu_per_million = MedianOf(row, CpuPerMillion);
  // For "direct" relay_cpu_s is expected to be NaN, as Relay::CpuSeconds returns; Share passes it
  // on and Median then yields kNone.
  f.relay = MedianOf(row, [](const CaseResult& r) { return Share(r.relay_cpu_s, r); });
  f.load = MedianOf(row, [](const CaseResult& r) { return Share(r.load_cpu_s, r); });
  f.other = MedianOf(row, [](const CaseResult& r) { return Share(r.other_cpu_s, r); });
  return f;
}

// A base of zero or less is refused because the bases include differences of measured times, which
// noise can push below zero; a ratio to that would mean nothing.
double Ratio(double value, double base) {
  if (std::isnan(value) || std::isnan(base) || base <= 0) return kNone;
  return value / base;
}

// Returns a pointer into report.rows, valid only while that vector is not changed. Callers must
// handle nullptr, since a run need not include every relay.
const Row* Find(const Report& report, const std::string& relay, const CaseKey& key) {
  for (const Row& row : report.rows)
    if (row.relay == relay && row.key == key) return &row;
  return nullptr;
}

// Round-trip time a relay adds to the echo server's own, at the median.
double AddedP50(const Report& report, const Row& row) {
  // With a direct median of 20 us and a relay median of 30 us the result is 10 us. For windows
  // other than 1 both medians are NaN, and so is the difference.
  const Row* limit = Find(report, kLimit, row.key);
  if (limit == nullptr) return kNone;
  return Summarize(row).p50_us - Summarize(*limit).p50_us;
}

// The same at window 1, round by round: each round's added time as a ratio to what the minimal
// forwarder added in its round of the case, which ran just before or after it. The median
// of these pairs leaves out the drift of a shared machine between rounds, which a ratio
// of two medians keeps.
double PairedAddedRatio(const Report& report, const Row& row) {
  const Row* limit = Find(report, kLimit, row.key);
  const Row* base = Find(report, kBaseline, row.key);
  if (row.key.window != 1 || limit == nullptr || base == nullptr) return kNone;
  // Rounds are paired by index, so round i of all three rows must come from the same pass. Surplus
  // rounds of a longer row are ignored.
  const std::size_t rounds =
      std::min({row.rounds.size(), limit->rounds.size(), base->rounds.size()});
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rounds; ++i) {
    const double direct = RttMicros(limit->rounds[i], 0.5);
    // Example for one round: direct 20 us, minimal 30 us and this relay 32 us give 12 / 10 = 1.2.
    // If minimal was no slower than direct, Ratio gives kNone and Median drops the pair.
    ratios.push_back(
        Ratio(RttMicros(row.rounds[i], 0.5) - direct, RttMicros(base->rounds[i], 0.5) - direct));
  }
  return Median(ratios);
}

// snprintf cuts the text to fit the buffer, so a huge value is shortened instead of written past
// the end. Fixed(1.234, 2) gives "1.23".
std::string Fixed(double value, int precision) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", precision, value);
  return text;
}

std::string Describe(const CaseKey& key) {
  return std::to_string(key.size) + " B, " + std::to_string(key.conns) + " conn, win " +
         std::to_string(key.window);
}

// Keeps the order in which the cases first appear in the rows, which becomes the order of the
// table and of the batched comparison.
std::vector<CaseKey> Keys(const Report& report) {
  std::vector<CaseKey> keys;
  for (const Row& row : report.rows) {
    if (std::find(keys.begin(), keys.end(), row.key) == keys.end()) keys.push_back(row.key);
  }
  return keys;
}

void PrintLegend() {
  std::printf(
      "echo/s: datagrams echoed per second (round trips); x min: ratio to the minimal\n"
      "  forwarder; +-%%: spread of echo/s over the rounds (largest - smallest) / median\n"
      "p50/p99/max: round trip in us (window 1 only); +p50xmin: time added to the direct\n"
      "  round trip at the median, as a ratio to what the minimal forwarder adds; paired:\n"
      "  the same ratio taken in each round against that round's minimal and direct, the\n"
      "  median of the rounds (it leaves out the machine's drift between rounds)\n"
      "lost%%: datagrams sent in the measured period that did not come back in time; late%%:\n"
      "  replies that came after their datagram was counted lost (so not dropped, only late)\n"
      "CPU s/M: relay process user+system seconds per million relayed datagrams (each echo\n"
      "  is relayed twice); relay%%: CPU of the relay process(es) per second; load%%: of the load\n"
      "  generator and echo server; other%%: anything else that ran on the pinned cores\n"
      "Figures are medians over the rounds; lost and late are summed, max is the largest.\n\n");
  // The widths here must match those of the format in PrintRow, column by column, or the headings
  // no longer stand above their figures.
  std::printf("%5s %5s %4s  %-10s %9s %6s %4s %7s %7s %7s %9s %6s %7s %6s %8s %6s %6s %6s %6s\n",
              "size", "conns", "win", "relay", "echo/s", "x min", "+-%", "p50", "p99", "max",
              "+p50xmin", "paired", "lost%", "late%", "CPU s/M", "x min", "relay%", "load%",
              "other%");
}

void PrintRow(const Report& report, const Row& row) {
  const Figures f = Summarize(row);
  const Row* base_row = Find(report, kBaseline, row.key);
  // Without a minimal row all base figures are kNone, so both "x min" columns show "-" while the
  // row's own figures still appear.
  const Figures base = base_row ? Summarize(*base_row) : Figures{};
  // A ratio of two differences of medians, unlike PairedAddedRatio, which forms its ratio within
  // each round first.
  const double added = base_row ? Ratio(AddedP50(report, row), AddedP50(report, *base_row)) : kNone;
  // The strings from Fixed are temporaries that live until the end of this full statement, so
  // their c_str() pointers hold for the duration of the call.
  std::printf("%5zu %5d %4d  %-10s %9.0f %6s %4s %7s %7s %7s %9s %6s %7s %6s %8s %6s %6s %6s %6s\n",
              row.key.size, row.key.conns, row.key.window, row.relay.c_str(), f.echo_s,
              Fixed(Ratio(f.echo_s, base.echo_s), 2).c_str(), Fixed(f.spread, 0).c_str(),
              Fixed(f.p50_us, 1).c_str(), Fixed(f.p99_us, 1).c_str(), Fixed(f.max_us, 0).c_str(),
              Fixed(added, 2).c_str(), Fixed(PairedAddedRatio(report, row), 2).c_str(),
              Fixed(f.lost, 3).c_str(), Fixed(f.late, 3).c_str(),
              Fixed(f.cpu_per_million, 2).c_str(),
              Fixed(Ratio(f.cpu_per_million, base.cpu_per_million), 2).c_str(),
              Fixed(f.relay, 0).c_str(), Fixed(f.load, 0).c_str(), Fixed(f.other, 0).c_str());
}

// Growth divided by connections: from 2000 KiB to 3600 KiB over 100 connections is 16 KiB each.
// The values are signed, so a process that shrank gives a negative figure.
double KibPerConnection(const MemoryRow& m) {
  if (m.connections == 0) return kNone;
  return static_cast<double>(m.rss_after_kib - m.rss_before_kib) / m.connections;
}

void PrintMemory(const Report& report) {
  if (report.memory.empty()) return;
  std::printf("\nMemory per live connection relay: VmRSS growth of a fresh relay process while\n"
              "connection relays are made (each carries one 1400-byte datagram each way)\n");
  std::printf("%-10s %6s %11s %10s %9s %9s %6s\n", "relay", "conns", "before KiB", "after KiB",
              "threads", "KiB/conn", "x min");
  // Found in a pass of its own because the minimal row may come after rows that need it. If there
  // are several, the last one is used.
  const MemoryRow* base = nullptr;
  for (const MemoryRow& m : report.memory)
    if (m.relay == kBaseline) base = &m;
  for (const MemoryRow& m : report.memory) {
    const std::string threads =
        std::to_string(m.threads_before) + "->" + std::to_string(m.threads_after);
    std::printf(
        "%-10s %6d %11ld %10ld %9s %9s %6s\n", m.relay.c_str(), m.connections, m.rss_before_kib,
        m.rss_after_kib, threads.c_str(), Fixed(KibPerConnection(m), 1).c_str(),
        Fixed(base ? Ratio(KibPerConnection(m), KibPerConnection(*base)) : kNone, 2).c_str());
  }
}

// One target: the worst case of a ratio over all cases, and the cases that miss it.
void PrintTarget(const Report& report, const char* title, double limit, bool at_least,
                 const std::function<double(const Row&, const Row&)>& ratio) {
  // at_least tells which direction is good: true for a floor such as throughput, false for a
  // ceiling such as CPU time. It decides both what counts as worst and what counts as a miss.
  double worst = kNone;
  std::string worst_case;
  std::vector<std::string> misses;
  int compared = 0;
  for (const Row& row : report.rows) {
    // Only the plain "brelvo" rows are judged, not "brelvo-oneport" or "brelvo-alt", and only in
    // cases where minimal was measured too.
    const Row* base = row.relay == "brelvo" ? Find(report, kBaseline, row.key) : nullptr;
    if (base == nullptr) continue;
    const double value = ratio(row, *base);
    // A case without a ratio is not counted as compared, so the printed total covers only cases
    // that could be judged.
    if (std::isnan(value)) continue;
    ++compared;
    if (std::isnan(worst) || (at_least ? value < worst : value > worst)) {
      worst = value;
      worst_case = Describe(row.key);
    }
    // A value equal to the limit passes. The unrounded value is tested, so 0.899 against a floor
    // of 0.9 is a miss although it prints as 0.90.
    if (at_least ? value < limit : value > limit)
      misses.push_back(Describe(row.key) + ": " + Fixed(value, 2));
  }
  if (compared == 0) {
    std::printf("  %s: not measured in this run\n", title);
    return;
  }
  std::printf("  %s: worst %s (%s); %zu of %d cases miss it\n", title, Fixed(worst, 2).c_str(),
              worst_case.c_str(), misses.size(), compared);
  for (const std::string& miss : misses) std::printf("      %s\n", miss.c_str());
}

void PrintTargets(const Report& report) {
  std::printf("\nBrelvo against the targets (reported, not asserted):\n");
  PrintTarget(report, "throughput >= 0.9x minimal", 0.9, true, [](const Row& r, const Row& b) {
    return Ratio(Summarize(r).echo_s, Summarize(b).echo_s);
  });
  PrintTarget(report, "added round trip (p50, window 1, paired) <= 1.05x minimal", 1.05, false,
              [&report](const Row& r, const Row&) {
                // Returning kNone makes PrintTarget skip the case, which keeps larger windows out
                // of its count.
                if (r.key.window != 1) return kNone;
                return PairedAddedRatio(report, r);
              });
  PrintTarget(report, "CPU per datagram <= 1.1x minimal", 1.1, false,
              [](const Row& r, const Row& b) {
                return Ratio(Summarize(r).cpu_per_million, Summarize(b).cpu_per_million);
              });
  for (const MemoryRow& m : report.memory) {
    if (m.relay == "brelvo")
      std::printf("  memory per connection relay < 64 KiB: %s KiB\n",
                  Fixed(KibPerConnection(m), 1).c_str());
  }
  std::printf("  8 connections on one core, throughput against the batched forwarder:\n");
  for (const CaseKey& key : Keys(report)) {
    const Row* brelvo = Find(report, "brelvo", key);
    const Row* batched = Find(report, "batched", key);
    // The heading above speaks of 8 connections, so other cases are passed over, as are those
    // where either relay was not measured.
    if (key.conns != 8 || brelvo == nullptr || batched == nullptr) continue;
    // From 1.05 upwards the result is "ahead", above 0.95 it is "level", and exactly 0.95 is
    // already "behind". As the unrounded ratio decides, 1.049 prints as 1.05 but counts as level.
    const double ratio = Ratio(Summarize(*brelvo).echo_s, Summarize(*batched).echo_s);
    std::printf("      %s: %s x batched (%s)\n", Describe(key).c_str(), Fixed(ratio, 2).c_str(),
                ratio >= 1.05  ? "ahead"
                : ratio > 0.95 ? "level, within 5%"
                               : "behind");
  }
}

}  // namespace

// Keeps one row per relay and case, in the order first added, and the rounds in the order of the
// calls. PairedAddedRatio depends on that round order.
void Report::Add(const std::string& relay, const CaseKey& key, CaseResult round) {
  for (Row& row : rows) {
    if (row.relay == relay && row.key == key) {
      row.rounds.push_back(std::move(round));
      return;
    }
  }
  // The row is created empty and the round moved in afterwards, because a braced list of rounds
  // would copy the result with its samples.
  rows.push_back({relay, key, {}});
  rows.back().rounds.push_back(std::move(round));
}

void PrintReport(const Report& report) {
  for (const std::string& line : report.setup_lines) std::printf("%s\n", line.c_str());
  if (report.skipped.empty()) std::printf("Skipped: none\n");
  for (const std::string& line : report.skipped) std::printf("Skipped: %s\n", line.c_str());
  std::printf("\n");
  PrintLegend();
  // Printing case by case brings the relays of one case together even when their rounds were added
  // interleaved with other cases.
  const std::vector<CaseKey> keys = Keys(report);
  for (const CaseKey& key : keys) {
    for (const Row& row : report.rows)
      if (row.key == key) PrintRow(report, row);
    // Puts a blank line between cases but not after the last one. back() is valid here because the
    // loop body runs only when keys is not empty.
    if (!(key == keys.back())) std::printf("\n");
  }
  PrintMemory(report);
  PrintTargets(report);
  // Standard output is usually block buffered when it goes to a file or pipe; flushing makes the
  // whole report appear now.
  std::fflush(stdout);
}

}  // namespace bench
