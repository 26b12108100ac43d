// The release history's record, its rules and its file, for the feed and the
// tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/stream.h"
#include "internal/updater/history.h"

namespace quarn::updater::internal {

// What the signature policy observed of the release certificate.
struct CertificateHistory {
  // The newest creation time among its valid signatures, in seconds since
  // 1970-01-01 UTC.
  std::int64_t Revision = 0;
  // Fingerprints of revoked keys: lower-case hexadecimal, sorted, unique.
  std::vector<std::string> Revoked;

  bool operator==(const CertificateHistory&) const = default;
};

// The history file's record.
struct FeedHistory {
  CertificateHistory Certificate;
  std::string Manifest;  // version text of the newest manifest accepted
  std::string Digest;    // SHA-256 of its bytes, lower-case hexadecimal

  bool operator==(const FeedHistory&) const = default;
};

// The certificate rules: refuses an older revision or a dropped revocation,
// then takes the observed certificate.
base::Status rememberCertificate(CertificateHistory& stored, std::int64_t revision,
                                 const std::vector<std::string>& revoked);

// The transaction under both steps: `update` may change the record or refuse.
// A null history does nothing.
base::Status remember(const History* history,
                      const std::function<base::Status(FeedHistory&)>& update);

// The certificate step, run before the manifest's signature is looked at.
base::Status certificate(const History* history, std::int64_t revision,
                         const std::vector<std::string>& revoked);

// The manifest step: the certificate rules, then no older release and no
// changed manifest for a version already seen.
base::Status manifest(const History* history, std::int64_t revision,
                      const std::vector<std::string>& revoked, std::string_view version,
                      base::ByteView manifest_bytes);

// A missing file reads as an empty record.
base::Result<FeedHistory> readHistory(const std::filesystem::path& path);
// Atomic replacement through "<name>-*.tmp" (mode 0600) in the same directory.
base::Status writeHistory(const std::filesystem::path& path, const FeedHistory& record);
// Blocks until the exclusive lock on the lock file is held.
base::Result<base::files::FileLock> lockHistory(const std::filesystem::path& lock_path);

// The file's JSON, without and with its final line feed.
base::Result<FeedHistory> decodeHistory(std::string_view text);
std::string encodeHistory(const FeedHistory& record);

}  // namespace quarn::updater::internal
