// The release feed: a signed manifest, its detached OpenPGP signature and the
// release public key over HTTPS (or from a local directory), checked against
// the release master key, the optional anti-rollback history, and one
// package per platform downloaded with its signed size and SHA-256.
//
// Errors are whole English sentences meant for the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/updater/history.h"
#include "internal/updater/http_client.h"
#include "internal/updater/version.h"

namespace quarn::updater {

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kSignatureFile = "manifest.json.sig";
inline constexpr std::string_view kPublicKeyFile = "quarn-release.asc";
inline constexpr std::string_view kLinuxPlatform = "linux-amd64";
inline constexpr std::string_view kWindowsPlatform = "windows-amd64";
// Each of the three small files is read up to this size.
inline constexpr std::size_t kMaxMetadata = 262144;
inline constexpr std::int64_t kMaxPackage = 536870912;

// One package entry of the manifest.
struct Package {
  std::string File;
  std::string URL;
  std::string SHA256;  // as written in the manifest
  std::int64_t Size = 0;
};

struct Manifest {
  std::int64_t Schema = 0;
  std::string Version;
  std::map<std::string, updater::Package> Platforms;
};

struct SignedRelease {
  updater::Manifest Manifest;
  // The three files byte for byte, as fetched.
  base::Bytes ManifestData;
  base::Bytes Signature;
  base::Bytes PublicKey;
};

// A plain value: copies share the HTTP client and nothing else.
struct Feed {
  // Files are fetched at BaseURL followed by their name; ends in "/".
  std::string BaseURL;
  // The release master key's fingerprint in hexadecimal, either case.
  std::string Fingerprint;
  std::shared_ptr<HTTPClient> Client;
  // Absent: nothing is checked against a history or stored.
  std::optional<updater::History> History;
  // When set, the files are read from this directory instead.
  std::string Dir;

  // Fetches the three small files within 30 s of the caller's context,
  // calls `progress` once the manifest has arrived, and verifies them now.
  base::Result<SignedRelease> Release(const base::Context& ctx,
                                      const std::function<void()>& progress = {}) const;
  // The signature policy at `now`, then the manifest's format, version and
  // the history.
  base::Result<updater::Manifest> Verify(base::ByteView manifest, base::ByteView signature,
                                         base::ByteView key, base::WallTime now) const;
  // The platform's entry, checked against the names and limits it must keep.
  base::Result<updater::Package> Package(const updater::Manifest& manifest,
                                         std::string_view platform) const;
  // Streams the package into a new file (mode 0600) in `directory`, hashing
  // as it goes; the file stays there when the size or digest is wrong.
  base::Result<std::filesystem::path> Download(const base::Context& ctx,
                                               const updater::Package& package,
                                               const std::filesystem::path& directory) const;
};

// A feed on `base_url` with a new HTTP client (15 minutes per request,
// redirects handed back), no history and no directory.
Feed NewFeed(std::string base_url, std::string fingerprint);

}  // namespace quarn::updater
