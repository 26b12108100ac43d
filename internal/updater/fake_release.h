// Release material made at test time: OpenPGP keys and signatures from
// librnp (no private key is kept anywhere but in memory), and the signed
// files of a release as the feed serves them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::updater::testing {

enum class ReleaseSigner {
  kSubkey,          // the signing subkey, which expires
  kPrimary,         // the master key itself
  kNoExpirySubkey,  // a signing subkey bound without an expiry
  kRevokedSubkey,   // a signing subkey whose revocation is in PublicKey()
  kOtherMaster,     // the signing subkey of a second master key
};

// Every key is made 30 days before the material; the revocation follows a
// day later, and the two later revisions two and three days later.
class ReleaseKeys {
 public:
  // Made once per process: key generation is the slow part. Thread-safe.
  static const ReleaseKeys& Shared();
  ~ReleaseKeys();
  ReleaseKeys(const ReleaseKeys&) = delete;
  ReleaseKeys& operator=(const ReleaseKeys&) = delete;

  // The master key's fingerprint, 40 upper-case hexadecimal digits.
  std::string Fingerprint() const;
  std::string OtherFingerprint() const;
  // "quarn-release.asc": the master with its signing subkey, the subkey
  // without expiry and the revoked subkey with its revocation.
  std::string PublicKey() const;
  // The second master key alone.
  std::string OtherMasterKey() const;
  // Both master keys in one armoured block.
  std::string TwoKeys() const;
  // A later revision of PublicKey(): one more signing subkey, bound later.
  std::string NewerPublicKey() const;
  // A revision later still, made from the key as it was before the
  // revocation, so that it omits it.
  std::string WithoutRevocation() const;
  // The revisions (seconds since 1970) of PublicKey() and NewerPublicKey().
  std::int64_t Revision() const;
  std::int64_t NewerRevision() const;
  // Lower-case hexadecimal.
  std::string RevokedSubkeyFingerprint() const;

  // A detached signature of a binary document, dated `at` (by default a
  // minute ago).
  base::Bytes Sign(base::ByteView data, ReleaseSigner signer = ReleaseSigner::kSubkey,
                   std::optional<base::WallTime> at = std::nullopt) const;
  // A signature of a canonical text document (type 1) by the signing subkey.
  base::Bytes SignText(base::ByteView data) const;

  struct Impl;

 private:
  ReleaseKeys();
  std::unique_ptr<Impl> impl_;
};

// "quarn-remote-v<version>-linux-amd64.tar.gz" and the Windows name.
std::string PackageFileName(const std::string& platform, const std::string& version);

// manifest.json for `version`, one entry per platform with its package's
// name, address under `base_url`, digest and size.
std::string ManifestFor(const std::string& base_url, const std::string& version,
                        const std::map<std::string, std::string>& packages);

// The files of a release: manifest.json, its signature by the signing
// subkey, quarn-release.asc and the packages (platform to content).
struct ReleaseFiles {
  std::map<std::string, std::string> Files;
};
ReleaseFiles MakeRelease(const ReleaseKeys& keys, const std::string& base_url,
                         const std::string& version,
                         const std::map<std::string, std::string>& packages);
// Writes the files into `dir` (a local release directory).
base::Status WriteRelease(const ReleaseFiles& release, const std::filesystem::path& dir);

}  // namespace quarn::updater::testing
