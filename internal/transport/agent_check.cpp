/*
 * Decides whether the one certificate an agent presented is accepted, and returns the fingerprint
 * of its key. The version, the count and the session's earlier key are checked first, then
 * home-group membership, the expected key and the pin store in that order. The pin store is
 * consulted only when neither the group nor an expected key has settled the matter.
 */
#include "internal/transport/agent_check.h"

#include <openssl/ssl.h>

#include "internal/base/x509.h"
#include "internal/homegroup/verify.h"
#include "internal/transport/fingerprint.h"

namespace quarn::transport {

using base::Fail;
using base::Result;

Result<std::string> CheckAgentCertificate(const AgentCheck& check, int tls_version,
                                          std::span<const base::Bytes> certificates,
                                          base::WallTime now) {
  if (tls_version != TLS1_3_VERSION || certificates.size() != 1) {
    return Fail("expected one TLS 1.3 agent certificate");
  }
  const base::Bytes& der = certificates.front();
  QUARN_ASSIGN_OR_RETURN(base::x509::X509Handle cert, base::x509::ParseCertificate(der));
  QUARN_ASSIGN_OR_RETURN(std::string key, KeyFingerprint(der));
  // Compared ahead of the routes below, so a second channel can't end at another agent whose key
  // would pass by itself.
  if (!check.RecordedKey.empty() && check.RecordedKey != key) {
    return Fail("video/control agent keys differ");
  }
  if (check.HomeGroup) {
    // The same result is read in opposite ways: membership accepts the agent on the group route
    // and refuses it under ConfirmFirstUse.
    base::Status member = homegroup::Verify(cert.get(), &check.HomeGroup->Roots,
                                            homegroup::Purpose::kServerAuth, now);
    if (!check.ConfirmFirstUse) {
      if (!member) return Fail(member.error());
      return key;  // trusted by the group: no pin, no expected key
    }
    // A group computer must be opened through the home group.
    if (member) return Fail(ErrInHomeGroup);
  }
  if (!check.ExpectedKey.empty()) {
    if (check.ExpectedKey != key) {
      return Fail(base::Error::Typed(KeyMismatchError{check.ExpectedKey, key}));
    }
    return key;
  }
  // Never accept an agent unchecked.
  if (!check.PinStore) return Fail("TLS requires a fingerprint store");
  QUARN_RETURN_IF_ERROR(check.PinStore->Check(check.PinIdentity, key, CertificateFingerprint(der),
                                              check.ConfirmFirstUse));
  return key;
}

}  // namespace quarn::transport
