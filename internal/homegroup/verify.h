// Checking certificates against a home group: the root requirements and the
// member certificate check that both directions of a connection use.
#pragma once

#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/x509.h"

namespace quarn::homegroup {

// Extended key usage a member certificate is issued for.
enum class Purpose { kServerAuth = 1, kClientAuth = 2 };

inline const base::Error ErrOtherGroup{
    "This computer is in a different home group. Load its home group file or ask its "
    "administrator for access."};

// Trusted group roots.
class CertPool {
 public:
  void Add(base::x509::X509Handle cert) { certs_.push_back(std::move(cert)); }
  bool Empty() const { return certs_.empty(); }
  const std::vector<base::x509::X509Handle>& Certificates() const { return certs_; }

 private:
  std::vector<base::x509::X509Handle> certs_;
};

// A pool holding the group root after checking it: a current, self-signed CA
// (basic constraints present, certificate signing allowed, subject equal to
// issuer) with an ECDSA P-256 key. Fails with "invalid or expired home CA",
// or "invalid home CA key" for another kind of key.
base::Result<CertPool> RootPool(base::ByteView root_der, base::WallTime now);

// Succeeds when `cert` is a member certificate of the group for `purpose`:
// not a CA, exactly one extended key usage equal to the purpose, digital
// signature allowed, and chained directly to one of `roots` at `now`.
// Fails with ErrOtherGroup.
base::Status Verify(X509* cert, const CertPool* roots, Purpose purpose, base::WallTime now);

}  // namespace quarn::homegroup
