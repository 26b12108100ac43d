// Temporary directories removed when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::testkit {

class TempDir {
 public:
  TempDir();
  // A directory under `base` instead of the system's temporary directory
  // (for example a memory file system, where fsync costs nothing).
  explicit TempDir(const std::filesystem::path& base);
  // A directory in memory when the machine has /dev/shm, else in the system's
  // temporary directory: for tests that fsync a lot (SQLite commits).
  static TempDir InMemory();
  ~TempDir();
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::testkit
