/*
 * Runs the feed against a fake HTTPS server and, at the end, against a local release directory.
 * The fixture joins three parts: release keys that sign the material, a server that hands it out
 * and logs requests, and a feed that trusts both. Tests publish a release, replace single answers
 * to break it, and compare the exact error text, as that is what the user reads. The request log
 * shows where a fetch stopped. Package is also tested on manifests built by hand, without any
 * fetch.
 */
#include "internal/updater/feed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/x509.h"
#include "internal/testkit/temp_dir.h"
#include "internal/updater/fake_feed.h"
#include "internal/updater/feed_internal.h"

namespace quarn::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeFeed;
using testing::FakeFeedAnswer;
using testing::ReleaseKeys;

constexpr const char* kUnreachableText =
    "Could not reach the update server. Check the internet connection.";

// A feed on the fake server, trusting the fake's CA in this client only.
class FeedTest : public ::testing::Test {
 protected:
  // NewFeed comes with a client that knows only the system's trust store, so it is replaced by one
  // that also accepts the fake server's CA.
  FeedTest() {
    feed_ = NewFeed(server_.BaseURL(), keys_.Fingerprint());
    feed_.Client = NewHTTPClient({.ExtraRootCAs = server_.CAPEM()});
  }

  // Serves a complete, correctly signed release with a single Linux package. Calling it again puts
  // back the answers a test has replaced.
  void publish(const std::string& version, const std::string& package) {
    server_.ServeRelease(
        testing::MakeRelease(keys_, server_.BaseURL(), version, {{"linux-amd64", package}}));
  }
  // Gives "accepted" on success, so that one string comparison covers both outcomes and a wrong
  // acceptance shows up in the failure output.
  std::string releaseError(const base::Context& ctx = base::Context::Background()) {
    auto r = feed_.Release(ctx);
    return r ? "accepted" : r.error().Message();
  }
  // The requested paths in order of arrival, used to prove which files were not asked for.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.Target);
    return out;
  }

  // Declared before the members that the constructor body combines. It is a reference to the keys
  // shared by the whole process, so each test avoids generating its own.
  const ReleaseKeys& keys_ = ReleaseKeys::Shared();
  FakeFeed server_;
  Feed feed_;
};

TEST_F(FeedTest, FetchesAndVerifiesTheReleaseWithProgressAfterTheManifest) {
  publish("0.71.0", "the linux package");
  int progress = 0;
  std::size_t requests_at_progress = 0;
  // The callback notes how many requests the server has seen. A count of 1 proves that it runs
  // after the manifest and before the signature is requested.
  auto r = feed_.Release(base::Context::Background(), [&] {
    ++progress;
    requests_at_progress = server_.Requests().size();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Manifest.Version, "0.71.0");
  EXPECT_EQ(base::AsText(r->PublicKey), keys_.PublicKey());
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(requests_at_progress, 1u);
  // The order matters as well as the set: manifest, signature, key.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{"/downloads/manifest.json", "/downloads/manifest.json.sig",
                                      "/downloads/quarn-release.asc"}));
  for (const auto& req : server_.Requests()) {
    EXPECT_EQ(req.Method, "GET");
    EXPECT_EQ(req.ServerName, "localhost");
    EXPECT_FALSE(req.HasHeader("User-Agent")) << req.Target;
  }

  // The second half carries the verified manifest through Package and Download, as a real caller
  // would.
  auto entry = feed_.Package(r->Manifest, "linux-amd64");
  ASSERT_TRUE(entry) << entry.error().Message();
  testkit::TempDir dir;
  auto path = feed_.Download(base::Context::Background(), *entry, dir.Path());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir / "quarn-remote-v0.71.0-linux-amd64.tar.gz");
  EXPECT_EQ(*base::files::ReadFile(*path), "the linux package");
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(*base::files::Mode(*path), 0600u);
}

TEST_F(FeedTest, ReadsTheSmallFilesUpToTheirLimit) {
  // Valid JSON padded with spaces to the limit, signed as it is.
  std::string manifest = testing::ManifestFor(server_.BaseURL(), "0.71.0", {{"linux-amd64", "x"}});
  // Whitespace after the JSON value is still valid JSON. The padding comes before Sign, so the
  // signature covers all 262144 bytes.
  manifest.resize(kMaxMetadata, ' ');
  base::Bytes sig = keys_.Sign(base::AsBytes(manifest));
  server_.Serve("manifest.json", manifest);
  server_.Serve("manifest.json.sig", std::string(sig.begin(), sig.end()));
  server_.Serve("quarn-release.asc", keys_.PublicKey());
  EXPECT_EQ(releaseError(), "accepted");

  // One byte over the limit. The old signature no longer matches this text, but the size error
  // comes first because the manifest is read before anything is verified.
  server_.Serve("manifest.json", manifest + " ");
  EXPECT_EQ(releaseError(), "The download of manifest.json is too large.");

  FakeFeedAnswer cut;
  cut.Body = manifest.substr(0, 1000);
  // The connection ends after 500 of the 1000 bytes. This must be told apart from a normal end, or
  // half a manifest would be passed on as a whole one.
  cut.CloseAfter = 500;
  server_.Answer("manifest.json", cut);
  EXPECT_EQ(releaseError(), "The download of manifest.json was interrupted.");
}

TEST_F(FeedTest, TakesAnAnswerOtherThan200AsTheFirstFailure) {
  publish("0.71.0", "p");
  FakeFeedAnswer moved;
  moved.Status = 302;
  // The target is never served. The request list below shows that the feed did not even try to
  // follow it.
  moved.Headers = {{"Location", server_.BaseURL() + "elsewhere.json"}};
  server_.Answer("manifest.json", moved);
  EXPECT_EQ(releaseError(), "The update server returned HTTP 302 for manifest.json.");
  EXPECT_EQ(targets(), std::vector<std::string>{"/downloads/manifest.json"});

  // Restores the manifest, so that the next failure can only come from the signature file.
  publish("0.71.0", "p");
  server_.Answer("manifest.json.sig", FakeFeedAnswer{404, "gone", {}, false});
  EXPECT_EQ(releaseError(), "The update server returned HTTP 404 for manifest.json.sig.");
  // The key is never asked for after the signature failed.
  EXPECT_EQ(targets().back(), "/downloads/manifest.json.sig");
}

TEST_F(FeedTest, MapsClientFailuresToTwoTexts) {
  publish("0.71.0", "p");
  FakeFeedAnswer stall;
  stall.Stall = true;
  server_.Answer("manifest.json", stall);
  // The caller's 300 ms run out well before the feed's own 30 s, which also shows that the feed's
  // deadline is derived from the caller's context.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  EXPECT_EQ(releaseError(ctx), "The connection to the update server timed out.");
  cancel();

  // Nothing listens on this port, so the connection fails at once instead of timing out.
  feed_.BaseURL = "https://localhost:" + std::to_string(FakeFeed::ClosedPort()) + "/downloads/";
  EXPECT_EQ(releaseError(), kUnreachableText);

  // The system's trust store does not hold the test CA.
  feed_ = NewFeed(server_.BaseURL(), keys_.Fingerprint());
  EXPECT_EQ(releaseError(), kUnreachableText);
}

// The release behind each server is complete and properly signed, so the refusal can only come
// from the TLS handshake. The user gets the same text as for a server that cannot be reached.
TEST(FeedServerCertificateTest, ChecksTheChainAndTheHostName) {
  struct Case {
    const char* Name;
    testing::FakeFeedOptions Options;
  } cases[] = {
      {"certificate for another name", {{"updates.example"}, {}, false}},
      {"issued by a CA the client does not trust", {{"localhost"}, {"127.0.0.1"}, true}},
  };
  for (const auto& c : cases) {
    FakeFeed server(c.Options);
    server.ServeRelease(testing::MakeRelease(ReleaseKeys::Shared(), server.BaseURL(), "0.71.0",
                                             {{"linux-amd64", "p"}}));
    Feed feed = NewFeed(server.BaseURL(), ReleaseKeys::Shared().Fingerprint());
    // The client trusts the CA that the server reports, so in the first case the host name alone
    // is at fault.
    feed.Client = NewHTTPClient({.ExtraRootCAs = server.CAPEM()});
    auto r = feed.Release(base::Context::Background());
    ASSERT_FALSE(r) << c.Name;
    EXPECT_EQ(r.error().Message(), kUnreachableText) << c.Name;
  }
}

TEST_F(FeedTest, KeepsOnlyValidPackageEntries) {
  const std::string digest(64, 'a');
  // Files the entry under the platform that is asked for, so that Package finds it and goes on to
  // the checks of its fields.
  auto manifest = [&](std::string platform, Package p) {
    Manifest m;
    m.Schema = 1;
    m.Version = "0.70.1";
    m.Platforms[platform] = p;
    return m;
  };
  const std::string base = server_.BaseURL();
  const std::string win = "quarn-remote-windows-setup-0.70.1.zip";
  const std::string lin = "quarn-remote-v0.70.1-linux-amd64.tar.gz";
  const std::string invalid = "The signed manifest has an invalid download entry.";
  // An empty Want means accepted. Each refused entry breaks one rule and keeps the rest valid:
  // where the file name is wrong, the URL still matches that name, so the name check alone can
  // refuse it. Sizes 1 and 536870912 pass, while 0 and 536870913, one step outside, do not.
  struct Case {
    const char* Name;
    std::string Platform;
    Package Entry;
    std::string Want;
  } cases[] = {
      {"windows", "windows-amd64", {win, base + win, digest, 1}, ""},
      {"linux", "linux-amd64", {lin, base + lin, digest, kMaxPackage}, ""},
      {"upper-case digest", "windows-amd64", {win, base + win, std::string(64, 'A'), 1}, ""},
      {"named after another version",
       "windows-amd64",
       {"quarn-remote-windows-setup-0.70.0.zip", base + "quarn-remote-windows-setup-0.70.0.zip",
        digest, 1},
       invalid},
      {"another platform's name", "windows-amd64", {lin, base + lin, digest, 1}, invalid},
      {"URL on another host",
       "windows-amd64",
       {win, "https://elsewhere.example/downloads/" + win, digest, 1},
       invalid},
      {"digest of 62 digits", "windows-amd64", {win, base + win, std::string(62, 'a'), 1}, invalid},
      {"digest that is no hex",
       "windows-amd64",
       {win, base + win, std::string(64, 'g'), 1},
       invalid},
      {"size 0", "windows-amd64", {win, base + win, digest, 0}, invalid},
      {"size 536870913", "windows-amd64", {win, base + win, digest, kMaxPackage + 1}, invalid},
      {"unknown platform", "darwin-arm64", {win, base + win, digest, 1}, invalid},
  };
  for (const auto& c : cases) {
    auto r = feed_.Package(manifest(c.Platform, c.Entry), c.Platform);
    EXPECT_EQ(r ? "" : r.error().Message(), c.Want) << c.Name;
  }
  // A platform without an entry gets its own text, distinct from that of an entry which is present
  // but invalid.
  EXPECT_EQ(feed_.Package(manifest("linux-amd64", {lin, base + lin, digest, 1}), "windows-amd64")
                .error()
                .Message(),
            "There is no signed update for this platform.");
}

TEST_F(FeedTest, DownloadChecksSizeAndDigestAndNeverReplacesAFile) {
  const std::string body = "0123456789";
  const std::string name = "quarn-remote-v0.70.1-linux-amd64.tar.gz";
  // The digest is put in upper case on purpose: Download computes lower case, so the exact case
  // below passes only if the comparison ignores case.
  Package entry{name, server_.BaseURL() + name,
                base::text::ToUpper(base::x509::Sha256Hex(base::AsBytes(body))),
                static_cast<std::int64_t>(body.size())};
  const std::string failed = "The downloaded file failed its signed size or SHA-256 check.";
  // The signed size is 10. Bodies of 11 and 9 bytes fail on the count, and "0123456780" has the
  // right length, so only its digest can give it away.
  struct Case {
    const char* Name;
    std::string Served;
    std::string Want;
  } cases[] = {
      {"exact (upper-case digest)", body, ""},
      {"one byte longer", body + "!", failed},
      {"one byte shorter", body.substr(1), failed},
      {"another digest", "0123456780", failed},
  };
  for (const auto& c : cases) {
    server_.Serve(name, c.Served);
    // Each case needs an empty directory, because the file left by the case before would make the
    // next download fail on opening.
    testkit::TempDir dir;
    auto r = feed_.Download(base::Context::Background(), entry, dir.Path());
    EXPECT_EQ(r ? "" : r.error().Message(), c.Want) << c.Name;
    // A failed file stays where it was written, for the caller to remove.
    EXPECT_TRUE(fs::exists(dir / name)) << c.Name;
  }

  // A body cut short is a failed save, with the read's failure as its cause.
  FakeFeedAnswer cut;
  cut.Body = body;
  // Four of the ten bytes arrive. The result is a failed save and not a failed size check, because
  // read errors are reported before the size is compared.
  cut.CloseAfter = 4;
  server_.Answer(name, cut);
  {
    testkit::TempDir dir;
    auto r = feed_.Download(base::Context::Background(), entry, dir.Path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("The update download could not be saved: Get "))
        << r.error().Message();
    // Only the read failed; writing and closing the partial file added no causes of their own.
    EXPECT_EQ(r.error().Causes().size(), 1u);
  }

  server_.Serve(name, body);
  testkit::TempDir dir;
  ASSERT_TRUE(base::files::WriteAtomic(dir / name, "already here"));
  auto r = feed_.Download(base::Context::Background(), entry, dir.Path());
  ASSERT_FALSE(r);
  // The error from opening is passed on as it is, without the "could not be saved" sentence, since
  // nothing has been read or written yet.
  EXPECT_EQ(r.error().Message(), "open " + (dir / name).string() + ": file exists");
  EXPECT_EQ(*base::files::ReadFile(dir / name), "already here");
}

TEST(FeedDirTest, ReadsALocalReleaseDirectory) {
  const ReleaseKeys& keys = ReleaseKeys::Shared();
  testkit::TempDir dir;
  // No request goes to this address, yet it has to match: Package compares each entry's URL with
  // BaseURL even when the files come from a directory.
  const std::string base = "https://releases.example/downloads/";
  ASSERT_TRUE(testing::WriteRelease(
      testing::MakeRelease(keys, base, "0.71.0", {{"linux-amd64", "local package"}}),
      dir / "release"));
  Feed feed = NewFeed(base, keys.Fingerprint());
  feed.Dir = (dir / "release").string();
  auto r = feed.Release(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  auto entry = feed.Package(r->Manifest, "linux-amd64");
  ASSERT_TRUE(entry);
  // Saves into the parent of "release", so the new file does not collide with the source file of
  // the same name.
  auto path = feed.Download(base::Context::Background(), *entry, dir.Path());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*base::files::ReadFile(*path), "local package");

  // One name for each rule: a slash, the directory itself, its parent, and no name at all.
  for (const char* name : {"../manifest.json", ".", "..", ""}) {
    auto opened = internal::open(feed, base::Context::Background(), name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error().Message(),
              std::string("The release file name ") + base::text::Quote(name) + " is invalid.");
  }
  // The manifest is the first file read, so its absence is reported although the other files are
  // still there.
  fs::remove(dir / "release" / "manifest.json");
  EXPECT_EQ(feed.Release(base::Context::Background()).error().Message(),
            "The release file manifest.json is missing.");
}

}  // namespace
}  // namespace quarn::updater
