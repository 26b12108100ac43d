/*
 * Checks which certificate is presented for a set of saved logins. Each test gets a fake relay to
 * issue certificates, two viewer keys and a temporary directory for the saved state. The expected
 * result is compared as DER, either a tab's issued certificate or the viewer's own.
 */
#include "internal/relay/client_certificate.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/x509.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/relay_state_internal.h"
#include "internal/relay/viewer.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;

base::Bytes derOfPair(const base::tls::KeyPair& k) {
  // A failure gives empty bytes, which match none of the real certificates expected below.
  return base::x509::CertificateDER(k.Cert()).value_or(base::Bytes{});
}

// Saved logins at three relays, issued by one fake relay's CA.
class SavedCertificateTest : public ::testing::Test {
 protected:
  base::tls::KeyPair identity() const {
    return base::tls::KeyPair(key_.Cert.X509.get(), key_.Cert.Key.get());
  }
  // A saved login at `host` whose certificate is bound to the public key of `issued_for`. Passing
  // other_ gives a certificate that identity() cannot use.
  ViewerState tab(const std::string& host, const testing::ViewerKey& issued_for) const {
    ViewerState s;
    // The tab is later looked up by the part before '#', as in "two.example:4223".
    s.Relay = host + ":4223#" + std::string(64, 'a');
    s.Email = "user@example.com";
    s.Certificate = relay_.Issue(base::Base64Encode(issued_for.ID.SPKI));
    return s;
  }

  testing::FakeViewerRelay relay_;
  testing::ViewerKey key_;
  testing::ViewerKey other_;
  testkit::TempDir dir_;
};

TEST_F(SavedCertificateTest, ChoosesTheNamedRelaysValidCertificateElseTabOnes) {
  ViewerState saved = tab("one.example", key_);
  ViewerState pending = tab("two.example", key_);
  // Sits ahead of the logged-in tab for the same relay, so the search has to go past it.
  pending.PendingLogout = true;
  saved.More = {pending, tab("two.example", key_), tab("three.example", other_),
                tab("four.example", key_)};
  ASSERT_TRUE(saveViewerState(dir_.Path(), saved));
  const base::Bytes own = key_.Cert.DER;

  struct {
    std::string RelayID;
    base::Bytes Want;
  } cases[] = {
      {"", saved.Certificate},
      {"two.example:4223", saved.More[1].Certificate},  // the logged-out tab is passed over
      {"four.example:4223", saved.More[3].Certificate},
      {"three.example:4223", saved.Certificate},  // issued for another key: tab 1's
      {"nowhere.example:4223", saved.Certificate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derOfPair(ClientCertificateAt(dir_.Path(), c.RelayID, identity())), c.Want)
        << c.RelayID;
  }

  // Expired by the relay clock: the identity itself, whichever tab.
  base::FakeClock later(std::chrono::system_clock::now() + 2h);
  // The named tab's certificate counts as expired two hours on, and so does the first tab's, so
  // both steps of the choice fail.
  EXPECT_EQ(derOfPair(ClientCertificateAt(dir_.Path(), "two.example:4223", identity(), later)),
            own);
  // An empty relay ID skips the search and tests the first tab alone.
  EXPECT_EQ(derOfPair(ClientCertificateAt(dir_.Path(), "", identity(), later)), own);

  // Tab 1 issued for another key, or no readable file: the identity.
  saved.Certificate = saved.More[2].Certificate;
  ASSERT_TRUE(saveViewerState(dir_.Path(), saved));
  EXPECT_EQ(derOfPair(ClientCertificateAt(dir_.Path(), "", identity())), own);
  // Cut-off JSON makes loading fail before any tab is considered, even for a relay ID that matched
  // earlier.
  ASSERT_TRUE(
      base::files::WriteAtomic(dir_.Path() / kRelayStateFile, "{", base::files::kSecretFile));
  EXPECT_EQ(derOfPair(ClientCertificateAt(dir_.Path(), "two.example:4223", identity())), own);
}

TEST_F(SavedCertificateTest, CredentialsAsATLSCertificate) {
  Credentials c;
  c.Certificate = relay_.Issue(base::Base64Encode(key_.ID.SPKI));
  auto tls = c.TLS(identity());
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_EQ(derOfPair(*tls), c.Certificate);
  // The same key object is expected, not merely an equal one.
  EXPECT_EQ(tls->Key(), key_.Cert.Key.get());
  EXPECT_TRUE(tls->Intermediates().empty());

  // The header announces three bytes but only two follow, so parsing fails.
  c.Certificate = {0x30, 0x03, 0x02, 0x01};
  EXPECT_FALSE(c.TLS(identity()));
}

}  // namespace
}  // namespace quarn::relay
