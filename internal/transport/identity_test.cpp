#include "internal/transport/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/files.h"
#include "internal/base/x509.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/homegroup/membership.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fingerprint.h"

namespace quarn::transport {
namespace {

using namespace std::chrono_literals;
namespace files = base::files;
namespace x509 = base::x509;

TEST(ViewerIdentityTest, CreatesPrivateDirectoryAndFileOnce) {
  testkit::TempDir tmp;
  auto dir = tmp / "state" / "quarn";
  auto before = std::chrono::system_clock::now();
  auto id = ViewerIdentity(dir, "viewer-host");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*files::Mode(dir), 0700u);
  EXPECT_EQ(*files::Mode(tmp / "state"), 0700u);
  EXPECT_EQ(*files::Mode(dir / "viewer.pem"), 0600u);

  auto text = files::ReadFile(dir / "viewer.pem");
  std::size_t cert = text->find("-----BEGIN CERTIFICATE-----\n");
  std::size_t key = text->find("-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(cert, 0u);
  EXPECT_NE(key, std::string::npos);

  X509* x = id->Cert();
  EXPECT_TRUE(x509::IsP256(id->Key()));
  EXPECT_EQ(x509::CommonName(x), "viewer-host");
  EXPECT_EQ(X509_check_host(x, "viewer-host", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_CLIENT));
  EXPECT_FALSE(X509_get_extension_flags(x) & EXFLAG_BCONS);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_verify(x, id->Key()), 1);
  auto not_before = x509::NotBefore(x);
  EXPECT_GE(not_before, std::chrono::floor<std::chrono::seconds>(before - 5min));
  EXPECT_LE(not_before, std::chrono::system_clock::now() - 5min);
  EXPECT_GE(x509::NotAfter(x),
            std::chrono::floor<std::chrono::seconds>(x509::AddYears(before, 10)));

  auto again = ViewerIdentity(dir, "another-name");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertDER(), id->CertDER());
  EXPECT_EQ(EVP_PKEY_eq(again->Key(), id->Key()), 1);
}

TEST(ViewerIdentityTest, ProcessesRacingOnAnEmptyDirectoryShareOneKey) {
  testkit::TempDir tmp;
  auto dir = tmp / "state";
  int gate[2], out[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(out), 0);
  constexpr int kProcs = 6;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // all start when the gate closes
      auto id = ViewerIdentity(dir, "host");
      std::string line = id ? *KeyFingerprint(id->CertDER()) + "\n" : "error\n";
      (void)!write(out[1], line.data(), line.size());
      _exit(id ? 0 : 1);
    }
    kids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  close(out[1]);
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, n);
  close(out[0]);
  ASSERT_EQ(all.size(), kProcs * 65u) << all;
  for (int i = 1; i < kProcs; ++i) EXPECT_EQ(all.substr(i * 65, 65), all.substr(0, 65));
  EXPECT_EQ(all.substr(0, 64), *KeyFingerprint(ViewerIdentity(dir, "host")->CertDER()));
  // Nothing but the identity is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
}

// The key as PKCS #8 encrypted with a pass phrase, or in the EC-only
// "EC PRIVATE KEY" form.
std::string keyPEM(EVP_PKEY* key, bool encrypted) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char pass[] = "secret";
  int ok = encrypted ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass, 6,
                                                     nullptr, nullptr)
                     : PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                            nullptr, nullptr);
  EXPECT_EQ(ok, 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TEST(ViewerIdentityTest, FileThatIsNoPairIsAnIdentityError) {
  testkit::TempDir tmp;
  testkit::Cert cert = testkit::MakeCert({});
  struct Case {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"certificate only", cert.CertPEM},
      {"key only", cert.KeyPEM},
      {"key of another certificate", cert.CertPEM + testkit::MakeCert({}).KeyPEM},
      // Must fail at once instead of asking for a pass phrase.
      {"encrypted key", cert.CertPEM + keyPEM(cert.Key.get(), true)},
      {"key not in PKCS #8", cert.CertPEM + keyPEM(cert.Key.get(), false)},
      {"damaged certificate block",
       "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n"
       "-----END CERTIFICATE-----\n" +
           cert.KeyPEM},
      {"no PEM at all", "viewer"},
  };
  for (const Case& c : cases) {
    std::ofstream(tmp / "viewer.pem", std::ios::trunc) << c.Text;
    auto id = ViewerIdentity(tmp.Path(), "host");
    ASSERT_FALSE(id) << c.Name;
    EXPECT_EQ(id.error().Message().rfind("agent identity: ", 0), 0u)
        << c.Name << ": " << id.error().Message();
  }
  // A certificate with its own PKCS #8 key is a pair.
  std::ofstream(tmp / "viewer.pem", std::ios::trunc) << cert.CertPEM << cert.KeyPEM;
  auto id = ViewerIdentity(tmp.Path(), "host");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->CertDER(), cert.DER);
}

TEST(ViewerIdentityTest, RecreatedIdentityNoLongerMatchesTheMembership) {
  testkit::TempDir tmp;
  auto now = std::chrono::system_clock::now();
  auto id = ViewerIdentity(tmp.Path(), "host");
  ASSERT_TRUE(id);
  testkit::Cert root = testkit::MakeCert(homegroup::testing::RootSpec());
  auto group = homegroup::ParseGroup(homegroup::testing::GroupFile(root), now);
  ASSERT_TRUE(group);
  auto issued = (*group)->Issue(homegroup::Purpose::kClientAuth, now, *id);
  ASSERT_TRUE(issued);
  ASSERT_TRUE(homegroup::Save(tmp.Path(), "home-viewer.json", issued->RootDER, issued->MemberDER));
  auto member =
      homegroup::Load(tmp.Path(), "home-viewer.json", homegroup::Purpose::kClientAuth, now, *id);
  ASSERT_TRUE(member && *member) << member.error().Message();
  EXPECT_EQ(x509::CommonName((*member)->Certificate.Cert()), "host");

  std::filesystem::remove(tmp / "viewer.pem");
  auto recreated = ViewerIdentity(tmp.Path(), "host");
  ASSERT_TRUE(recreated);
  member = homegroup::Load(tmp.Path(), "home-viewer.json", homegroup::Purpose::kClientAuth, now,
                           *recreated);
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().Message(), "the home certificate does not match the local identity");
}

}  // namespace
}  // namespace quarn::transport
