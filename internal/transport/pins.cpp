/*
 * Keeps one JSON file per computer identity with the key accepted for it. Check either creates
 * that file or compares the received key with it, and reports a mismatch as a typed error holding
 * both fingerprints. Once the user accepts, the same record goes to TrustReplacement, which
 * confirms that the pin is still the one reviewed before replacing it. A mutex orders the threads
 * of one store, while exclusive creation, atomic replacement and a lock file order separate
 * processes.
 */
#include "internal/transport/pins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/transport/fingerprint.h"

namespace quarn::transport {

namespace files = base::files;
namespace json = base::json;
using base::Fail;
using base::Status;

namespace {

// A pin file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxPinFile = 1 << 16;

// With a PublicKey, the key alone decides a match and Fingerprint just records the certificate.
// Without one, Fingerprint pins the whole certificate.
struct PinRecord {
  std::string Identity;
  std::string Fingerprint;
  std::string PublicKey;
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("Identity", &PinRecord::Identity),
                      json::Field("Fingerprint", &PinRecord::Fingerprint),
                      json::Field("PublicKey", &PinRecord::PublicKey, json::kOmitEmpty));
};

std::string pinText(const PinRecord& rec) { return json::Encode(rec, 2) + "\n"; }

// Replaces the pin file atomically: readers see the old or the new pin.
Status replace(const std::filesystem::path& path, const PinRecord& rec) {
  return base::files::WriteAtomic(path, pinText(rec), base::files::kSecretFile, ".pin-");
}

base::Error changed(IdentityChangedError e) { return base::Error::Typed(std::move(e)); }

// Accepts exactly 64 hexadecimal digits, 32 bytes' worth, in either case.
bool isFingerprintHex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Removes and closes the replacement lock when the replacement ends.
class LockFile {
 public:
  // Takes over fd, which must be the open lock file at path.
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~LockFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

std::string IdentityChangedError::Message() const {
  if (FirstUse) return fmt::format("Review the fingerprint for {}: {}", Identity, Received);
  return fmt::format("agent fingerprint changed for {}: pinned {}, received {}", Identity, Previous,
                     Received);
}

std::string NormalizePinIdentity(std::string_view identity) {
  return base::text::ToLower(base::text::TrimSpace(identity));
}

// The name is built from a hash, so characters such as slashes in an identity never reach the file
// system.
std::filesystem::path Pins::PinPath(std::string_view identity) const {
  return directory_ / (Fingerprint(base::AsBytes(NormalizePinIdentity(identity))) + ".json");
}

Status Pins::Check(std::string_view identity, std::string_view key, std::string_view certificate,
                   bool review) {
  std::string id = NormalizePinIdentity(identity);
  if (id.empty()) return Fail("empty pin identity");
  std::lock_guard lock(mu_);
  QUARN_RETURN_IF_ERROR(files::MakePrivateDir(directory_));
  std::filesystem::path path = PinPath(id);
  // A review never creates a pin: an unknown computer is refused with FirstUse set, and the user's
  // answer comes back through TrustReplacement.
  if (review) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a missing file means first use. Other failures are reported as they are, so an
      // unreadable directory is not taken for a new computer.
      if (errno != ENOENT) return Fail(base::ErrnoError("stat", path.string(), errno));
      return Fail(
          changed({id, "", std::string(key), std::string(key), std::string(certificate), true}));
    }
  } else {
    // Published whole, so a crash or a full disk cannot leave a partial pin
    // that would refuse every later connection.
    PinRecord rec{id, std::string(certificate), std::string(key)};
    // Creation fails if the file exists, so among racing processes one pins its key and the others
    // go on to compare with that pin.
    Status created = files::CreateExclusive(path, pinText(rec), files::kSecretFile);
    if (created) return base::Ok();
    if (!base::IsExist(created.error())) return created;
  }
  return compare(path, id, key, certificate);
}

// Reads the pin and decides. Only text that does not decode is tried again; a failed read or a
// mismatch returns at once.
Status Pins::compare(const std::filesystem::path& path, const std::string& id, std::string_view key,
                     std::string_view certificate) {
  std::optional<base::Error> parse_error;
  for (int attempt = 1; attempt <= limits_.ReadAttempts; ++attempt) {
    // With the default limits there are up to 99 waits of 10 ms, about a second in all.
    if (attempt > 1) std::this_thread::sleep_for(limits_.ReadInterval);
    QUARN_ASSIGN_OR_RETURN(std::string text, files::ReadFile(path, kMaxPinFile));
    auto rec = json::Decode<PinRecord>(text);
    if (!rec) {
      // Another process may be writing it right now.
      parse_error = rec.error();
      continue;
    }
    IdentityChangedError e{
        id, rec->PublicKey, std::string(key), std::string(key), std::string(certificate), false};
    if (rec->Identity == id) {
      if (rec->PublicKey.empty() && !certificate.empty()) {
        // An old pin of the whole certificate: upgraded to the key on a match.
        if (certificate == rec->Fingerprint) {
          return replace(path, {id, std::string(certificate), std::string(key)});
        }
        // The old pin holds a certificate, so the two fingerprints shown must both be of
        // certificates. ReceivedKey keeps the key, which is what a later replacement pins.
        e.Previous = rec->Fingerprint;
        e.Received = std::string(certificate);
        return Fail(changed(std::move(e)));
      }
      // The certificate is not compared here, so a renewed one for the same key passes.
      if (!rec->PublicKey.empty() && rec->PublicKey == key) return base::Ok();
    }
    if (e.Previous.empty()) e.Previous = rec->Fingerprint;
    return Fail(changed(std::move(e)));
  }
  // The fallback text is used when ReadAttempts is below 1 and the loop never ran.
  base::Error cause = parse_error.value_or(base::Error("no attempts"));
  return Fail(base::WrapAs(
      fmt::format("invalid fingerprint store {}: {}", path.string(), cause.Message()), cause));
}

Status Pins::TrustReplacement(const IdentityChangedError& change) {
  // The identity must already be normalised, the fingerprints must differ, and FirstUse must be
  // set exactly when Previous is empty.
  if (change.Identity.empty() || NormalizePinIdentity(change.Identity) != change.Identity ||
      change.Previous == change.Received || change.FirstUse != change.Previous.empty()) {
    return Fail("invalid identity replacement");
  }
  if (!isFingerprintHex(change.Received) ||
      (!change.FirstUse && !isFingerprintHex(change.Previous))) {
    return Fail("invalid fingerprint");
  }
  if (change.FirstUse) {
    // The user reviewed Received but ReceivedKey gets pinned, so on first use they must be equal.
    if (change.Received != change.ReceivedKey) return Fail("invalid first-use fingerprint");
    // Pins the key, or compares with a pin another program wrote meanwhile.
    return Check(change.Identity, change.ReceivedKey, change.ReceivedCertificate, false);
  }

  // Taken only after the first-use branch, because Check locks the same mutex and would deadlock.
  std::lock_guard lock(mu_);
  std::filesystem::path path = PinPath(change.Identity);
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) == 0) {
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - modified > limits_.StaleLock) {
      ::unlink(lock_path.c_str());
    }
  }
  // Creating the file is the lock itself: O_EXCL makes this fail while another holder's file
  // exists.
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(base::Wrap(base::ErrnoError("open", lock_path.string(), errno),
                           "another identity update may be in progress"));
  }
  LockFile held(fd, lock_path);

  // Read again under the lock, since the pin may have changed while the user was deciding.
  QUARN_ASSIGN_OR_RETURN(std::string text, files::ReadFile(path, kMaxPinFile));
  QUARN_ASSIGN_OR_RETURN(PinRecord rec, json::Decode<PinRecord>(text));
  // Picks the same fingerprint that compare reported as Previous: the key if there is one,
  // otherwise the certificate.
  const std::string& pinned = rec.PublicKey.empty() ? rec.Fingerprint : rec.PublicKey;
  if (rec.Identity != change.Identity || pinned != change.Previous) {
    return Fail("identity changed again; reconnect and review the new warning");
  }
  return replace(path, {change.Identity, change.ReceivedCertificate,
                        change.ReceivedKey.empty() ? change.Received : change.ReceivedKey});
}

}  // namespace quarn::transport
