// Pin files, which anything able to write the pin directory can shape: the
// check of a received key against any file content refuses or accepts and
// never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "internal/transport/pins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::transport;
  // One private directory for the whole run; each input replaces the file.
  static const std::filesystem::path kDir = [] {
    char tmpl[] = "/tmp/quarn-pins-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::filesystem::path(made) / "pins";
  }();
  static const bool kRemovedAtExit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(kDir.parent_path(), ec);
    });
    return true;
  }();
  (void)kRemovedAtExit;
  static Pins pins(kDir, PinLimits{.ReadAttempts = 1, .ReadInterval = {}});
  const std::string key(64, 'a'), cert(64, 'b');
  std::filesystem::create_directories(kDir);
  const auto path = pins.PinPath("computer");
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)pins.Check("computer", key, cert, true);
  return 0;
}
