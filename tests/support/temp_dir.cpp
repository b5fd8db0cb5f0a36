// The temporary folder of temp_dir.h.
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the Xs in place, so pattern then holds the name of the folder made.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  if (keep_) return;
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream file(PathOf(name), std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes what is still buffered, so a late write error shows in fail(), as does a file
  // that never opened.
  file.close();
  return !file.fail();
}

ScopedCwd::ScopedCwd(const std::string& path) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

}  // namespace test_support
