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

namespace quarn::homegroup::fixtures {

using namespace std::chrono_literals;

inline testkit::CertSpec rootSpec(std::chrono::system_clock::duration remaining = 24h * 365 * 20) {
  testkit::CertSpec s;
  s.common_name = "Home Root";
  s.is_ca = true;
  s.key_usage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
  s.not_before = std::chrono::system_clock::now() - 1h;
  s.not_after = std::chrono::system_clock::now() + remaining;
  return s;
}

// A member certificate as an agent of the group holds it.
inline testkit::CertSpec agentSpec(std::vector<std::string> eku = {"serverAuth"}) {
  testkit::CertSpec s;
  s.common_name = "agent";
  s.key_usage = X509v3_KU_DIGITAL_SIGNATURE;
  s.ext_key_usage = std::move(eku);
  return s;
}

// The home_group value for a root and the key put beside it.
inline std::string groupValue(const testkit::Cert& root, EVP_PKEY* key, int version = 1) {
  base::json::Value v = base::json::Value::object();
  v["Version"] = version;
  v["RootDER"] = base::Base64Encode(root.der);
  v["KeyDER"] = base::Base64Encode(*base::x509::PKCS8DER(key));
  std::string text = base::json::Dump(v);
  return base::Base64Encode(base::AsBytes(text));
}

inline std::string groupFile(const testkit::Cert& root) {
  return "[quarn-remote]\nhome_group = " + groupValue(root, root.key.get()) + "\n";
}

inline base::tls::KeyPair keyPair(const testkit::Cert& c) {
  return base::tls::KeyPair(c.x509.get(), c.key.get());
}

// A viewer identity: self-signed, client authentication.
inline testkit::Cert localIdentity() {
  testkit::CertSpec s;
  s.common_name = "viewer-host";
  s.key_usage = X509v3_KU_DIGITAL_SIGNATURE;
  s.ext_key_usage = {"clientAuth"};
  return testkit::MakeCert(s);
}

}  // namespace quarn::homegroup::fixtures
