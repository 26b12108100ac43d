// Bounded reads of small files whose size another program controls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace quarn::homegroup {

// Reads from an open file until its end or until `limit` bytes were read,
// whichever comes first.
base::Result<std::string> ReadAtMost(int fd, std::size_t limit, const std::filesystem::path& path);

}  // namespace quarn::homegroup
