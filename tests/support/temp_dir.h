// A temporary folder for tests, benchmarks and tools: made fresh under the system's
// temporary folder, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class TempDir {
 public:
  // The folder is named prefix-XXXXXX, the Xs made unique. Throws when it cannot be made.
  explicit TempDir(const std::string& prefix = "brelvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of a file (or folder) in it.
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in it with exactly these bytes, replacing one of that name; true when
  // every byte was written.
  bool Write(const std::string& name, const std::string& content) const;
  // Leaves the folder in place when the object goes (to look at it afterwards).
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

// Makes a folder the working folder for the rest of a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace test_support
