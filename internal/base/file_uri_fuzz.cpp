// URIs come from the desktop's file chooser: a path is taken only whole,
// never empty and never with a NUL inside.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/file_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  if (auto path = quarn::base::FileURIPath(uri)) {
    if (path->empty() || path->find('\0') != std::string::npos || path->size() > uri.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
