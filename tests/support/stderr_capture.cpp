/*
 * Puts a temporary file in the place of descriptor 2 and holds a duplicate of the earlier one, so
 * stdio and raw writes alike land in the file until that duplicate is put back.
 */
#include "stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_support {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  std::string pattern = (std::filesystem::temp_directory_path() / "brelvo-err-XXXXXX").string();
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) throw std::runtime_error("no temporary file for standard error");
  path_ = pattern;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  Restore();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::Text() const {
  std::fflush(stderr);
  std::string text;
  char buffer[4096];
  // pread leaves alone the offset that fd_ shares with descriptor 2, so reading never moves where
  // the next write lands.
  for (ssize_t n; (n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace test_support
