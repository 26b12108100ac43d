/*
 * Keeps a viewer PIN as a salted PBKDF2 hash in one file and checks guesses against it. Whether
 * the file exists is the on/off state: Enable creates it, Checker::Change replaces it and
 * Checker::Disable removes it. Change and Disable both go through Check, so they share its failure
 * count and growing wait. That count lives in the Checker object, not in the file.
 */
#include "internal/viewerpin/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <tuple>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/viewerpin/viewerpin_internal.h"

namespace quarn::viewerpin {

namespace fs = std::filesystem;

namespace internal {

namespace {

constexpr auto kMaxWait = std::chrono::seconds(30);

// Not stored in the file, so a hash saved under one count will not match under another. Atomic
// because it can be set while another thread derives; no other data depends on it, so relaxed
// order is enough.
std::atomic<int> derive_rounds{kIterations};

// Creates the state directory and every missing parent with mode 0700: the
// directory holds secrets, and a parent made here is no one else's business.
base::Status makeStateDir(const fs::path& directory) {
  // Collected from the deepest directory upwards and created in reverse. If only /a exists and
  // /a/b/c is wanted, this holds /a/b/c, /a/b, and /a/b is made first.
  std::vector<fs::path> missing;
  for (fs::path d = directory; !d.empty(); d = d.parent_path()) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) break;
    missing.push_back(d);
    // The root is its own parent, so without this the loop would not end if stat failed there.
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    QUARN_RETURN_IF_ERROR(base::files::MakePrivateDir(*it));
  }
  return base::Ok();
}

struct File {
  base::Bytes Salt;
  base::Bytes Hash;
  static constexpr auto kJsonFields = std::make_tuple(base::json::Field("salt", &File::Salt),
                                                      base::json::Field("hash", &File::Hash));
};

}  // namespace

int iterations() { return derive_rounds.load(std::memory_order_relaxed); }

void setIterations(int rounds) { derive_rounds.store(rounds, std::memory_order_relaxed); }

base::Result<Stored> parse(std::string_view text) {
  if (text.size() > kMaxFileSize) return base::Fail(ErrDamaged);
  auto file = base::json::Decode<File>(text);
  // The exact sizes matter: the copies below write into fixed arrays and would overrun them with
  // longer input.
  if (!file || file->Salt.size() != kSaltSize || file->Hash.size() != kKeySize) {
    return base::Fail(ErrDamaged);
  }
  Stored s;
  std::copy(file->Salt.begin(), file->Salt.end(), s.Salt.begin());
  std::copy(file->Hash.begin(), file->Hash.end(), s.Hash.begin());
  return s;
}

base::Result<Stored> load(const fs::path& directory) {
  auto text = base::files::ReadFile(directory / kFileName, kMaxFileSize);
  if (!text) {
    // No file means the PIN is off, which callers must be able to tell from a damaged one.
    if (base::IsNotExist(text.error())) return base::Fail(ErrOff);
    // A system error is passed on; the only other failure is the size bound.
    if (text.error().As<base::SysErrno>()) return base::Fail(text.error());
    return base::Fail(ErrDamaged);
  }
  return parse(*text);
}

base::Result<std::array<std::uint8_t, kKeySize>> derive(
    std::string_view pin, const std::array<std::uint8_t, kSaltSize>& salt) {
  // The OpenSSL call takes the length as an int, so a longer PIN would be cut by the cast.
  if (pin.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Fail(ErrWrong);
  }
  std::array<std::uint8_t, kKeySize> key{};
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations(), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    return base::Fail("pbkdf2: key derivation failed");
  }
  return key;
}

base::Status save(const fs::path& directory, std::string_view pin) {
  // A fresh salt for each save gives the same PIN a different hash every time.
  std::array<std::uint8_t, kSaltSize> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return base::Fail("crypto/rand: no random bytes");
  }
  // Derivation comes before any change on disk, so its failure leaves nothing behind.
  QUARN_ASSIGN_OR_RETURN(auto key, derive(pin, salt));
  File file{base::Bytes(salt.begin(), salt.end()), base::Bytes(key.begin(), key.end())};
  QUARN_RETURN_IF_ERROR(makeStateDir(directory));
  // The rename is the only step that replaces an earlier file, so a failed
  // save leaves the old PIN in force.
  return base::files::WriteAtomic(directory / kFileName, base::json::Encode(file),
                                  base::files::kSecretFile, ".viewer-pin-");
}

}  // namespace internal

bool Enabled(const fs::path& directory) {
  struct stat st {};
  // lstat looks at the entry itself: a damaged file or a dangling link still counts as on, and
  // Enable will not replace it.
  return ::lstat((directory / kFileName).c_str(), &st) == 0;
}

bool Valid(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 32 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::chrono::nanoseconds Delay(int failures) {
  if (failures <= 0) return std::chrono::nanoseconds(0);
  // Doubles from one second: failures 1 to 5 wait 1, 2, 4, 8 and 16 seconds. From the sixth on it
  // would be 32, which kMaxWait cuts to 30. Capping the exponent at 5 also keeps the shift in
  // range for huge counts.
  std::chrono::nanoseconds wait = std::chrono::seconds(1LL << std::min(failures - 1, 5));
  return std::min<std::chrono::nanoseconds>(wait, internal::kMaxWait);
}

base::Status Enable(const fs::path& directory, std::string_view pin, std::string_view repeat) {
  if (Enabled(directory)) return base::Fail(ErrAlreadyOn);
  if (!Valid(pin)) return base::Fail(ErrTooShort);
  if (pin != repeat) return base::Fail(ErrMismatch);
  return internal::save(directory, pin);
}

base::SteadyTime Checker::now() { return Clock ? Clock->Now() : base::RealClock().Now(); }

std::chrono::nanoseconds Checker::Wait() {
  base::SteadyTime t = now();
  std::lock_guard lock(mu_);
  // An unset next_ means no failure since the start or the last success.
  if (!next_ || *next_ <= t) return std::chrono::nanoseconds(0);
  return *next_ - t;
}

std::pair<std::chrono::nanoseconds, base::Status> Checker::Check(std::string_view pin) {
  // Held through the slow derivation, so parallel guesses queue up and each one meets the wait set
  // by the one before. mu_ is taken only briefly, which lets Wait() answer meanwhile.
  std::lock_guard one_at_a_time(check_mu_);
  // A guess made too early is refused unread, even a correct one. It neither counts as a failure
  // nor extends the wait.
  if (auto wait = Wait(); wait > std::chrono::nanoseconds(0)) {
    return {wait, base::Fail(ErrWrong)};
  }
  auto stored = internal::load(Directory);
  // A missing or unreadable file is not a wrong guess, so the counter stays as it is.
  if (!stored) return {std::chrono::nanoseconds(0), base::Fail(stored.error())};
  auto key = internal::derive(pin, stored->Salt);
  if (!key) return {std::chrono::nanoseconds(0), base::Fail(key.error())};

  // Read after the derivation, so the time that took is not deducted from the wait.
  base::SteadyTime t = now();
  std::lock_guard lock(mu_);
  // Compares in constant time, so timing does not reveal how many leading bytes match.
  if (CRYPTO_memcmp(key->data(), stored->Hash.data(), key->size()) == 0) {
    failures_ = 0;
    next_.reset();
    return {std::chrono::nanoseconds(0), base::Ok()};
  }
  // The counter saturates well past the last step of the back-off.
  if (failures_ < std::numeric_limits<int>::max()) ++failures_;
  std::chrono::nanoseconds wait = Delay(failures_);
  next_ = t + wait;
  return {wait, base::Fail(ErrWrong)};
}

base::Status Checker::Change(std::string_view current, std::string_view pin,
                             std::string_view repeat) {
  // The new PIN is checked first, so a slip in it costs no attempt against the current one.
  if (!Valid(pin)) return base::Fail(ErrTooShort);
  if (pin != repeat) return base::Fail(ErrMismatch);
  QUARN_RETURN_IF_ERROR(Check(current).second);
  return internal::save(Directory, pin);
}

base::Status Checker::Disable(std::string_view current) {
  // Check also loads the file, so disabling a PIN that is already off reports ErrOff here.
  QUARN_RETURN_IF_ERROR(Check(current).second);
  fs::path path = Directory / kFileName;
  if (::unlink(path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("remove", path.string(), errno));
  }
  return base::Ok();
}

}  // namespace quarn::viewerpin
