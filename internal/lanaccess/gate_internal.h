// The pieces of the gate that tests reach directly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::lanaccess {

inline constexpr int kSaltBytes = 16;
inline constexpr int kHashBytes = 32;
inline constexpr int kIterations = 600000;
inline constexpr std::size_t kMaxAdminFile = 4096;

// The rounds deriveKey runs: kIterations. Only a test process lowers them,
// for itself (gate_test_util.h); "lan-admin.json" does not record them, so a
// password set with fewer rounds opens only in such a process.
int iterations();
void setIterations(int rounds);

// The salt and hash of "lan-admin.json".
base::Result<std::pair<base::Bytes, base::Bytes>> loadHash(const std::filesystem::path& directory);
// PBKDF2-HMAC-SHA256 of the password, iterations() rounds, 32 bytes.
base::Result<base::Bytes> deriveKey(std::string_view password, base::ByteView salt);
// ConsoleSecret over the given descriptors.
base::Result<std::string> consoleSecret(const base::Context& ctx, std::string_view prompt,
                                        int in_fd, int err_fd);

}  // namespace quarn::lanaccess
