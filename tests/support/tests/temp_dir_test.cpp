// The temporary folder: where it is made, what Write puts there, and that it is gone
// with its contents afterwards unless kept.
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TempDir, IsAFreshFolderUnderTheSystemsTemporaryFolder) {
  TempDir first, second("other-prefix");
  for (const TempDir* dir : {&first, &second}) {
    EXPECT_TRUE(fs::is_directory(dir->Path()));
    EXPECT_TRUE(fs::is_empty(dir->Path()));
    // Comparing the parent shows that the folder lies directly in the temporary folder, not
    // deeper.
    EXPECT_EQ(fs::path(dir->Path()).parent_path(), fs::temp_directory_path());
  }
  EXPECT_NE(first.Path(), second.Path());
  EXPECT_EQ(fs::path(first.Path()).filename().string().rfind("brelvo-test-", 0), 0u);
  EXPECT_EQ(fs::path(second.Path()).filename().string().rfind("other-prefix-", 0), 0u);
  EXPECT_EQ(first.PathOf("a.ini"), first.Path() + "/a.ini");
}

TEST(TempDir, WriteKeepsEveryByteAndReplacesAnOlderFile) {
  TempDir dir;
  // The length is given because the bytes include a zero in the middle, where a plain C string
  // would end; 19 also takes in the literal's closing zero.
  const std::string bytes("[Proxy]\r\nName=\0x\xff\n", 19);
  // The longer content goes first, so its tail would remain if the second write did not truncate
  // the file.
  ASSERT_TRUE(dir.Write("one.ini", "a much longer first content that must not show through"));
  ASSERT_TRUE(dir.Write("one.ini", bytes));
  EXPECT_EQ(ReadFile(dir.PathOf("one.ini")), bytes);
  ASSERT_TRUE(dir.Write("empty.ini", ""));
  EXPECT_TRUE(fs::exists(dir.PathOf("empty.ini")));
  EXPECT_EQ(fs::file_size(dir.PathOf("empty.ini")), 0u);
  // Write makes no folders on the way, so the file cannot be opened and the answer is false.
  EXPECT_FALSE(dir.Write("no/such/folder.ini", "x"));
}

TEST(TempDir, IsRemovedWithItsContentsUnlessKept) {
  std::string removed, kept;
  {
    TempDir dir;
    removed = dir.Path();
    // Nested folders make sure that the removal goes all the way down.
    fs::create_directories(dir.PathOf("sub/deeper"));
    ASSERT_TRUE(dir.Write("sub/deeper/file", "x"));
  }
  EXPECT_FALSE(fs::exists(removed));
  {
    TempDir dir;
    kept = dir.Path();
    ASSERT_TRUE(dir.Write("file", "x"));
    dir.Keep();
  }
  EXPECT_EQ(ReadFile(kept + "/file"), "x");
  // A kept folder is no longer removed by its object, so the test does it.
  fs::remove_all(kept);
}

TEST(ScopedCwd, ChangesTheWorkingFolderForItsScope) {
  const fs::path before = fs::current_path();
  // Declared outside the inner block, the folder outlives the ScopedCwd, so it is removed only
  // after the working folder has moved back.
  TempDir dir;
  {
    ScopedCwd cwd(dir.Path());
    // Both sides are made canonical because the temporary folder's path may run through a symbolic
    // link.
    EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(dir.Path()));
    std::ofstream("here.txt") << "x";
  }
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_TRUE(fs::exists(dir.PathOf("here.txt")));
}

}  // namespace
}  // namespace test_support
