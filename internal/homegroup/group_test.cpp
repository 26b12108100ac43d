/*
 * Checks that group files are accepted or refused as a whole, and that certificates issued from an
 * accepted group have the right fields and pass the membership verifier. The read tests write text
 * into a temporary directory and go through Read, while the issue tests hand text straight to
 * ParseGroup and then call Issue with a local key pair. The fixture's root starts an hour before
 * the present and has twenty years left, so now_ falls inside its validity and tests shift the
 * time or the certificate to leave it.
 */
#include "internal/homegroup/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "internal/base/x509.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::homegroup {
namespace {

using namespace homegroup::testing;
using namespace std::chrono_literals;
using base::WallTime;
namespace x509 = base::x509;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps \r\n and the byte count exactly as given, which the cases at the size limit
  // count on. The temporary stream closes at the end of the statement, so the file is complete
  // before Read opens it.
  std::ofstream(path, std::ios::binary) << text;
}

class GroupTest : public ::testing::Test {
 protected:
  testkit::Cert root_ = testkit::MakeCert(RootSpec());
  testkit::TempDir dir_;
  WallTime now_ = std::chrono::system_clock::now();

  // Reuses one file name: each call truncates the previous text, so a single test can run many
  // contents in turn.
  base::Result<std::shared_ptr<const Group>> readText(const std::string& text) {
    writeFile(dir_ / "quarn-remote-home.cfg", text);
    return Read(dir_ / "quarn-remote-home.cfg", now_);
  }
};

TEST_F(GroupTest, ReadAcceptsMarkCommentsAndBlankLines) {
  // Mixes what the parser has to skip: a UTF-8 byte order mark, both comment signs, blank lines,
  // \r\n and \n endings, and blanks before the key and around the value.
  std::string text =
      "\xEF\xBB\xBF; exported by the agent\r\n# comment\r\n\r\n"
      "[quarn-remote]\r\n  home_group =  " +
      GroupValue(root_, root_.Key.get()) + "  \r\n\n";
  auto group = readText(text);
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ((*group)->RootDER(), root_.DER);
  EXPECT_EQ(X509_cmp((*group)->Root(), root_.X509.get()), 0);
}

TEST_F(GroupTest, ReadRefusesEveryContentProblemWithOneText) {
  // Has the same common name as root_ but its own key, so the case that pairs root_ with this key
  // can only be refused by comparing the keys.
  testkit::Cert other = testkit::MakeCert(RootSpec());
  testkit::CertSpec expired = RootSpec();
  // Valid from 400 days ago until yesterday: the dates are in order and only the end has passed.
  expired.NotBefore = now_ - 24h * 400;
  expired.NotAfter = now_ - 24h;
  testkit::Cert old = testkit::MakeCert(expired);
  testkit::CertSpec plain = RootSpec();
  plain.IsCA = false;
  testkit::Cert not_ca = testkit::MakeCert(plain);
  testkit::CertSpec ed = RootSpec();
  ed.KeyType = testkit::KeyType::kEd25519;
  testkit::Cert ed_root = testkit::MakeCert(ed);
  testkit::CertSpec no_sign = RootSpec();
  // Still marked as a CA, but its key usage lacks certificate signing, so the CA flag alone must
  // not be enough.
  no_sign.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
  testkit::Cert cannot_sign = testkit::MakeCert(no_sign);
  // Issued by another root: subject differs from issuer.
  testkit::CertSpec sub = RootSpec();
  // The new name makes the subject "Sub" while the issuer stays "Home Root"; it remains a CA with
  // a matching key, so only the missing self-signature is at fault.
  sub.CommonName = "Sub";
  testkit::Cert intermediate = testkit::MakeCert(sub, &other);

  std::string value = GroupValue(root_, root_.Key.get());
  std::string line = "home_group = " + value + "\n";
  std::string padded = "[quarn-remote]\n" + line;
  // Fills up with a comment line, so that length is the only thing wrong. The '#' and the newline
  // take two bytes, hence the 2: with 1000 bytes so far, 6191 'x' are added and 1000 + 1 + 6191 +
  // 1 = 8193, one more than kMaxFileSize.
  padded += "#" + std::string(8193 - padded.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), 8193u);

  struct Case {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"duplicate key", "[quarn-remote]\n" + line + line},
      {"other section", "[other]\n" + line},
      {"key before any section", line},
      {"another key", "[quarn-remote]\n" + line + "extra = 1\n"},
      {"no key line", "[quarn-remote]\n; nothing\n"},
      {"empty value", "[quarn-remote]\nhome_group =\n"},
      {"line without equals", "[quarn-remote]\n" + line + "stray\n"},
      {"8193 bytes", padded},
      {"not base64", "[quarn-remote]\nhome_group = ***\n"},
      {"not json", "[quarn-remote]\nhome_group = " + base::Base64Encode(base::AsBytes("{")) + "\n"},
      {"version 2", "[quarn-remote]\nhome_group = " + GroupValue(root_, root_.Key.get(), 2) + "\n"},
      {"key of another root",
       "[quarn-remote]\nhome_group = " + GroupValue(root_, other.Key.get()) + "\n"},
      {"expired root", "[quarn-remote]\nhome_group = " + GroupValue(old, old.Key.get()) + "\n"},
      {"root is no CA",
       "[quarn-remote]\nhome_group = " + GroupValue(not_ca, not_ca.Key.get()) + "\n"},
      {"root may not sign certificates",
       "[quarn-remote]\nhome_group = " + GroupValue(cannot_sign, cannot_sign.Key.get()) + "\n"},
      {"not self-signed",
       "[quarn-remote]\nhome_group = " + GroupValue(intermediate, intermediate.Key.get()) + "\n"},
      {"Ed25519 root",
       "[quarn-remote]\nhome_group = " + GroupValue(ed_root, ed_root.Key.get()) + "\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    auto got = readText(c.Text);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidGroupFile))
        << c.Name << ": " << got.error().Message();
    // The text is compared as well as the error's identity, so no detail about which check failed
    // may be added to the message.
    EXPECT_EQ(got.error().Message(), "Invalid or expired Quarn Zirare home group file.");
  }

  // The largest accepted file.
  std::string full = "[quarn-remote]\n" + line;
  // The same padding to exactly 8192 bytes must pass, which shows that the limit is inclusive and
  // that the padding itself is harmless.
  full += "#" + std::string(8192 - full.size() - 2, 'x') + "\n";
  EXPECT_TRUE(readText(full));
}

TEST_F(GroupTest, ReadRefusesWhatIsNoRegularFile) {
  std::filesystem::create_directory(dir_ / "dir.cfg");
  auto got = Read(dir_ / "dir.cfg", now_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotRegularGroupFile));
  EXPECT_EQ(got.error().Message(), "Choose a regular home group file.");

  // A missing file keeps the file system's error, so callers can tell it from a path that exists
  // but is no regular file.
  got = Read(dir_ / "missing.cfg", now_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error())) << got.error().Message();
}

TEST_F(GroupTest, IssueMakesMemberCertificateForTheLocalKey) {
  auto group = ParseGroup(GroupFile(root_), now_);
  ASSERT_TRUE(group);
  testkit::Cert local = LocalIdentity();
  auto issued = (*group)->Issue(Purpose::kClientAuth, now_, KeyPairOf(local));
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->RootDER, root_.DER);

  auto member = x509::ParseCertificate(issued->MemberDER);
  ASSERT_TRUE(member);
  X509* m = member->get();
  EXPECT_EQ(x509::CommonName(m), "viewer-host");
  // EVP_PKEY_eq returns 0 or a negative number for keys that differ or can't be compared, so the
  // result is compared with 1 and not merely tested for non-zero.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(m), local.Key.get()), 1);
  EXPECT_EQ(X509_check_issued(root_.X509.get(), m), X509_V_OK);
  // Certificate times hold whole seconds, so the expected times are rounded down before comparing.
  EXPECT_EQ(x509::NotBefore(m), std::chrono::floor<std::chrono::seconds>(now_ - 10min));
  // The root has twenty years left, so the full fifteen years apply here and the cap at the root's
  // end does not.
  EXPECT_EQ(x509::NotAfter(m), std::chrono::floor<std::chrono::seconds>(x509::AddYears(now_, 15)));
  // Equality, not a bit test: one more usage bit beside digital signature would fail.
  EXPECT_EQ(X509_get_key_usage(m), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(m), static_cast<uint32_t>(XKU_SSL_CLIENT));
  ASN1_INTEGER* serial = X509_get_serialNumber(m);
  // With a null second argument OpenSSL allocates the number, so it has to be freed below.
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_zero(bn));
  EXPECT_LE(BN_num_bits(bn), 129);
  BN_free(bn);

  // Closes the loop: what Issue makes must be accepted by the same Verify that a loaded membership
  // goes through.
  CertPool roots;
  roots.Add(x509::ShareX509(root_.X509.get()));
  EXPECT_TRUE(Verify(m, &roots, Purpose::kClientAuth, now_));
}

TEST_F(GroupTest, MemberCertificateEndsWithTheRoot) {
  // Ten years left is less than the fifteen a member normally gets, so the member's end must be
  // the root's.
  testkit::Cert short_root = testkit::MakeCert(RootSpec(24h * 365 * 10));
  auto group = ParseGroup(GroupFile(short_root), now_);
  ASSERT_TRUE(group);
  auto issued = (*group)->Issue(Purpose::kServerAuth, now_, KeyPairOf(LocalIdentity()));
  ASSERT_TRUE(issued);
  auto member = x509::ParseCertificate(issued->MemberDER);
  EXPECT_EQ(x509::NotAfter(member->get()), x509::NotAfter(short_root.X509.get()));
}

TEST_F(GroupTest, IssueNeedsTheLocalCertificate) {
  auto group = ParseGroup(GroupFile(root_), now_);
  // A default key pair holds no certificate, so there is neither a name nor a public key to issue
  // for.
  auto issued = (*group)->Issue(Purpose::kClientAuth, now_, base::tls::KeyPair());
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), "missing local identity certificate");
}

TEST_F(GroupTest, VerifyAcceptsOnlyMembersForThePurpose) {
  CertPool roots;
  roots.Add(x509::ShareX509(root_.X509.get()));
  // Shares the common name of root_, so members of the two groups name the same issuer and the
  // signature has to tell them apart.
  testkit::Cert other_root = testkit::MakeCert(RootSpec());
  testkit::CertSpec ca = AgentSpec();
  ca.IsCA = true;
  testkit::CertSpec no_signature = AgentSpec();
  no_signature.KeyUsage = X509v3_KU_KEY_ENCIPHERMENT;
  testkit::CertSpec no_usage = AgentSpec();
  // Drops the key usage extension altogether, unlike the case above, where it is present with the
  // wrong bit. OpenSSL reports all usages as allowed when the extension is absent, so Verify needs
  // a separate check for it.
  no_usage.KeyUsage.reset();
  testkit::CertSpec expired = AgentSpec();
  expired.NotBefore = now_ - 48h;
  expired.NotAfter = now_ - 24h;

  struct Case {
    const char* Name;
    testkit::Cert Cert;
    homegroup::Purpose Purpose;
    bool Ok;
  } cases[] = {
      {"server member", testkit::MakeCert(AgentSpec(), &root_), Purpose::kServerAuth, true},
      {"client member", testkit::MakeCert(AgentSpec({"clientAuth"}), &root_), Purpose::kClientAuth,
       true},
      {"client auth asked as server", testkit::MakeCert(AgentSpec({"clientAuth"}), &root_),
       Purpose::kServerAuth, false},
      {"two usages", testkit::MakeCert(AgentSpec({"serverAuth", "clientAuth"}), &root_),
       Purpose::kServerAuth, false},
      {"no usage", testkit::MakeCert(AgentSpec({}), &root_), Purpose::kServerAuth, false},
      {"no digital signature", testkit::MakeCert(no_signature, &root_), Purpose::kServerAuth,
       false},
      {"no key usage", testkit::MakeCert(no_usage, &root_), Purpose::kServerAuth, false},
      {"a CA", testkit::MakeCert(ca, &root_), Purpose::kServerAuth, false},
      {"expired", testkit::MakeCert(expired, &root_), Purpose::kServerAuth, false},
      {"other group", testkit::MakeCert(AgentSpec(), &other_root), Purpose::kServerAuth, false},
      {"self-signed", testkit::MakeCert(AgentSpec()), Purpose::kServerAuth, false},
      {"purpose 3", testkit::MakeCert(AgentSpec(), &root_), static_cast<Purpose>(3), false},
  };
  for (const Case& c : cases) {
    base::Status st = Verify(c.Cert.X509.get(), &roots, c.Purpose, now_);
    EXPECT_EQ(st.has_value(), c.Ok) << c.Name;
    // Every refusal in the table carries the same error, whichever check caused it.
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrOtherGroup)) << c.Name;
    }
  }
  testkit::Cert good = testkit::MakeCert(AgentSpec(), &root_);
  // A null pool is refused like an empty one instead of being dereferenced.
  EXPECT_FALSE(Verify(good.X509.get(), nullptr, Purpose::kServerAuth, now_));
  // Thirty years on, the root with its twenty years has expired, so the time passed in decides and
  // not the system clock.
  EXPECT_FALSE(Verify(good.X509.get(), &roots, Purpose::kServerAuth, now_ + 24h * 365 * 30));
}

}  // namespace
}  // namespace quarn::homegroup
