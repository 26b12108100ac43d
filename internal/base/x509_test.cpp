#include "internal/base/x509.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "internal/testkit/certs.h"

namespace quarn::base::x509 {
namespace {

using namespace std::chrono_literals;

TEST(X509Test, ParsesExactlyOneCertificate) {
  testkit::Cert c = testkit::MakeCert({});
  auto parsed = ParseCertificate(c.DER);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(X509_cmp(parsed->get(), c.X509.get()), 0);
  EXPECT_EQ(CertificateDER(parsed->get()).value_or(Bytes{}), c.DER);

  Bytes trailing = c.DER;
  trailing.push_back(0);
  struct Case {
    std::string Name;
    Bytes DER;
  } cases[] = {
      {"empty", {}},
      {"cut by one byte", Bytes(c.DER.begin(), c.DER.end() - 1)},
      {"trailing byte", trailing},
      {"not DER", {0x01, 0x02, 0x03}},
  };
  for (const auto& bad : cases) EXPECT_FALSE(ParseCertificate(bad.DER)) << bad.Name;
  EXPECT_EQ(ParseCertificate(trailing).error().Message(), "x509: trailing data after certificate");
}

// A version 1 certificate has no version element before the serial number.
testkit::Cert versionOne() {
  testkit::Cert c;
  c.Key = testkit::NewKey();
  c.X509.reset(X509_new());
  X509* x = c.X509.get();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, c.Key.get());
  X509_sign(x, c.Key.get(), EVP_sha256());
  c.DER = CertificateDER(x).value();
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(c.Key.get(), &buf);
  c.SPKIDER.assign(buf, buf + n);
  OPENSSL_free(buf);
  return c;
}

TEST(X509Test, SubjectPublicKeyInfoIsTheEncodedElement) {
  testkit::Cert p256 = testkit::MakeCert({});
  testkit::Cert ed = testkit::MakeCert({.KeyType = testkit::KeyType::kEd25519});
  testkit::Cert v1 = versionOne();
  ASSERT_EQ(X509_get_version(v1.X509.get()), X509_VERSION_1);
  for (const testkit::Cert* c : {&p256, &ed, &v1}) {
    auto spki = SubjectPublicKeyInfo(c->DER);
    ASSERT_TRUE(spki) << spki.error().Message();
    EXPECT_TRUE(std::ranges::equal(*spki, c->SPKIDER));
    // A view into the certificate, not a copy.
    EXPECT_GE(spki->data(), c->DER.data());
    EXPECT_LE(spki->data() + spki->size(), c->DER.data() + c->DER.size());
  }
  // Every cut of a certificate is refused or still finds the whole element.
  for (std::size_t n = 0; n < p256.DER.size(); ++n) {
    auto spki = SubjectPublicKeyInfo(ByteView(p256.DER).first(n));
    if (spki) {
      EXPECT_TRUE(std::ranges::equal(*spki, p256.SPKIDER)) << n;
    }
  }
}

// DER pieces for hand-made encodings: the body of an element, the elements
// of a body, and a new element around parts, with its length in long form
// when asked.
ByteView bodyOf(ByteView e) {
  std::size_t header = e[1] & 0x80 ? 2 + (e[1] & 0x7f) : 2;
  return e.subspan(header);
}

std::vector<Bytes> elements(ByteView body) {
  std::vector<Bytes> out;
  while (!body.empty()) {
    std::size_t len = body[1];
    std::size_t header = 2;
    if (len & 0x80) {
      header += len & 0x7f;
      len = 0;
      for (std::size_t i = 2; i < header; ++i) len = len << 8 | body[i];
    }
    out.emplace_back(body.begin(), body.begin() + header + len);
    body = body.subspan(header + len);
  }
  return out;
}

Bytes element(std::uint8_t tag, const std::vector<Bytes>& parts, bool long_form = false) {
  Bytes body;
  for (const Bytes& p : parts) body.insert(body.end(), p.begin(), p.end());
  Bytes out{tag};
  if (body.size() < 0x80 && !long_form) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else if (body.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(body.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(body.size() >> 8),
                           static_cast<std::uint8_t>(body.size())});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A sender may write the key's length in long form; OpenSSL reads it and
// would write it back in short form. The fingerprint is of the bytes sent.
TEST(X509Test, SubjectPublicKeyInfoKeepsTheBytesAsSent) {
  testkit::Cert c = testkit::MakeCert({});
  std::vector<Bytes> outer = elements(bodyOf(c.DER));
  ASSERT_EQ(outer.size(), 3u);  // to-be-signed part, algorithm, signature
  std::vector<Bytes> fields = elements(bodyOf(outer[0]));
  ASSERT_GE(fields.size(), 7u);
  Bytes& spki = fields[6];  // after version, serial, algorithm, issuer, validity, subject
  ASSERT_EQ(spki, c.SPKIDER);
  spki = element(0x30, elements(bodyOf(spki)), true);
  Bytes sent = element(0x30, {element(0x30, fields), outer[1], outer[2]});

  auto parsed = ParseCertificate(sent);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto exact = SubjectPublicKeyInfo(sent);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(std::ranges::equal(*exact, spki));
  EXPECT_NE(Sha256Hex(*exact), Sha256Hex(c.SPKIDER));
  // The parsed certificate keeps its encoding, so the same bytes come back.
  EXPECT_EQ(CertificateDER(parsed->get()).value_or(Bytes{}), sent);
}

TEST(X509Test, Sha256) {
  EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(AsBytes("abc")).size(), 32u);
}

TEST(X509Test, PKCS8RoundTripAndStrictness) {
  testkit::Cert c = testkit::MakeCert({});
  auto der = PKCS8DER(c.Key.get());
  ASSERT_TRUE(der);
  auto key = ParsePKCS8(*der);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(key->get(), c.Key.get()), 1);
  EXPECT_TRUE(IsP256(key->get()));
  Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_FALSE(ParsePKCS8(trailing));
  EXPECT_FALSE(ParsePKCS8({}));
  EXPECT_FALSE(IsP256(testkit::NewKey(testkit::KeyType::kEd25519).get()));
}

TEST(X509Test, TimesStayInsideTheClocksRange) {
  const auto from = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  testkit::Cert c = testkit::MakeCert({.NotBefore = from, .NotAfter = from + 48h});
  EXPECT_EQ(NotBefore(c.X509.get()), from);
  EXPECT_EQ(NotAfter(c.X509.get()), from + 48h);

  // Year 9999 is beyond nanoseconds since 1970; it is held far in the future
  // with room left for tolerances.
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(c.X509.get()), "99991231235959Z"), 1);
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(c.X509.get()), "00010101000000Z"), 1);
  WallTime late = NotAfter(c.X509.get());
  WallTime early = NotBefore(c.X509.get());
  EXPECT_GT(late, from + 24h * 365 * 200);
  EXPECT_LT(early, from - 24h * 365 * 200);
  EXPECT_GT(WallTime::max() - late, 24h * 365);
  EXPECT_GT(early - WallTime::min(), 24h * 365);

  EXPECT_FALSE(TimeOf(nullptr));
  // 29 February moves to 1 March, as a calendar does it.
  WallTime leap = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29));
  EXPECT_EQ(AddYears(leap, 1), WallTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)));
}

TEST(X509Test, HasExtension) {
  testkit::Cert plain = testkit::MakeCert({});
  testkit::Cert marked = testkit::MakeCert({.Extensions = {{"2.25.1977284521", "DER:30:00"}}});
  EXPECT_TRUE(HasExtension(marked.X509.get(), "2.25.1977284521"));
  EXPECT_FALSE(HasExtension(plain.X509.get(), "2.25.1977284521"));
  EXPECT_FALSE(HasExtension(plain.X509.get(), "not an oid"));
}

}  // namespace
}  // namespace quarn::base::x509
