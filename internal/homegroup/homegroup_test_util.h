// Test fixtures of the home group: a group root, group file texts and a local
// identity as the viewer holds it.
#pragma once

#include <openssl/x509v3.h>

#include <string>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/tls.h"
#include "internal/base/x509.h"
#include "internal/testkit/certs.h"

namespace quarn::homegroup::testing {

using namespace std::chrono_literals;

inline testkit::CertSpec RootSpec(std::chrono::system_clock::duration remaining = 24h * 365 * 20) {
  testkit::CertSpec s;
  s.CommonName = "Home Root";
  s.IsCA = true;
  s.KeyUsage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
  s.NotBefore = std::chrono::system_clock::now() - 1h;
  s.NotAfter = std::chrono::system_clock::now() + remaining;
  return s;
}

// A member certificate as an agent of the group holds it.
inline testkit::CertSpec AgentSpec(std::vector<std::string> eku = {"serverAuth"}) {
  testkit::CertSpec s;
  s.CommonName = "agent";
  s.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
  s.ExtKeyUsage = std::move(eku);
  return s;
}

// The home_group value for a root and the key put beside it.
inline std::string GroupValue(const testkit::Cert& root, EVP_PKEY* key, int version = 1) {
  base::json::Value v = base::json::Value::object();
  v["Version"] = version;
  v["RootDER"] = base::Base64Encode(root.DER);
  v["KeyDER"] = base::Base64Encode(*base::x509::PKCS8DER(key));
  std::string text = base::json::Dump(v);
  return base::Base64Encode(base::AsBytes(text));
}

inline std::string GroupFile(const testkit::Cert& root) {
  return "[quarn-remote]\nhome_group = " + GroupValue(root, root.Key.get()) + "\n";
}

inline base::tls::KeyPair KeyPairOf(const testkit::Cert& c) {
  return base::tls::KeyPair(c.X509.get(), c.Key.get());
}

// A viewer identity: self-signed, client authentication.
inline testkit::Cert LocalIdentity() {
  testkit::CertSpec s;
  s.CommonName = "viewer-host";
  s.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
  s.ExtKeyUsage = {"clientAuth"};
  return testkit::MakeCert(s);
}

}  // namespace quarn::homegroup::testing
