/*
 * Issues and redeems one-time tickets whose whole state is a file's name and modification time.
 * NewTicket sweeps out expired files and then creates one named after 32 random bytes; UseTicket
 * redeems a ticket by removing its file, so the file system settles which of several processes
 * wins. The internal functions take the current time as an argument, and the public ones pass the
 * system clock, which can be compared with file times.
 */
#include "internal/viewerpin/ticket.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/viewerpin/viewerpin_internal.h"

namespace quarn::viewerpin {

namespace fs = std::filesystem;

namespace internal {

namespace {

// Shared by sweeping and redeeming, so the sweep removes no ticket that could still be redeemed.
constexpr auto kMaxAge = std::chrono::seconds(120);
constexpr auto kMaxAhead = std::chrono::seconds(60);
constexpr std::size_t kTicketBytes = 32;

// A file's modification time, clamped to some 136 years around 1970 so that
// a time set far off cannot overflow the clock's arithmetic.
base::WallTime modified(const struct stat& st) {
  // In nanoseconds 2^32 s is about 4.3e18, within the 9.2e18 of a signed 64-bit count, with room
  // left for subtracting the present time.
  constexpr std::int64_t kLimit = std::int64_t{1} << 32;
  std::int64_t sec = std::clamp<std::int64_t>(st.st_mtim.tv_sec, -kLimit, kLimit);
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool wellFormed(std::string_view ticket) {
  return ticket.size() == 2 * kTicketBytes && std::all_of(ticket.begin(), ticket.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Best effort: a directory that cannot be read ends the sweep, and an entry that cannot be
// examined is skipped, without an error to the caller.
void cleanTickets(const fs::path& directory, base::WallTime now) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kTicketPrefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (now - modified(st) >= kMaxAge) ::unlink(it->path().c_str());
  }
}

bool useTicketAt(const fs::path& directory, std::string_view ticket, base::WallTime now) {
  // Must come before the path is built: with only 0-9 and a-f allowed, the ticket cannot hold a
  // slash or dots that lead elsewhere.
  if (!wellFormed(ticket)) return false;
  fs::path path = directory / (std::string(kTicketPrefix) + std::string(ticket));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Only the one process whose removal succeeds may use the ticket.
  if (::unlink(path.c_str()) != 0) return false;
  // Age is judged after the removal, so a ticket outside the window is used up as well.
  base::WallTime issued = modified(st);
  // A time exactly 60 s ahead passes; an age of exactly 120 s does not.
  return issued - now <= kMaxAhead && now - issued < kMaxAge;
}

}  // namespace internal

base::Result<std::string> NewTicket(const fs::path& directory) {
  internal::cleanTickets(directory, std::chrono::system_clock::now());
  std::array<std::uint8_t, internal::kTicketBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return base::Fail("crypto/rand: no random bytes");
  }
  std::string ticket = base::text::LowerHex(raw);
  QUARN_RETURN_IF_ERROR(base::files::CreateExclusive(
      directory / (std::string(kTicketPrefix) + ticket), "", base::files::kSecretFile));
  return ticket;
}

bool UseTicket(const fs::path& directory, std::string_view ticket) {
  return internal::useTicketAt(directory, ticket, std::chrono::system_clock::now());
}

}  // namespace quarn::viewerpin
