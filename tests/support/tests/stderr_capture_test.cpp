// Standard error caught in a file: what is written while the capture lives is read back,
// what comes after Restore is not, and standard error is whole again afterwards.
#include "stderr_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace test_support {
namespace {

TEST(StderrCapture, KeepsWhatWasWrittenUntilRestoreAndPutsStandardErrorBack) {
  const int before = ::dup(STDERR_FILENO);
  {
    StderrCapture capture;
    std::fprintf(stderr, "first ");
    ASSERT_EQ(::write(STDERR_FILENO, "second", 6), 6);
    EXPECT_EQ(capture.Text(), "first second");
    capture.Restore();
    std::fprintf(stderr, "(written after the capture)\n");
    EXPECT_EQ(capture.Text(), "first second");
    capture.Restore();  // a second time changes nothing
  }
  // Descriptor 2 names the same file as before the capture again.
  struct stat was {
  }, now{};
  ASSERT_EQ(::fstat(before, &was), 0);
  ASSERT_EQ(::fstat(STDERR_FILENO, &now), 0);
  EXPECT_EQ(was.st_ino, now.st_ino);
  EXPECT_EQ(was.st_dev, now.st_dev);
  ::close(before);
}

}  // namespace
}  // namespace test_support
