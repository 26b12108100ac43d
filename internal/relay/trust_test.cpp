/*
 * Checks the viewer certificate rules, the wording of clock errors and the learned clock offset
 * against certificates made on the spot. makeCA and viewerSpec describe a pair that passes, and
 * the table cases change one thing about it, so a failing case points to a rule. Dates are set
 * relative to kT0 and the checks get their time as an argument or from a FakeClock, so no test has
 * to wait.
 */
#include "internal/relay/trust.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "internal/relay/trust_internal.h"
#include "internal/testkit/certs.h"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;
using testkit::Cert;
using testkit::CertSpec;
using testkit::MakeCert;

// Whole seconds: certificates keep no finer time.
const base::WallTime kT0 =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
const std::string kEmail = "ann@example.com";

Cert makeCA() {
  CertSpec spec;
  spec.CommonName = "relay CA";
  spec.IsCA = true;
  spec.KeyUsage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
  spec.NotBefore = kT0 - 24h;
  spec.NotAfter = kT0 + 24h * 365;
  return MakeCert(spec);
}

CertSpec viewerSpec() {
  CertSpec spec;
  spec.CommonName = "viewer";
  spec.Emails = {kEmail};
  spec.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
  spec.ExtKeyUsage = {"clientAuth"};
  // Issued adds 5 minutes for a certificate without the AI grant, so this one counts as issued at
  // exactly kT0.
  spec.NotBefore = kT0 - 5min;
  spec.NotAfter = kT0 + 1h;
  return spec;
}

class RelayTrustTest : public ::testing::Test {
 protected:
  base::Result<std::string> verify(const Cert& c, base::WallTime at = kT0) {
    // The null root must be skipped without ending the search, and the second list holds another
    // address first, so a match further down has to count.
    return VerifyViewer(c.X509.get(), {nullptr, ca_.X509.get()}, {kEmail}, {"x@y.z", kEmail}, at);
  }
  Cert ca_ = makeCA();
};

TEST_F(RelayTrustTest, AcceptsAProperCertificate) {
  Cert c = MakeCert(viewerSpec(), &ca_);
  auto email = verify(c);
  ASSERT_TRUE(email) << email.error().Message();
  EXPECT_EQ(*email, kEmail);
}

TEST_F(RelayTrustTest, RefusesEveryBrokenRule) {
  // Built from the same spec as ca_, so names and dates agree and the key tells the two apart. The
  // case is there for the signature check in trustViewer.
  Cert other_ca = makeCA();
  struct Case {
    const char* Name;
    std::function<void(CertSpec&)> Change;
    const Cert* Issuer;
  } cases[] = {
      {"key encipherment",
       [](CertSpec& s) { s.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE | X509v3_KU_KEY_ENCIPHERMENT; }},
      {"no key usage", [](CertSpec& s) { s.KeyUsage.reset(); }},
      {"two addresses", [](CertSpec& s) { s.Emails.push_back("bob@example.com"); }},
      {"no address", [](CertSpec& s) { s.Emails.clear(); }},
      {"server auth too",
       [](CertSpec& s) {
         s.ExtKeyUsage = {"clientAuth", "serverAuth"};
       }},
      {"no extended usage", [](CertSpec& s) { s.ExtKeyUsage.clear(); }},
      {"a CA", [](CertSpec& s) { s.IsCA = true; }},
      {"capital domain", [](CertSpec& s) { s.Emails = {"ann@Example.com"}; }},
      {"address not accepted", [](CertSpec& s) { s.Emails = {"eve@example.com"}; }},
      {"AI grant",
       [](CertSpec& s) {
         // VerifyViewer refuses this on the extension's presence, before trustViewer runs, so
         // marking it critical does not decide the result.
         s.Extensions = {{kAIGrantOID, "critical,DER:30:00"}};
       }},
      {"other CA", [](CertSpec&) {}, &other_ca},
  };
  for (const auto& c : cases) {
    CertSpec spec = viewerSpec();
    c.Change(spec);
    Cert cert = MakeCert(spec, c.Issuer != nullptr ? c.Issuer : &ca_);
    auto email = verify(cert);
    ASSERT_FALSE(email) << c.Name;
    EXPECT_TRUE(email.error().Is(ErrNotTrusted)) << c.Name << ": " << email.error().Message();
  }
  EXPECT_EQ(ErrNotTrusted.Message(), "viewer is not trusted by this computer");
}

// The check runs at kT0. The start of a root has 5 minutes of slack, so 4 minutes ahead passes and
// 6 fails; the end has none, so one minute past is too late.
TEST_F(RelayTrustTest, RootsCountOnlyWhileTheyAreValid) {
  struct Case {
    const char* Name;
    std::function<void(CertSpec&)> Change;
    bool Trusted;
  } cases[] = {
      {"expired a minute ago", [](CertSpec& s) { s.NotAfter = kT0 - 1min; }, false},
      {"valid in 4 minutes", [](CertSpec& s) { s.NotBefore = kT0 + 4min; }, true},
      {"valid in 6 minutes", [](CertSpec& s) { s.NotBefore = kT0 + 6min; }, false},
      {"not a CA", [](CertSpec& s) { s.IsCA = false; }, false},
  };
  for (const auto& c : cases) {
    CertSpec root_spec;
    root_spec.CommonName = "relay CA";
    root_spec.IsCA = true;
    root_spec.KeyUsage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
    root_spec.NotBefore = kT0 - 24h;
    root_spec.NotAfter = kT0 + 24h;
    c.Change(root_spec);
    Cert root = MakeCert(root_spec);
    Cert viewer = MakeCert(viewerSpec(), &root);
    auto email = VerifyViewer(viewer.X509.get(), {root.X509.get()}, {kEmail}, {kEmail}, kT0);
    EXPECT_EQ(email.has_value(), c.Trusted) << c.Name;
    if (!c.Trusted && !email) {
      EXPECT_TRUE(email.error().Is(ErrNotTrusted)) << c.Name << ": " << email.error().Message();
    }
  }
}

TEST_F(RelayTrustTest, TimeWindow) {
  Cert c = MakeCert(viewerSpec(), &ca_);
  base::WallTime not_after = kT0 + 1h;
  // The end has 5 minutes of slack. Past it the error is ErrNotTrusted and not a ClockError, which
  // inTime uses only before NotBefore.
  EXPECT_TRUE(verify(c, not_after + 4min));
  EXPECT_TRUE(verify(c, not_after + 6min).error().Is(ErrNotTrusted));

  // One minute before NotBefore, where VerifyViewer gives no slack. The issue time is kT0 and the
  // check runs at kT0 - 6min, hence the 6 minutes below.
  auto early = verify(c, kT0 - 5min - 1min);
  ASSERT_FALSE(early);
  const auto* clock = early.error().As<ClockError>();
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(clock->AtLeast);
  EXPECT_EQ(clock->Skew, 6min);  // issued at NotBefore + 5 min
}

TEST_F(RelayTrustTest, DeliveredCertificateOfASlowClock) {
  // The relay issues with NotBefore 5 minutes early; this computer's clock is
  // 10 minutes behind the relay's.
  Cert key_owner = MakeCert({});
  base::WallTime relay_now = kT0;
  CertSpec spec = viewerSpec();
  spec.NotBefore = relay_now - 5min;
  Cert c = testkit::MakeCertForKey(spec, testkit::KeyPtr([&] {
                                     // KeyPtr gets a reference of its own; otherwise it and
                                     // key_owner.Key would release the same one.
                                     EVP_PKEY_up_ref(key_owner.Key.get());
                                     return key_owner.Key.get();
                                   }()),
                                   &ca_);
  // This lies 5 minutes before NotBefore, so inTime fails with a skew of kT0 - (kT0 - 10min) = 10
  // minutes.
  base::WallTime local = relay_now - 10min;

  auto st = CheckViewerCertificate(c.DER, ca_.DER, key_owner.SPKIDER, kEmail, local);
  ASSERT_FALSE(st);
  const auto* clock = st.error().As<ClockError>();
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(clock->AtLeast);
  EXPECT_EQ(clock->Skew, 10min);

  auto skew = SkewOf(c.X509.get(), local);
  ASSERT_FALSE(skew);
  // SkewOf leaves AtLeast false, so the text lacks the "at least" that an error from inTime would
  // carry.
  EXPECT_EQ(skew.error().Message(),
            "this computer's clock is 10 minutes behind the relay's; set it right (Windows: "
            "Settings \u2192 Time & language \u2192 Date & time \u2192 Sync now)");

  EXPECT_TRUE(CheckViewerCertificate(c.DER, ca_.DER, key_owner.SPKIDER, kEmail, relay_now));
  EXPECT_EQ(CheckViewerCertificate(c.DER, ca_.DER, MakeCert({}).SPKIDER, kEmail, relay_now)
                .error()
                .Message(),
            "the delivered certificate is for another key");
  EXPECT_EQ(CheckViewerCertificate(c.DER, ca_.DER, key_owner.SPKIDER, "bob@example.com", relay_now)
                .error()
                .Message(),
            "the delivered certificate is not valid for bob@example.com");
  EXPECT_EQ(
      CheckViewerCertificate(base::AsBytes("junk"), ca_.DER, key_owner.SPKIDER, kEmail, relay_now)
          .error()
          .Message(),
      "the relay delivered an unreadable certificate");
  EXPECT_EQ(
      CheckViewerCertificate(c.DER, {}, key_owner.SPKIDER, kEmail, relay_now).error().Message(),
      "the relay delivered an unreadable CA");
}

TEST(RelayClockErrorTest, Texts) {
  struct Case {
    std::chrono::nanoseconds Span;
    std::string Want;
  } spans[] = {
      {90s, "90 seconds"}, {3250ms, "3.2 seconds"}, {9999ms, "10.0 seconds"},
      {200s, "3 minutes"}, {170s, "3 minutes"},     {3h, "3 hours"},
      {-3h, "3 hours"},    {150min, "2 hours"},     {10s, "10 seconds"},
  };
  // A unit begins at two of it, so 90s stays in seconds while 150min turns into hours. Exact
  // halves round to even: 2.5 gives 2 and 3.25 gives 3.2. 9999ms is still under 10 seconds and so
  // keeps its decimal.
  for (const auto& c : spans) EXPECT_EQ(roughly(c.Span), c.Want) << c.Span.count();

  ClockError ahead{-3h, true, "DESK-7"};
  EXPECT_EQ(ahead.Message(),
            "DESK-7's clock is at least 3 hours ahead of the relay's; set it right (Windows: "
            "Settings \u2192 Time & language \u2192 Date & time \u2192 Sync now)");
  EXPECT_TRUE(IsClockRefusal(ahead.Message()));
  std::string cut = ahead.Message();
  // Drops the closing parenthesis: the phrase about the clock is still found, but the ending has
  // to be complete.
  cut.pop_back();
  EXPECT_FALSE(IsClockRefusal(cut));
  EXPECT_FALSE(IsClockRefusal("viewer is not trusted by this computer"));
}

TEST(RelayClockTest, IssueTimeAndSkew) {
  Cert ca = makeCA();
  CertSpec person = viewerSpec();
  CertSpec ai = viewerSpec();
  ai.Extensions = {{kAIGrantOID, "critical,DER:30:00"}};
  // Far apart enough that the difference does not fit in nanoseconds.
  CertSpec ancient = viewerSpec();
  // Around the year 1700. The date itself still fits in 64-bit nanoseconds from 1970; only its
  // distance from kT0 exceeds their reach of some 292 years.
  ancient.NotBefore = base::WallTime(-std::chrono::hours(24 * 365 * 270));
  struct Case {
    const char* Name;
    CertSpec Spec;
    base::WallTime Issued;
  } cases[] = {
      {"person", person, kT0},     // NotBefore + 5 min
      {"AI", ai, kT0 + 1h - 60s},  // NotAfter - 60 s
      {"ancient", ancient, ancient.NotBefore + 5min},
  };
  for (const auto& c : cases) {
    Cert cert = MakeCert(c.Spec, &ca);
    EXPECT_EQ(Issued(cert.X509.get()), c.Issued) << c.Name;
  }

  Cert old = MakeCert(ancient, &ca);
  auto skew = SkewOf(old.X509.get(), kT0);
  ASSERT_FALSE(skew);
  const auto* clock = skew.error().As<ClockError>();
  ASSERT_NE(clock, nullptr);
  // since stops at the lowest nanosecond count, about -292 years, so the bound here is a looser
  // -200 years. Building the message then takes that count through absolute, which must not simply
  // negate it.
  EXPECT_LT(clock->Skew, -24h * 365 * 200);
  EXPECT_TRUE(IsClockRefusal(skew.error().Message()));
}

TEST(RelayClockTest, LearnsOnlyAPlausibleOffset) {
  Cert ca = makeCA();
  base::FakeClock local(kT0);
  // An instance of its own, so nothing learned here reaches ProcessRelayClock or another test.
  RelayClock clock;
  EXPECT_EQ(clock.Now(local), kT0);

  CertSpec spec = viewerSpec();
  spec.NotBefore = kT0 - 3min;  // issued 2 minutes ahead of local time
  Cert c = MakeCert(spec, &ca);
  ASSERT_TRUE(clock.Learn(c.X509.get(), local.Wall()));
  EXPECT_TRUE(clock.Learned());
  EXPECT_EQ(clock.Now(local), kT0 + 2min);

  // Issued at kT0 + 15min, so the skew is 15 minutes against a limit of 5, and Learn must leave
  // the earlier 2 minutes in place.
  spec.NotBefore = kT0 + 10min;
  Cert far = MakeCert(spec, &ca);
  auto st = clock.Learn(far.X509.get(), local.Wall());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().As<ClockError>(), nullptr);
  EXPECT_EQ(clock.Offset(), 2min);
}

}  // namespace
}  // namespace quarn::relay
