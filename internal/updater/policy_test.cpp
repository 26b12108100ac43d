/*
 * Exercises the release policy end to end through Feed::Verify, then the signature packet reader
 * on its own. The fixture points a Feed at a shared set of test keys, and a test signs a manifest
 * with a chosen signer and passes a chosen public key and time. Refusals are compared by their
 * exact message, which tells at which step of the policy the call stopped. The time defaults to
 * the real clock; tests about validity periods pass their own. History is unset unless a test sets
 * it, so just one test carries state from one call to the next.
 */
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testkit/temp_dir.h"
#include "internal/updater/fake_release.h"
#include "internal/updater/feed.h"
#include "internal/updater/feed_internal.h"
#include "internal/updater/signature_packet.h"

namespace quarn::updater {
namespace {

using testing::ReleaseKeys;
using testing::ReleaseSigner;

// In seconds, the unit that atSeconds and the key revisions use.
constexpr std::int64_t kPolicyDay = 86400;
constexpr const char* kPolicyBase = "https://releases.example/downloads/";

base::Bytes policyBytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

base::WallTime atSeconds(std::int64_t s) { return base::WallTime(std::chrono::seconds(s)); }

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    feed_.BaseURL = kPolicyBase;
    feed_.Fingerprint = keys_.Fingerprint();
  }

  base::Result<Manifest> verify(std::string_view manifest, const base::Bytes& sig,
                                const std::string& key,
                                base::WallTime now = std::chrono::system_clock::now()) {
    return feed_.Verify(policyBytes(manifest), sig, policyBytes(key), now);
  }
  // Folds the outcome into one string, so a table can hold the expected message and an unexpected
  // success shows up as "accepted" rather than reading an error that is not there.
  std::string verifyError(std::string_view manifest, const base::Bytes& sig, const std::string& key,
                          base::WallTime now = std::chrono::system_clock::now()) {
    auto r = verify(manifest, sig, key, now);
    return r ? "accepted" : r.error().Message();
  }

  // Must stay declared above made_, whose initializer reads it: members are initialized in
  // declaration order.
  const ReleaseKeys& keys_ = ReleaseKeys::Shared();
  Feed feed_;
  std::string manifest_ =
      testing::ManifestFor(kPolicyBase, "0.70.1", {{"linux-amd64", "package bytes"}});
  // The keys were made 30 days before; the revocation follows a day later.
  std::int64_t made_ = keys_.Revision() - kPolicyDay;
};

TEST_F(PolicyTest, AcceptsTheSigningSubkeysSignature) {
  auto m = verify(manifest_, keys_.Sign(policyBytes(manifest_)), keys_.PublicKey());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Version, "0.70.1");
  // 13 is the length of "package bytes", the content given to ManifestFor in the fixture.
  EXPECT_EQ(m->Platforms.at("linux-amd64").Size, 13);
}

TEST_F(PolicyTest, RefusesKeysSignaturesAndSignersOutsideThePolicy) {
  base::Bytes good = keys_.Sign(policyBytes(manifest_));
  // The signature itself stays intact; the extra byte breaks the rule that the input is one packet
  // and nothing more.
  base::Bytes trailing = good;
  trailing.push_back(0);
  std::string changed = manifest_;
  changed.back() = ' ';
  // Begins with the armour header, so it gets past the prefix check in ReleaseKey::Load and has to
  // be refused by the import or by the count of primary keys.
  std::string armored_junk =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n";
  const std::string unreadable = "The release public key could not be read.";
  const std::string invalid_sig = "The update manifest has an invalid detached signature.";
  const std::string not_valid_subkey =
      "The update was not signed by a currently valid release signing subkey.";
  // The rows follow the order of checks in verifyRelease: key, fingerprint, packet, date,
  // verification, subkey, expiry. A row has to satisfy the checks before the one it aims at, or
  // another message would come first. The primary key's signature, for example, does verify, and
  // is refused only when SigningSubkey rejects the primary's ID. The revoked subkey's also
  // verifies, because that step uses a ring with revocations dropped.
  struct Case {
    const char* Name;
    std::string Manifest;
    base::Bytes Sig;
    std::string Key;
    std::string Want;
  } cases[] = {
      {"two keys, one of them right", manifest_, good, keys_.TwoKeys(), unreadable},
      {"no key", manifest_, good, "", unreadable},
      {"armour of no key", manifest_, good, armored_junk, unreadable},
      {"not armoured", manifest_, good, "binary key bytes", unreadable},
      {"another master", manifest_, keys_.Sign(policyBytes(manifest_), ReleaseSigner::kOtherMaster),
       keys_.OtherMasterKey(), "The release public key has a different master fingerprint."},
      {"a byte after the packet", manifest_, trailing, keys_.PublicKey(), invalid_sig},
      {"text-mode signature", manifest_, keys_.SignText(policyBytes(manifest_)), keys_.PublicKey(),
       invalid_sig},
      {"no signature", manifest_, {}, keys_.PublicKey(), invalid_sig},
      {"dated tomorrow", manifest_,
       keys_.Sign(policyBytes(manifest_), ReleaseSigner::kSubkey,
                  std::chrono::system_clock::now() + std::chrono::hours(24)),
       keys_.PublicKey(),
       "The update signature is dated in the future. Check this computer's clock."},
      {"manifest changed after signing", changed, good, keys_.PublicKey(),
       "The update manifest signature could not be verified with the release key."},
      {"signed by a key that is not in the file", manifest_,
       keys_.Sign(policyBytes(manifest_), ReleaseSigner::kOtherMaster), keys_.PublicKey(),
       "The update manifest signature could not be verified with the release key."},
      {"signed by the primary key", manifest_,
       keys_.Sign(policyBytes(manifest_), ReleaseSigner::kPrimary), keys_.PublicKey(),
       not_valid_subkey},
      {"signed by a revoked subkey", manifest_,
       keys_.Sign(policyBytes(manifest_), ReleaseSigner::kRevokedSubkey), keys_.PublicKey(),
       not_valid_subkey},
      {"signed by a subkey without expiry", manifest_,
       keys_.Sign(policyBytes(manifest_), ReleaseSigner::kNoExpirySubkey), keys_.PublicKey(),
       "The update was signed by a release subkey without an expiry date."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyError(c.Manifest, c.Sig, c.Key), c.Want) << c.Name;
  }
}

TEST_F(PolicyTest, ComparesTheFingerprintWithoutRegardToCase) {
  base::Bytes sig = keys_.Sign(policyBytes(manifest_));
  // Both spellings are tried, so the test does not depend on the case in which the keys report
  // their fingerprint.
  feed_.Fingerprint = base::text::ToLower(keys_.Fingerprint());
  EXPECT_TRUE(verify(manifest_, sig, keys_.PublicKey()));
  feed_.Fingerprint = base::text::ToUpper(keys_.Fingerprint());
  EXPECT_TRUE(verify(manifest_, sig, keys_.PublicKey()));
}

// Every validity question is put at the given time, not at the machine's.
TEST_F(PolicyTest, JudgesRevocationAndExpiryAtNow) {
  // Half a day after the keys were made and half a day before the revocation. The signature is
  // dated an hour earlier still, at made_ + 39600 seconds, because one dated after the given time
  // would be refused as being in the future.
  base::WallTime before_revocation = atSeconds(made_ + kPolicyDay / 2);
  base::Bytes by_revoked = keys_.Sign(policyBytes(manifest_), ReleaseSigner::kRevokedSubkey,
                                      before_revocation - std::chrono::hours(1));
  EXPECT_TRUE(verify(manifest_, by_revoked, keys_.PublicKey(), before_revocation));
  // The same signature now fails although it was made before the revocation: the subkey is judged
  // at the time of checking, not at the time of signing.
  EXPECT_EQ(verifyError(manifest_, by_revoked, keys_.PublicKey()),
            "The update was not signed by a currently valid release signing subkey.");

  // The signing subkey lives ten years.
  base::Bytes old =
      keys_.Sign(policyBytes(manifest_), ReleaseSigner::kSubkey, atSeconds(made_ + kPolicyDay));
  // 11 * 365 is 4015 days, past the ten-year lifetime even with leap days counted.
  EXPECT_EQ(
      verifyError(manifest_, old, keys_.PublicKey(), atSeconds(made_ + 11 * 365 * kPolicyDay)),
      "The update was not signed by a currently valid release signing subkey.");
  // Before the keys existed, the master has no certification in force.
  EXPECT_EQ(verifyError(manifest_, old, keys_.PublicKey(), atSeconds(made_ - kPolicyDay)),
            "The release public key has no valid master certification.");
}

TEST_F(PolicyTest, ChecksTheManifestAfterTheSignature) {
  // Signs whatever text it is given, so the signature checks pass and an error can only come from
  // reading the manifest.
  auto signed_error = [&](std::string_view manifest) {
    return verifyError(manifest, keys_.Sign(policyBytes(manifest)), keys_.PublicKey());
  };
  EXPECT_EQ(signed_error("not a manifest"), "The signed update manifest is invalid.");
  EXPECT_EQ(signed_error(R"({"schema":1,"version":"0.70.1","platforms":[]})"),
            "The signed update manifest is invalid.");
  EXPECT_EQ(signed_error(R"({"schema":2,"version":"0.70.1"})"),
            "This updater cannot read the signed manifest format.");
  // A missing schema gives the same answer as an unknown one, not the "invalid" message.
  EXPECT_EQ(signed_error(R"({"version":"0.70.1"})"),
            "This updater cannot read the signed manifest format.");
  // Keys in any case, unknown keys ignored.
  EXPECT_EQ(signed_error(R"({"SCHEMA":1,"Version":"0.70.2","notes":"x"})"), "accepted");

  std::string short_version = R"({"schema":1,"version":"1.2"})";
  auto r = verify(short_version, keys_.Sign(policyBytes(short_version)), keys_.PublicKey());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(The signed update manifest has an invalid version "1.2".)");
  // Asserted, not just expected, because the next line indexes the first cause.
  ASSERT_EQ(r.error().Causes().size(), 1u);
  EXPECT_EQ(r.error().Causes()[0].Message(), R"(invalid version "1.2")");
}

// The steps share one history file and depend on their order. The key accepted first is refused at
// the end, since by then the file holds the newer revision.
TEST_F(PolicyTest, StoresANewerCertificateEvenWhenTheSignatureThenFails) {
  testkit::TempDir dir;
  feed_.History = History{(dir / "history.json").string(), ""};
  ASSERT_TRUE(verify(manifest_, keys_.Sign(policyBytes(manifest_)), keys_.PublicKey()));
  auto first = internal::readHistory(dir / "history.json");
  ASSERT_TRUE(first);
  // The revision is the newest creation time among the self-signatures in force. Here that is the
  // revocation's, made_ plus one day.
  EXPECT_EQ(first->Certificate.Revision, keys_.Revision());
  EXPECT_EQ(first->Certificate.Revoked, std::vector<std::string>{keys_.RevokedSubkeyFingerprint()});

  // The primary key's signature is refused late, after the certificate has been compared with the
  // history, so the newer revision is kept although the call fails.
  base::Bytes primary = keys_.Sign(policyBytes(manifest_), ReleaseSigner::kPrimary);
  EXPECT_FALSE(verify(manifest_, primary, keys_.NewerPublicKey()));
  auto second = internal::readHistory(dir / "history.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Certificate.Revision, keys_.NewerRevision());
  EXPECT_EQ(second->Manifest, "0.70.1");

  // A later revision made without the revocation does not undo it.
  EXPECT_EQ(verifyError(manifest_, keys_.Sign(policyBytes(manifest_)), keys_.WithoutRevocation()),
            "The release certificate omits a previously seen revocation.");
  // Nor does the first certificate come back once a newer one was seen.
  EXPECT_EQ(verifyError(manifest_, keys_.Sign(policyBytes(manifest_)), keys_.PublicKey()),
            "The release certificate is older than one already seen.");
}

TEST(SignaturePacketTest, ReadsExactlyOneSignaturePacket) {
  // A version 4 body: type 0, EdDSA, SHA-256, a hashed creation time, an
  // unhashed issuer, the hash prefix and no key material.
  base::Bytes body = {4,  0, 22, 8, 0, 6, 5, 2, 0x65, 0x53, 0xF1, 0x00, 0,
                      10, 9, 16, 1, 2, 3, 4, 5, 6,    7,    8,    0xAB, 0xCD};
  // Captures body by reference: assigning a new body later changes what this builds, while n has
  // to be recomputed by hand.
  auto packet = [&](std::initializer_list<std::uint8_t> header) {
    base::Bytes p(header);
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  // 26 here, small enough for the one-byte length form.
  std::uint8_t n = static_cast<std::uint8_t>(body.size());
  // 0xC2 is the packet header bit 0x80, the new-format bit 0x40 and tag 2, a signature.
  auto read = internal::readSignaturePacket(packet({0xC2, n}));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->Version, 4);
  EXPECT_EQ(read->Type, 0);
  EXPECT_EQ(read->Created, 0x6553F100);
  EXPECT_EQ(read->Issuer, 0x0102030405060708u);

  // In the old format the low two bits of the header choose the length form, so 0x88 to 0x8B are
  // all tag 2 with one, two, four or no length bytes. A length of 25 leaves a byte over and 27
  // runs past the end; both are refused.
  struct Case {
    const char* Name;
    base::Bytes Data;
    bool Valid;
  } cases[] = {
      {"old format, one-byte length", packet({0x88, n}), true},
      {"old format, two-byte length", packet({0x89, 0, n}), true},
      {"old format, four-byte length", packet({0x8A, 0, 0, 0, n}), true},
      {"old format, to the end", packet({0x8B}), true},
      {"new format, five-byte length", packet({0xC2, 0xFF, 0, 0, 0, n}), true},
      {"partial body length", packet({0xC2, 0xE1}), false},
      {"length one short", packet({0xC2, static_cast<std::uint8_t>(n - 1)}), false},
      {"length one long", packet({0xC2, static_cast<std::uint8_t>(n + 1)}), false},
      {"not a signature packet (literal data)", packet({0xCB, n}), false},
      {"no packet header bit", packet({0x42, n}), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::readSignaturePacket(c.Data).has_value(), c.Valid) << c.Name;
  }

  // Without a hashed creation time the packet is not read; without an
  // issuer it is, and the policy refuses it.
  body = {4, 0, 22, 8, 0, 0, 0, 10, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB, 0xCD};
  // Now 20. With the old 26 the packet would be refused for its length, and the missing creation
  // time would go untested.
  n = static_cast<std::uint8_t>(body.size());
  EXPECT_FALSE(internal::readSignaturePacket(packet({0xC2, n})));
  body = {4, 1, 22, 8, 0, 6, 5, 2, 0, 0, 0, 1, 0, 0, 0xAB, 0xCD};
  n = static_cast<std::uint8_t>(body.size());
  read = internal::readSignaturePacket(packet({0xC2, n}));
  ASSERT_TRUE(read);
  // The reader reports type 1 without refusing it; accepting only type 0 is left to verifyRelease.
  EXPECT_EQ(read->Type, 1);
  EXPECT_FALSE(read->Issuer);
}

}  // namespace
}  // namespace quarn::updater
