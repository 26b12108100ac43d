/*
 * Keeps a small JSON record of the newest release certificate and manifest accepted, and refuses
 * anything that steps back from it. The certificate and manifest steps each hand a callback to
 * remember, which runs it first on a copy of the read-only history and then on the writable one,
 * under a lock. The callback checks the record and changes it in memory; the file is replaced only
 * when the callback succeeds and the record differs.
 */
#include <algorithm>
#include <cstddef>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/x509.h"
#include "internal/updater/history_internal.h"
#include "internal/updater/version.h"

namespace quarn::updater::internal {

namespace {

// The history is a few hundred bytes; a state file this large is damaged.
constexpr std::size_t kMaxHistoryFile = 64 * 1024;

namespace fs = std::filesystem;

// The file's JSON form, keys in the order they are written.
struct CertificateHistoryJSON {
  std::int64_t Revision = 0;
  std::vector<std::string> Revoked;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("revision", &CertificateHistoryJSON::Revision),
      base::json::Field("revoked", &CertificateHistoryJSON::Revoked, base::json::kOmitEmpty));
};

struct FeedHistoryJSON {
  CertificateHistoryJSON Certificate;
  std::string Manifest;
  std::string Digest;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("certificate", &FeedHistoryJSON::Certificate),
      base::json::Field("manifest_version", &FeedHistoryJSON::Manifest, base::json::kOmitEmpty),
      base::json::Field("manifest_sha256", &FeedHistoryJSON::Digest, base::json::kOmitEmpty));
};

// Every directory down to `dir` that is missing is made private, as the
// history's own folder is.
base::Status makePrivateDirs(const fs::path& dir) {
  // Walks from the top down: /a/b visits /, /a and /a/b, so a parent is handled before its child.
  // An empty `dir` has no parts and succeeds at once.
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    QUARN_RETURN_IF_ERROR(base::files::MakePrivateDir(partial));
  }
  return base::Ok();
}

}  // namespace

base::Result<FeedHistory> decodeHistory(std::string_view text) {
  QUARN_ASSIGN_OR_RETURN(auto j, base::json::Decode<FeedHistoryJSON>(text));
  FeedHistory out;
  out.Certificate.Revision = j.Certificate.Revision;
  out.Certificate.Revoked = std::move(j.Certificate.Revoked);
  out.Manifest = std::move(j.Manifest);
  out.Digest = std::move(j.Digest);
  return out;
}

std::string encodeHistory(const FeedHistory& record) {
  FeedHistoryJSON j;
  j.Certificate.Revision = record.Certificate.Revision;
  j.Certificate.Revoked = record.Certificate.Revoked;
  j.Manifest = record.Manifest;
  j.Digest = record.Digest;
  return base::json::Encode(j) + "\n";
}

base::Result<FeedHistory> readHistory(const fs::path& path) {
  auto text = base::files::ReadFile(path, kMaxHistoryFile);
  if (!text) {
    // Only a missing file counts as a fresh start. Any other read error is passed on, so an
    // unreadable history is not mistaken for an empty one that would let older releases in.
    if (base::IsNotExist(text.error())) return FeedHistory{};
    return base::Fail(text.error());
  }
  return decodeHistory(*text);
}

base::Status writeHistory(const fs::path& path, const FeedHistory& record) {
  return base::files::WriteAtomic(path, encodeHistory(record), base::files::kSecretFile,
                                  path.filename().string() + "-", ".tmp");
}

base::Status rememberCertificate(CertificateHistory& stored, std::int64_t revision,
                                 const std::vector<std::string>& revoked) {
  // An equal revision passes, so the same certificate can be checked again. Both checks come
  // before the assignments below, so a refusal leaves `stored` as it was.
  if (revision < stored.Revision) {
    return base::Fail("The release certificate is older than one already seen.");
  }
  // The new list must contain each stored fingerprint, in any order: {A} may grow to {A, B}, but
  // {B} is refused even at a higher revision.
  for (const auto& fingerprint : stored.Revoked) {
    if (std::find(revoked.begin(), revoked.end(), fingerprint) == revoked.end()) {
      return base::Fail("The release certificate omits a previously seen revocation.");
    }
  }
  stored.Revision = revision;
  stored.Revoked = revoked;
  return base::Ok();
}

base::Status remember(const History* history,
                      const std::function<base::Status(FeedHistory&)>& update) {
  if (history == nullptr) return base::Ok();
  if (!history->ReadOnly.empty()) {
    auto machine = readHistory(history->ReadOnly);
    if (!machine) {
      return base::Fail(base::Wrap(machine.error(), "Could not read the machine's update history"));
    }
    // This changes only the in-memory copy, which is then dropped. `update` can thus run twice in
    // one call, on two different records, and must not carry state from the first run to the
    // second.
    QUARN_RETURN_IF_ERROR(update(*machine));
  }
  if (history->Path.empty()) return base::Ok();
  fs::path path(history->Path);
  // The lock file lies beside the history, so the folder must exist before the lock can be taken.
  QUARN_RETURN_IF_ERROR(makePrivateDirs(path.parent_path()));
  auto lock = lockHistory(path.string() + ".lock");
  if (!lock) return base::Fail(base::Wrap(lock.error(), "Could not lock the update history"));
  // Read only once the lock is held: two callers that both read first could each accept a
  // different manifest, and one would overwrite the other's.
  auto stored = readHistory(path);
  if (!stored) return base::Fail(base::Wrap(stored.error(), "Could not read the update history"));
  FeedHistory next = *stored;
  QUARN_RETURN_IF_ERROR(update(next));
  if (next == *stored) return base::Ok();
  return writeHistory(path, next);
}

base::Status certificate(const History* history, std::int64_t revision,
                         const std::vector<std::string>& revoked) {
  return remember(history, [&](FeedHistory& record) {
    return rememberCertificate(record.Certificate, revision, revoked);
  });
}

base::Status manifest(const History* history, std::int64_t revision,
                      const std::vector<std::string>& revoked, std::string_view version,
                      base::ByteView manifest_bytes) {
  // remember accepts a null history too; returning here saves hashing the manifest.
  if (history == nullptr) return base::Ok();
  std::string digest = base::x509::Sha256Hex(manifest_bytes);
  return remember(history, [&](FeedHistory& record) -> base::Status {
    // The certificate change is kept only if the manifest passes as well, since remember drops the
    // whole record on a refusal.
    QUARN_RETURN_IF_ERROR(rememberCertificate(record.Certificate, revision, revoked));
    if (!record.Manifest.empty()) {
      QUARN_ASSIGN_OR_RETURN(Version seen, ParseVersion(record.Manifest));
      QUARN_ASSIGN_OR_RETURN(Version next, ParseVersion(version));
      if (next < seen) {
        return base::Fail(
            base::Errorf("The signed release {} is older than release {} already seen.", version,
                         record.Manifest));
      }
      if (next == seen && digest != record.Digest) {
        return base::Fail("The signed manifest changed for a release version already seen.");
      }
    }
    record.Manifest = std::string(version);
    record.Digest = digest;
    return base::Ok();
  });
}

}  // namespace quarn::updater::internal
