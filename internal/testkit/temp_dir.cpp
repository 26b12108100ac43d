/*
 * Creates a uniquely named directory and removes it with its contents on destruction.
 */
#include "internal/testkit/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quarn::testkit {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string tmpl = (base / "quarn-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir TempDir::InMemory() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return TempDir("/dev/shm");
  return TempDir();
}

TempDir::~TempDir() {
  // A moved-from object has an empty path and leaves the directory to its new owner.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quarn::testkit
