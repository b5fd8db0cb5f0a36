// The figures of a run and the table that shows them: every case of every relay with its
// ratio to the minimal forwarder measured in the same run, the memory per connection
// relay, and how Brelvo stands against the targets it is compared with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "loadgen.h"

namespace bench {

struct CaseKey {
  std::size_t size = 0;
  int conns = 0;
  int window = 0;
  bool operator==(const CaseKey&) const = default;
};

// One case of one relay: every round measured.
struct Row {
  std::string relay;
  CaseKey key;
  std::vector<CaseResult> rounds;
};

struct MemoryRow {
  std::string relay;
  int connections = 0;  // connection relays made between the two readings
  long rss_before_kib = 0;
  long rss_after_kib = 0;
  int threads_before = 0;
  int threads_after = 0;
};

struct Report {
  std::vector<std::string> setup_lines;  // how the run was made
  std::vector<std::string> skipped;      // relays left out, with the reason
  std::vector<Row> rows;
  std::vector<MemoryRow> memory;

  void Add(const std::string& relay, const CaseKey& key, CaseResult round);
};

void PrintReport(const Report& report);

}  // namespace bench
