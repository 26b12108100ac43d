// Pieces of the PIN store that tests and the fuzz target reach directly.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::viewerpin::internal {

inline constexpr int kIterations = 600000;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kMaxFileSize = 4096;

// The rounds derive runs: kIterations. Only a test process lowers them, for
// itself (pin_test_util.h); the file does not record them, so a PIN set with
// fewer rounds opens only in such a process.
int iterations();
void setIterations(int rounds);

struct Stored {
  std::array<std::uint8_t, kSaltSize> Salt{};
  std::array<std::uint8_t, kKeySize> Hash{};
};

// The PIN file's content, or ErrDamaged.
base::Result<Stored> parse(std::string_view text);
// Reads and validates the PIN file: ErrOff when there is none.
base::Result<Stored> load(const std::filesystem::path& directory);
// Writes a new PIN file with a fresh salt, replacing any earlier one whole.
base::Status save(const std::filesystem::path& directory, std::string_view pin);
// PBKDF2-HMAC-SHA256 of the PIN's bytes, iterations() rounds.
base::Result<std::array<std::uint8_t, kKeySize>> derive(
    std::string_view pin, const std::array<std::uint8_t, kSaltSize>& salt);

// Removes tickets whose modification time is 120 s or more before `now`.
void cleanTickets(const std::filesystem::path& directory, base::WallTime now);
bool useTicketAt(const std::filesystem::path& directory, std::string_view ticket,
                 base::WallTime now);

}  // namespace quarn::viewerpin::internal
