#include "internal/homegroup/group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "internal/base/x509.h"
#include "internal/homegroup/test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::homegroup {
namespace {

using namespace fixtures;
using namespace std::chrono_literals;
using base::WallTime;
namespace x509 = base::x509;

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class GroupTest : public ::testing::Test {
 protected:
  testkit::Cert root_ = testkit::MakeCert(rootSpec());
  testkit::TempDir dir_;
  WallTime now_ = std::chrono::system_clock::now();

  base::Result<std::shared_ptr<const Group>> readText(const std::string& text) {
    writeFile(dir_ / "quarn-remote-home.cfg", text);
    return Read(dir_ / "quarn-remote-home.cfg", now_);
  }
};

TEST_F(GroupTest, ReadAcceptsMarkCommentsAndBlankLines) {
  std::string text =
      "\xEF\xBB\xBF; exported by the agent\r\n# comment\r\n\r\n"
      "[quarn-remote]\r\n  home_group =  " +
      groupValue(root_, root_.key.get()) + "  \r\n\n";
  auto group = readText(text);
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ((*group)->RootDER(), root_.der);
  EXPECT_EQ(X509_cmp((*group)->Root(), root_.x509.get()), 0);
}

TEST_F(GroupTest, ReadRefusesEveryContentProblemWithOneText) {
  testkit::Cert other = testkit::MakeCert(rootSpec());
  testkit::CertSpec expired = rootSpec();
  expired.not_before = now_ - 24h * 400;
  expired.not_after = now_ - 24h;
  testkit::Cert old = testkit::MakeCert(expired);
  testkit::CertSpec plain = rootSpec();
  plain.is_ca = false;
  testkit::Cert not_ca = testkit::MakeCert(plain);
  testkit::CertSpec ed = rootSpec();
  ed.key_type = testkit::KeyType::kEd25519;
  testkit::Cert ed_root = testkit::MakeCert(ed);
  testkit::CertSpec no_sign = rootSpec();
  no_sign.key_usage = X509v3_KU_DIGITAL_SIGNATURE;
  testkit::Cert cannot_sign = testkit::MakeCert(no_sign);
  // Issued by another root: subject differs from issuer.
  testkit::CertSpec sub = rootSpec();
  sub.common_name = "Sub";
  testkit::Cert intermediate = testkit::MakeCert(sub, &other);

  std::string value = groupValue(root_, root_.key.get());
  std::string line = "home_group = " + value + "\n";
  std::string padded = "[quarn-remote]\n" + line;
  padded += "#" + std::string(8193 - padded.size() - 2, 'x') + "\n";
  ASSERT_EQ(padded.size(), 8193u);

  struct Case {
    const char* name;
    std::string text;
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
      {"version 2", "[quarn-remote]\nhome_group = " + groupValue(root_, root_.key.get(), 2) + "\n"},
      {"key of another root",
       "[quarn-remote]\nhome_group = " + groupValue(root_, other.key.get()) + "\n"},
      {"expired root", "[quarn-remote]\nhome_group = " + groupValue(old, old.key.get()) + "\n"},
      {"root is no CA",
       "[quarn-remote]\nhome_group = " + groupValue(not_ca, not_ca.key.get()) + "\n"},
      {"root may not sign certificates",
       "[quarn-remote]\nhome_group = " + groupValue(cannot_sign, cannot_sign.key.get()) + "\n"},
      {"not self-signed",
       "[quarn-remote]\nhome_group = " + groupValue(intermediate, intermediate.key.get()) + "\n"},
      {"Ed25519 root",
       "[quarn-remote]\nhome_group = " + groupValue(ed_root, ed_root.key.get()) + "\n"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    auto got = readText(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidGroupFile))
        << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message(), "Invalid or expired Quarn Zirare home group file.");
  }

  // The largest accepted file.
  std::string full = "[quarn-remote]\n" + line;
  full += "#" + std::string(8192 - full.size() - 2, 'x') + "\n";
  EXPECT_TRUE(readText(full));
}

TEST_F(GroupTest, ReadRefusesWhatIsNoRegularFile) {
  std::filesystem::create_directory(dir_ / "dir.cfg");
  auto got = Read(dir_ / "dir.cfg", now_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotRegularGroupFile));
  EXPECT_EQ(got.error().Message(), "Choose a regular home group file.");

  got = Read(dir_ / "missing.cfg", now_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsNotExist(got.error())) << got.error().Message();
}

TEST_F(GroupTest, IssueMakesMemberCertificateForTheLocalKey) {
  auto group = ParseGroup(groupFile(root_), now_);
  ASSERT_TRUE(group);
  testkit::Cert local = localIdentity();
  auto issued = (*group)->Issue(Purpose::kClientAuth, now_, keyPair(local));
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_EQ(issued->RootDER, root_.der);

  auto member = x509::ParseCertificate(issued->MemberDER);
  ASSERT_TRUE(member);
  X509* m = member->get();
  EXPECT_EQ(x509::CommonName(m), "viewer-host");
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(m), local.key.get()), 1);
  EXPECT_EQ(X509_check_issued(root_.x509.get(), m), X509_V_OK);
  EXPECT_EQ(x509::NotBefore(m), std::chrono::floor<std::chrono::seconds>(now_ - 10min));
  EXPECT_EQ(x509::NotAfter(m), std::chrono::floor<std::chrono::seconds>(x509::AddYears(now_, 15)));
  EXPECT_EQ(X509_get_key_usage(m), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(m), static_cast<uint32_t>(XKU_SSL_CLIENT));
  ASN1_INTEGER* serial = X509_get_serialNumber(m);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_zero(bn));
  EXPECT_LE(BN_num_bits(bn), 129);
  BN_free(bn);

  CertPool roots;
  roots.Add(x509::ShareX509(root_.x509.get()));
  EXPECT_TRUE(Verify(m, &roots, Purpose::kClientAuth, now_));
}

TEST_F(GroupTest, MemberCertificateEndsWithTheRoot) {
  testkit::Cert short_root = testkit::MakeCert(rootSpec(24h * 365 * 10));
  auto group = ParseGroup(groupFile(short_root), now_);
  ASSERT_TRUE(group);
  auto issued = (*group)->Issue(Purpose::kServerAuth, now_, keyPair(localIdentity()));
  ASSERT_TRUE(issued);
  auto member = x509::ParseCertificate(issued->MemberDER);
  EXPECT_EQ(x509::NotAfter(member->get()), x509::NotAfter(short_root.x509.get()));
}

TEST_F(GroupTest, IssueNeedsTheLocalCertificate) {
  auto group = ParseGroup(groupFile(root_), now_);
  auto issued = (*group)->Issue(Purpose::kClientAuth, now_, base::tls::KeyPair());
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), "missing local identity certificate");
}

TEST_F(GroupTest, VerifyAcceptsOnlyMembersForThePurpose) {
  CertPool roots;
  roots.Add(x509::ShareX509(root_.x509.get()));
  testkit::Cert other_root = testkit::MakeCert(rootSpec());
  testkit::CertSpec ca = agentSpec();
  ca.is_ca = true;
  testkit::CertSpec no_signature = agentSpec();
  no_signature.key_usage = X509v3_KU_KEY_ENCIPHERMENT;
  testkit::CertSpec no_usage = agentSpec();
  no_usage.key_usage.reset();
  testkit::CertSpec expired = agentSpec();
  expired.not_before = now_ - 48h;
  expired.not_after = now_ - 24h;

  struct Case {
    const char* name;
    testkit::Cert cert;
    Purpose purpose;
    bool ok;
  } cases[] = {
      {"server member", testkit::MakeCert(agentSpec(), &root_), Purpose::kServerAuth, true},
      {"client member", testkit::MakeCert(agentSpec({"clientAuth"}), &root_), Purpose::kClientAuth,
       true},
      {"client auth asked as server", testkit::MakeCert(agentSpec({"clientAuth"}), &root_),
       Purpose::kServerAuth, false},
      {"two usages", testkit::MakeCert(agentSpec({"serverAuth", "clientAuth"}), &root_),
       Purpose::kServerAuth, false},
      {"no usage", testkit::MakeCert(agentSpec({}), &root_), Purpose::kServerAuth, false},
      {"no digital signature", testkit::MakeCert(no_signature, &root_), Purpose::kServerAuth,
       false},
      {"no key usage", testkit::MakeCert(no_usage, &root_), Purpose::kServerAuth, false},
      {"a CA", testkit::MakeCert(ca, &root_), Purpose::kServerAuth, false},
      {"expired", testkit::MakeCert(expired, &root_), Purpose::kServerAuth, false},
      {"other group", testkit::MakeCert(agentSpec(), &other_root), Purpose::kServerAuth, false},
      {"self-signed", testkit::MakeCert(agentSpec()), Purpose::kServerAuth, false},
      {"purpose 3", testkit::MakeCert(agentSpec(), &root_), static_cast<Purpose>(3), false},
  };
  for (const Case& c : cases) {
    base::Status st = Verify(c.cert.x509.get(), &roots, c.purpose, now_);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrOtherGroup)) << c.name;
    }
  }
  testkit::Cert good = testkit::MakeCert(agentSpec(), &root_);
  EXPECT_FALSE(Verify(good.x509.get(), nullptr, Purpose::kServerAuth, now_));
  EXPECT_FALSE(Verify(good.x509.get(), &roots, Purpose::kServerAuth, now_ + 24h * 365 * 30));
}

}  // namespace
}  // namespace quarn::homegroup
