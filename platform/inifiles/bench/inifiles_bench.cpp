// How long the settings reader takes for files of many sections (not a test):
//   inifiles_bench [SECTIONS...]
// writes, for each count (default 10000 20000 40000 80000), a file of that many section
// headers of 11 bytes each ("[S0000001]") followed by a [Proxy] section, reads it
// three times and prints the best time and the time per header. Reading is linear in
// the size of the file: the time per header stays the same as the count grows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "inifiles.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ManySections(long count) {
  std::string text;
  text.reserve(static_cast<std::size_t>(count) * 11 + 32);
  char line[32];
  for (long i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "[S%07ld]\n", i % 10000000);
    text += line;
  }
  text += "[Proxy]\nLocalPort=8192\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const long count = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || count < 0) {
      std::fprintf(stderr, "usage: inifiles_bench [SECTIONS...]\n");
      return 2;
    }
    counts.push_back(count);
  }
  if (counts.empty()) counts = {10000, 20000, 40000, 80000};

  std::optional<test_support::TempDir> dir;
  try {
    dir.emplace("inifiles_bench");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "inifiles_bench: %s\n", error.what());
    return 1;
  }
  const std::string path = dir->PathOf("many.ini");
  int status = 0;
  std::printf("%10s %10s %12s %14s\n", "sections", "KiB", "read (ms)", "per header (ns)");
  for (const long count : counts) {
    const std::string text = ManySections(count);
    dir->Write("many.ini", text);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      const inifiles::TIniFile file(path);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (file.ReadInteger("Proxy", "LocalPort", 0) != 8192) status = 1;  // not read right
      best = round == 0 ? seconds : std::min(best, seconds);
    }
    std::printf("%10ld %10.0f %12.2f %14.1f\n", count, static_cast<double>(text.size()) / 1024,
                best * 1e3, count > 0 ? best * 1e9 / static_cast<double>(count) : 0.0);
    std::fflush(stdout);
  }
  if (status != 0) std::fprintf(stderr, "inifiles_bench: [Proxy] LocalPort not read back\n");
  return status;
}
