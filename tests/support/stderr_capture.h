// Standard error of this process caught in a temporary file, for tests that check what
// the code under test writes there.
#pragma once

#include <string>

namespace test_support {

// Redirects standard error (descriptor 2) into a temporary file while it lives, or
// until Restore. Throws when the file cannot be made.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far, also after Restore.
  std::string Text() const;
  // Puts the earlier standard error back; once is enough, more are ignored.
  void Restore();

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace test_support
