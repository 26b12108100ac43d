/*
 * Decides whether a certificate may serve as a group's root and whether another is a member of
 * that group. RootPool accepts one self-signed P-256 CA and wraps it in a pool, which Verify then
 * takes as its only trust anchors. Verify checks the member's own extensions first and leaves
 * signature, dates and chain to OpenSSL, answering every refusal with ErrOtherGroup.
 */
#include "internal/homegroup/verify.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "internal/base/x509.h"

namespace quarn::homegroup {

using base::Fail;
using base::Result;
using base::Status;
using base::WallTime;
using base::x509::X509Handle;
namespace x509 = base::x509;

namespace {

const base::Error& errInvalidCA() {
  static const base::Error kInvalidCA{"invalid or expired home CA"};
  return kInvalidCA;
}

Result<base::Bytes> nameDER(const X509_NAME* name) {
  // Starting from null makes OpenSSL allocate the buffer, which is why it is released with
  // OPENSSL_free after copying.
  unsigned char* buf = nullptr;
  int n = i2d_X509_NAME(name, &buf);
  if (n <= 0) return Fail(x509::OpenSSLError("x509: encoding a name"));
  base::Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

bool validAt(X509* cert, WallTime now) {
  auto from = x509::TimeOf(X509_get0_notBefore(cert));
  auto until = x509::TimeOf(X509_get0_notAfter(cert));
  // Both ends are inclusive, and a date that can't be read counts as not valid.
  return from && until && now >= *from && now <= *until;
}

// The certificate's only extended key usage, or NID_undef when it has none,
// several, or an unreadable extension.
int onlyExtKeyUsage(X509* cert) {
  int crit = 0;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) return NID_undef;
  int nid = NID_undef;
  if (sk_ASN1_OBJECT_num(eku) == 1) nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0));
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return nid;
}

// A standard chain verification that must end in a root of the pool after
// exactly one step.
bool chainsToRoot(X509* cert, const CertPool& roots, Purpose purpose, WallTime now) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // Failures are gathered in ok instead of returning early, so both objects are freed on every
  // path.
  bool ok = store != nullptr && ctx != nullptr;
  for (const X509Handle& root : roots.Certificates()) {
    ok = ok && X509_STORE_add_cert(store, root.get()) == 1;
  }
  // No untrusted certificates are supplied, so an intermediate can't help to build a chain.
  ok = ok && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1;
  if (ok) {
    X509_STORE_CTX_set_purpose(
        ctx, purpose == Purpose::kServerAuth ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    X509_STORE_CTX_set_time(ctx, 0, std::chrono::system_clock::to_time_t(now));
    // Two elements are the member and its root. A root presented as its own member gives a chain
    // of one and is refused.
    ok = X509_verify_cert(ctx) == 1 && sk_X509_num(X509_STORE_CTX_get0_chain(ctx)) == 2;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  // Failed checks leave entries in the thread's OpenSSL error queue, where a later TLS call could
  // mistake them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<CertPool> RootPool(base::ByteView root_der, WallTime now) {
  auto parsed = x509::ParseCertificate(root_der);
  if (!parsed) return Fail(errInvalidCA());
  X509* root = parsed->get();
  std::uint32_t flags = X509_get_extension_flags(root);
  // The key usage flag is tested before its bits because OpenSSL reports all bits set when the
  // extension is absent.
  bool ca = !(flags & EXFLAG_INVALID) && (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA) &&
            (flags & EXFLAG_KUSAGE) && (X509_get_key_usage(root) & KU_KEY_CERT_SIGN);
  // The signature must verify with the root's own key; the name comparison below completes the
  // test for self-signed.
  ca = ca && X509_verify(root, X509_get0_pubkey(root)) == 1;
  ERR_clear_error();
  if (ca) {
    auto subject = nameDER(X509_get_subject_name(root));
    auto issuer = nameDER(X509_get_issuer_name(root));
    ca = subject && issuer && *subject == *issuer;
  }
  if (!ca || !validAt(root, now)) return Fail(errInvalidCA());
  if (!x509::IsP256(X509_get0_pubkey(root))) return Fail("invalid home CA key");
  CertPool pool;
  pool.Add(std::move(*parsed));
  return pool;
}

Status Verify(X509* cert, const CertPool* roots, Purpose purpose, WallTime now) {
  if (cert == nullptr || roots == nullptr || roots->Empty()) return Fail(ErrOtherGroup);
  // An enum can hold other values through a cast, such as 3, which would otherwise be treated as
  // client authentication.
  if (purpose != Purpose::kServerAuth && purpose != Purpose::kClientAuth) {
    return Fail(ErrOtherGroup);
  }
  std::uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_INVALID) || (flags & EXFLAG_CA)) return Fail(ErrOtherGroup);
  int want = purpose == Purpose::kServerAuth ? NID_server_auth : NID_client_auth;
  if (onlyExtKeyUsage(cert) != want) return Fail(ErrOtherGroup);
  if (!(flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) {
    return Fail(ErrOtherGroup);
  }
  if (!chainsToRoot(cert, *roots, purpose, now)) return Fail(ErrOtherGroup);
  return base::Ok();
}

}  // namespace quarn::homegroup
