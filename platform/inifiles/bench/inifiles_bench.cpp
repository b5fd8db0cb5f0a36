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

std::string ManySections(long Count) {
  std::string Text;
  Text.reserve(static_cast<std::size_t>(Count) * 11 + 32);
  char Line[32];
  for (long i = 0; i < Count; ++i) {
    std::snprintf(Line, sizeof Line, "[S%07ld]\n", i % 10000000);
    Text += Line;
  }
  Text += "[Proxy]\nLocalPort=8192\n";
  return Text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> Counts;
  for (int i = 1; i < argc; ++i) {
    char* End = nullptr;
    const long Count = std::strtol(argv[i], &End, 10);
    if (End == argv[i] || *End != '\0' || Count < 0) {
      std::fprintf(stderr, "usage: inifiles_bench [SECTIONS...]\n");
      return 2;
    }
    Counts.push_back(Count);
  }
  if (Counts.empty()) Counts = {10000, 20000, 40000, 80000};

  std::optional<test_support::TempDir> Dir;
  try {
    Dir.emplace("inifiles_bench");
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "inifiles_bench: %s\n", Error.what());
    return 1;
  }
  const std::string Path = Dir->PathOf("many.ini");
  int Status = 0;
  std::printf("%10s %10s %12s %14s\n", "sections", "KiB", "read (ms)", "per header (ns)");
  for (const long Count : Counts) {
    const std::string Text = ManySections(Count);
    Dir->Write("many.ini", Text);
    double Best = 0;
    for (int Round = 0; Round < 3; ++Round) {
      const auto Start = Clock::now();
      const inifiles::TIniFile File(Path);
      const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
      if (File.ReadInteger("Proxy", "LocalPort", 0) != 8192) Status = 1;  // not read right
      Best = Round == 0 ? Seconds : std::min(Best, Seconds);
    }
    std::printf("%10ld %10.0f %12.2f %14.1f\n", Count, static_cast<double>(Text.size()) / 1024,
                Best * 1e3, Count > 0 ? Best * 1e9 / static_cast<double>(Count) : 0.0);
    std::fflush(stdout);
  }
  if (Status != 0) std::fprintf(stderr, "inifiles_bench: [Proxy] LocalPort not read back\n");
  return Status;
}
