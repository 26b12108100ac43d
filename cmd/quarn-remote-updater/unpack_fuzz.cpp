// Release archives come from the release server (after their signature is
// checked, but the unpacker does not rely on that): any bytes end in success
// or an error, never a crash, and nothing is written outside the
// destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quarn-remote-updater/install_internal.h"
#include "cmd/quarn-remote-updater/linux_install.h"
#include "internal/base/files.h"
#include "internal/testkit/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using namespace quarn::remote_updater;
  static quarn::testkit::TempDir* dir = new quarn::testkit::TempDir();
  static const std::vector<std::string> kWanted = [] {
    std::vector<std::string> names(kPrograms.begin(), kPrograms.end());
    names.insert(names.end(), internal::kLibraries.begin(), internal::kLibraries.end());
    return names;
  }();
  fs::path archive = *dir / "package.tar.gz";
  fs::path destination = *dir / "staging";
  if (!quarn::base::files::WriteAtomic(
          archive, std::string_view(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  (void)internal::unpackPrograms(archive, destination, kWanted);
  for (const auto& e : fs::directory_iterator(dir->Path())) {
    if (e.path() != archive && e.path() != destination) std::abort();
  }
  if (fs::exists(destination)) {
    for (const auto& e : fs::recursive_directory_iterator(destination)) {
      if (e.is_symlink()) std::abort();
    }
    fs::remove_all(destination);
  }
  return 0;
}
