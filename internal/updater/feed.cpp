/*
 * Gets a release from its feed and decides whether to accept it. Small files and packages alike
 * arrive as a stream, either from an HTTPS GET or from a local directory. The usual order is
 * Release, then Package on the manifest it returned, then Download on the entry that Package
 * returned, since each step relies on the checks of the one before. The signature is checked over
 * the raw manifest bytes before they are decoded, and the signed size and digest in the manifest
 * then vouch for the package.
 */
#include "internal/updater/feed.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/updater/feed_internal.h"

namespace quarn::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTimedOut = "The connection to the update server timed out.";
constexpr std::string_view kUnreachable =
    "Could not reach the update server. Check the internet connection.";
constexpr std::string_view kInvalidManifest = "The signed update manifest is invalid.";
constexpr std::string_view kUnknownSchema = "This updater cannot read the signed manifest format.";
constexpr std::string_view kNoPlatform = "There is no signed update for this platform.";
constexpr std::string_view kInvalidEntry = "The signed manifest has an invalid download entry.";
constexpr std::string_view kFailedCheck =
    "The downloaded file failed its signed size or SHA-256 check.";
// One budget for the three small files together, not one for each. Download runs on the caller's
// context alone.
constexpr auto kReleaseDeadline = std::chrono::seconds(30);

// The wire form of an entry, kept apart from the public Package so that the JSON field table stays
// out of the header.
struct PackageJSON {
  std::string File;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("file", &PackageJSON::File), base::json::Field("url", &PackageJSON::URL),
      base::json::Field("sha256", &PackageJSON::SHA256),
      base::json::Field("size", &PackageJSON::Size));
};

// A missing "schema" key leaves 0 here, which Verify then refuses because it accepts 1 alone.
struct ManifestJSON {
  std::int64_t Schema = 0;
  std::string Version;
  std::map<std::string, PackageJSON> Platforms;
  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("schema", &ManifestJSON::Schema),
                      base::json::Field("version", &ManifestJSON::Version),
                      base::json::Field("platforms", &ManifestJSON::Platforms));
};

// A file of the local release directory.
class LocalFile final : public ResponseBody {
 public:
  // Takes ownership of `fd`. The destructor closes it, so copying is deleted to keep the
  // descriptor from being closed twice.
  explicit LocalFile(int fd) : fd_(fd) {}
  ~LocalFile() override { ::close(fd_); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Follows the same contract as an HTTP body: the end of the file is the error ErrEOF, not a
  // count of zero.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read", "", errno));
      // read() also returns 0 for an empty buffer, which says nothing about the end of the file.
      if (n == 0 && !buf.empty()) return base::Fail(base::ErrEOF);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

// The last path element of an address, for the texts that name a file.
std::string_view lastElement(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// One GET; a failure of the client is one of two fixed texts without cause.
base::Result<std::unique_ptr<ResponseBody>> get(const Feed& feed, const base::Context& ctx,
                                                const std::string& url) {
  if (!feed.Client) return base::Fail(std::string(kUnreachable));
  auto response = feed.Client->Get(ctx, url);
  if (!response) {
    // The two kinds of timeout share one text; every other client failure falls through to
    // kUnreachable.
    if (base::Is(response.error(), base::ErrTimeout) ||
        base::Is(response.error(), base::ErrDeadlineExceeded)) {
      return base::Fail(std::string(kTimedOut));
    }
    return base::Fail(std::string(kUnreachable));
  }
  // A redirect ends here as well, since the client hands it back instead of following it.
  if (response->Status != 200) {
    return base::Fail(base::Errorf("The update server returned HTTP {} for {}.", response->Status,
                                   lastElement(url)));
  }
  return std::move(response->Body);
}

// Reads a small file to the end through a limit of one byte more than it
// may hold.
base::Result<base::Bytes> metadata(const Feed& feed, const base::Context& ctx,
                                   std::string_view name) {
  QUARN_ASSIGN_OR_RETURN(auto body, internal::open(feed, ctx, name));
  base::Bytes out;
  std::array<std::uint8_t, 16384> buf{};
  // The extra byte tells a full file from an oversized one. With 262144 bytes, 16 full reads fill
  // `out` and a 17th asks for one byte: ErrEOF there accepts the file, while a byte makes 262145
  // and ends the loop.
  while (out.size() <= kMaxMetadata) {
    std::size_t want = std::min(buf.size(), kMaxMetadata + 1 - out.size());
    auto n = body->Read(std::span(buf.data(), want));
    if (!n) {
      // ErrEOF is the one way to succeed; any other read error discards what has arrived so far.
      if (base::Is(n.error(), base::ErrEOF)) return out;
      return base::Fail(base::Errorf("The download of {} was interrupted.", name));
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return base::Fail(base::Errorf("The download of {} is too large.", name));
}

// Two digits make a byte, so 32 bytes need exactly 64 digits. Either letter case passes, which is
// why Download compares without regard to case.
bool decodesAs32Bytes(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// The one file name a platform's package may have for this version. An unknown platform gives an
// empty string, which Package treats as a refusal.
std::string requiredFile(std::string_view platform, std::string_view version) {
  if (platform == kLinuxPlatform)
    return fmt::format("quarn-remote-v{}-linux-amd64.tar.gz", version);
  if (platform == kWindowsPlatform)
    return fmt::format("quarn-remote-windows-setup-{}.zip", version);
  return {};
}

// The digest of everything written, computed in the same pass.
class Sha256Writer {
 public:
  Sha256Writer() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256Writer() { EVP_MD_CTX_free(md_); }
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;
  void Update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(md_, data.data(), data.size());
  }
  // Finishes the context, so call it once and after the last Update.
  std::string HexDigest() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, digest.data(), &n);
    return base::text::LowerHex(std::span(digest.data(), n));
  }

 private:
  EVP_MD_CTX* md_;
};

// write() may take fewer bytes than offered, so the loop goes on with the rest: if 40000 of 65536
// bytes are taken, the next call offers 25536.
base::Status writeAllTo(int fd, std::span<const std::uint8_t> data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("write", path.string(), errno));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

}  // namespace

namespace internal {

// Checks the form only. Verify judges the schema and version, and Package judges the entries.
base::Result<Manifest> decodeManifest(std::string_view text) {
  QUARN_ASSIGN_OR_RETURN(auto j, base::json::Decode<ManifestJSON>(text));
  Manifest m;
  m.Schema = j.Schema;
  m.Version = std::move(j.Version);
  for (auto& [name, p] : j.Platforms) {
    m.Platforms[name] = Package{std::move(p.File), std::move(p.URL), std::move(p.SHA256), p.Size};
  }
  return m;
}

base::Result<std::unique_ptr<ResponseBody>> open(const Feed& feed, const base::Context& ctx,
                                                 std::string_view name) {
  if (feed.Dir.empty()) return get(feed, ctx, feed.BaseURL + std::string(name));
  // Applies to the directory alone: a name must be a single path element, so that it cannot lead
  // out of `Dir` or name the directory itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Fail(
        base::Errorf("The release file name {} is invalid.", base::text::Quote(name)));
  }
  fs::path path = fs::path(feed.Dir) / std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Any failure to open gets this text, whatever errno says.
  if (fd < 0) return base::Fail(base::Errorf("The release file {} is missing.", name));
  return std::unique_ptr<ResponseBody>(std::make_unique<LocalFile>(fd));
}

}  // namespace internal

Feed NewFeed(std::string base_url, std::string fingerprint) {
  Feed feed;
  feed.BaseURL = std::move(base_url);
  feed.Fingerprint = std::move(fingerprint);
  feed.Client = NewHTTPClient();
  return feed;
}

// Fetches in a fixed order, and the first failure ends it, so the later files are not requested.
// The result is returned only once Verify has accepted all three.
base::Result<SignedRelease> Feed::Release(const base::Context& ctx,
                                          const std::function<void()>& progress) const {
  auto [fetch_ctx, cancel] = base::WithTimeout(ctx, kReleaseDeadline);
  // The macros below return early on failure; the destructor cancels the context on those paths
  // too.
  struct CancelAtEnd {
    base::CancelFunc Cancel;
    ~CancelAtEnd() { Cancel(); }
  } release_deadline{cancel};
  SignedRelease out;
  QUARN_ASSIGN_OR_RETURN(out.ManifestData, metadata(*this, fetch_ctx, kManifestFile));
  // Nothing has been verified at this point, so `progress` tells of an arrival and not of an
  // accepted release.
  if (progress) progress();
  QUARN_ASSIGN_OR_RETURN(out.Signature, metadata(*this, fetch_ctx, kSignatureFile));
  QUARN_ASSIGN_OR_RETURN(out.PublicKey, metadata(*this, fetch_ctx, kPublicKeyFile));
  QUARN_ASSIGN_OR_RETURN(out.Manifest, Verify(out.ManifestData, out.Signature, out.PublicKey,
                                              std::chrono::system_clock::now()));
  return out;
}

base::Result<Manifest> Feed::Verify(base::ByteView manifest, base::ByteView signature,
                                    base::ByteView key, base::WallTime now) const {
  QUARN_ASSIGN_OR_RETURN(auto observed,
                         internal::verifyRelease(*this, manifest, signature, key, now));
  // Decoding comes after the signature check, so the JSON parser sees only bytes that the release
  // key has signed.
  auto decoded = internal::decodeManifest(base::AsText(manifest));
  if (!decoded) return base::Fail(std::string(kInvalidManifest));
  if (decoded->Schema != 1) return base::Fail(std::string(kUnknownSchema));
  auto version = ParseVersion(decoded->Version);
  // The parser's message becomes part of the sentence, and its error is kept as the cause.
  if (!version) {
    return base::Fail(base::WrapAs(
        fmt::format("The signed update manifest has an {}.", version.error().Message()),
        version.error()));
  }
  // The member History hides the type of that name inside Feed, hence the qualified name. A null
  // pointer stands for a feed without history.
  const updater::History* history = History ? &*History : nullptr;
  // Runs last, so that a manifest with a bad format, schema or version does not reach this step.
  QUARN_RETURN_IF_ERROR(
      internal::manifest(history, observed.Revision, observed.Revoked, decoded->Version, manifest));
  return std::move(*decoded);
}

base::Result<Package> Feed::Package(const Manifest& manifest, std::string_view platform) const {
  auto it = manifest.Platforms.find(std::string(platform));
  if (it == manifest.Platforms.end()) return base::Fail(std::string(kNoPlatform));
  const updater::Package& entry = it->second;
  std::string required = requiredFile(platform, manifest.Version);
  // The name is rebuilt from the manifest's own version, so an entry left over from another
  // release fails. The URL must be exactly BaseURL plus that name, which rules out other hosts and
  // paths. Sizes from 1 to 536870912 pass.
  if (required.empty() || entry.File != required || entry.URL != BaseURL + entry.File ||
      !decodesAs32Bytes(entry.SHA256) || entry.Size < 1 || entry.Size > kMaxPackage) {
    return base::Fail(std::string(kInvalidEntry));
  }
  return entry;
}

// Expects an entry returned by Package, because File is used as it stands both to fetch the
// package and to name the new file.
base::Result<fs::path> Feed::Download(const base::Context& ctx, const updater::Package& package,
                                      const fs::path& directory) const {
  QUARN_ASSIGN_OR_RETURN(auto body, internal::open(*this, ctx, package.File));
  fs::path path = directory / package.File;
  // The body is opened before this, so a refused request leaves no empty file behind. O_EXCL makes
  // an existing file an error and leaves its content alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));

  Sha256Writer digest;
  std::vector<base::Error> failures;
  std::int64_t copied = 0;
  // Reading one byte past the signed size exposes a longer body without storing all of it: for
  // Size 10 at most 11 bytes are copied, and 11 is not 10. A negative size gets a limit of 1 and
  // can never equal the count.
  std::int64_t limit = package.Size < 0 ? 1 : package.Size + 1;
  std::vector<std::uint8_t> buf(1 << 16);
  while (copied < limit) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - copied));
    auto n = body->Read(std::span(buf.data(), want));
    if (!n) {
      // From here on failures are collected and the loop is left by `break`, so that the
      // descriptor is closed in one place below.
      if (!base::Is(n.error(), base::ErrEOF)) failures.push_back(n.error());
      break;
    }
    auto chunk = std::span<const std::uint8_t>(buf.data(), *n);
    if (auto st = writeAllTo(fd, chunk, path); !st) {
      failures.push_back(st.error());
      break;
    }
    digest.Update(chunk);
    copied += static_cast<std::int64_t>(*n);
  }
  // close() can report a write error that was delayed until then, so it counts as a failed save
  // even when every write succeeded.
  if (::close(fd) != 0) failures.push_back(base::ErrnoError("close", path.string(), errno));
  if (!failures.empty()) {
    base::Error joined = base::Join(std::move(failures));
    return base::Fail(base::WrapAs(
        fmt::format("The update download could not be saved: {}", joined.Message()), joined));
  }
  // HexDigest is lower case while the manifest may use either, hence EqualFold. The file is not
  // removed on a mismatch; that is left to the caller.
  if (copied != package.Size || !base::text::EqualFold(digest.HexDigest(), package.SHA256)) {
    return base::Fail(std::string(kFailedCheck));
  }
  return path;
}

}  // namespace quarn::updater
