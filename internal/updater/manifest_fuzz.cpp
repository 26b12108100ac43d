// manifest.json comes from the release server: decoding it and picking a
// platform's entry may refuse it but never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/updater/feed.h"
#include "internal/updater/feed_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::updater;
  auto manifest =
      internal::decodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  Feed feed;
  feed.BaseURL = "https://releases.example/downloads/";
  (void)ParseVersion(manifest->Version);
  (void)feed.Package(*manifest, kLinuxPlatform);
  (void)feed.Package(*manifest, kWindowsPlatform);
  return 0;
}
