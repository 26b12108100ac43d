/*
 * Decides whether a viewer certificate is accepted and measures how far the local clock is from
 * the relay's. CheckViewerCertificate parses the delivered bytes and compares the key, then goes
 * through VerifyViewer to verifyViewer, which runs trustViewer for usage, address and chain and
 * only then inTime for the certificate's dates. Because of that order, a ClockError from these
 * checks concerns a certificate that passed the other rules. SkewOf and inTime both measure from
 * Issued, and RelayClock keeps an accepted skew in atomics for later calls of Now.
 */
#include "internal/relay/trust.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/x509.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/trust_internal.h"

namespace quarn::relay {

using base::x509::HasExtension;
using base::x509::NotAfter;
using base::x509::NotBefore;

namespace {

constexpr std::string_view kClockTail =
    "; set it right (Windows: Settings \u2192 Time & language \u2192 Date & time \u2192 Sync now)";

std::chrono::nanoseconds absolute(std::chrono::nanoseconds d) {
  // The lowest value has no positive counterpart in 64 bits, so negating it would overflow. since
  // returns exactly this value when a difference runs off the negative end.
  if (d == std::chrono::nanoseconds::min()) return std::chrono::nanoseconds::max();
  return d < d.zero() ? -d : d;
}

// The upper bound is applied last and wins when lo > hi, as for a certificate whose NotBefore
// equals its NotAfter once a second is taken off the end. std::clamp leaves that case undefined.
base::WallTime clamp(base::WallTime t, base::WallTime lo, base::WallTime hi) {
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  return t;
}

// a - b, held at the ends of the range: certificate times reach back to
// year 1 and forward to 9999, further apart than nanoseconds can count.
std::chrono::nanoseconds since(base::WallTime a, base::WallTime b) {
  using std::chrono::nanoseconds;
  auto x = std::chrono::duration_cast<nanoseconds>(a.time_since_epoch()).count();
  auto y = std::chrono::duration_cast<nanoseconds>(b.time_since_epoch()).count();
  nanoseconds::rep d = 0;
  // The subtraction overflows only when the signs differ, so the sign of y gives the direction:
  // taking away a negative y runs off the top, a positive one off the bottom.
  if (__builtin_sub_overflow(x, y, &d)) return y < 0 ? nanoseconds::max() : nanoseconds::min();
  return nanoseconds(d);
}

bool isCA(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0; }

// The one e-mail address among the subject alternative names, or "" when
// there is none or more than one.
std::string onlyEmail(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return "";
  std::string email;
  int count = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_EMAIL) continue;
    ++count;
    const ASN1_IA5STRING* s = name->d.rfc822Name;
    // Copied with its length, so a zero byte inside the address stays in the string and cannot
    // shorten it to another address. names still owns the bytes, so the copy comes before the
    // free.
    email.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                 static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  return count == 1 ? email : "";
}

// Extended key usage exactly client authentication.
bool onlyClientAuth(X509* cert) {
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return false;
  bool ok =
      sk_ASN1_OBJECT_num(eku) == 1 && OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)) == NID_client_auth;
  EXTENDED_KEY_USAGE_free(eku);
  return ok;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Tolerates the leaf's AI grant, the one critical extension OpenSSL does not
// know that the caller has handled (checked before the chain is verified).
int grantHandled(int ok, X509_STORE_CTX* ctx) {
  // The error does not say which extension was met, so this relies on trustViewer having run
  // onlyGrantUnhandled first. Depth 0 is the leaf; the same error on the root stays a failure.
  if (ok == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION &&
      X509_STORE_CTX_get_error_depth(ctx) == 0) {
    return 1;
  }
  return ok;
}

// True when every critical extension of the certificate that OpenSSL does not
// handle is the AI grant.
bool onlyGrantUnhandled(X509* cert) {
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (X509_EXTENSION_get_critical(ext) == 0 || X509_supported_extension(ext) == 1) continue;
    char oid[80];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    if (std::string_view(oid) != kAIGrantOID) return false;
  }
  return true;
}

// Chain verification with `root` as the only anchor, for client
// authentication, at `at`.
bool chainVerifies(X509* cert, X509* root, base::WallTime at, bool grant_handled) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  // The store takes its own reference to root, so freeing the store leaves the caller's
  // certificate alive. The null chain means no intermediates: root must have issued the leaf
  // directly.
  if (store != nullptr && ctx != nullptr && X509_STORE_add_cert(store, root) == 1 &&
      X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
    // Lets root end the chain even when it is not self-signed; without the flag OpenSSL would go
    // on looking for its issuer.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Set after X509_STORE_CTX_init, which installs a callback itself and would overwrite this
    // one.
    if (grant_handled) X509_STORE_CTX_set_verify_cb(ctx, grantHandled);
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string roughly(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  d = absolute(d);
  auto secs = duration<double>(d).count();
  if (d >= hours(2)) return fmt::format("{:.0f} hours", secs / 3600);
  if (d >= minutes(2)) return fmt::format("{:.0f} minutes", secs / 60);
  if (d < seconds(10)) return fmt::format("{:.1f} seconds", secs);
  return fmt::format("{:.0f} seconds", secs);
}

std::string ClockError::Message() const {
  return fmt::format("{}'s clock is {}{} {} the relay's{}",
                     Computer.empty() ? "this computer" : Computer, AtLeast ? "at least " : "",
                     roughly(Skew), Skew < Skew.zero() ? "ahead of" : "behind", kClockTail);
}

bool IsClockRefusal(std::string_view text) {
  return text.find("'s clock is ") != std::string_view::npos && text.ends_with(kClockTail);
}

base::WallTime Issued(X509* cert) {
  if (HasExtension(cert, kAIGrantOID)) return NotAfter(cert) - std::chrono::seconds(60);
  return NotBefore(cert) + std::chrono::minutes(5);
}

base::Result<std::chrono::nanoseconds> SkewOf(X509* cert, base::WallTime local) {
  auto skew = since(Issued(cert), local);
  if (absolute(skew) <= kClockSlack) return skew;
  return base::Fail(base::Error::Typed(ClockError{skew, false, ""}));
}

base::Status RelayClock::Learn(X509* cert, base::WallTime local) {
  QUARN_ASSIGN_OR_RETURN(auto skew, SkewOf(cert, local));
  // The offset is stored before the flag, so a thread that sees Learned() true also reads an
  // offset that was learned. On a skew error the macro has already returned and both keep their
  // old values.
  offset_.store(skew.count());
  learned_.store(true);
  return base::Ok();
}

base::WallTime RelayClock::Now(base::Clock& clock) const {
  return clock.Wall() + std::chrono::duration_cast<base::WallTime::duration>(Offset());
}

RelayClock& ProcessRelayClock() {
  static RelayClock clock;
  return clock;
}

base::Result<std::string> trustViewer(X509* cert, const std::vector<X509*>& roots,
                                      const std::vector<std::string>& accepted,
                                      const std::vector<std::string>& also_accepted,
                                      base::WallTime at, bool grant_handled) {
  if (cert == nullptr || isCA(cert)) return base::Fail(ErrNotTrusted);
  if (grant_handled && !onlyGrantUnhandled(cert)) return base::Fail(ErrNotTrusted);
  if ((X509_get_extension_flags(cert) & EXFLAG_INVALID) != 0) return base::Fail(ErrNotTrusted);
  if ((X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0 ||
      X509_get_key_usage(cert) != KU_DIGITAL_SIGNATURE || !onlyClientAuth(cert)) {
    return base::Fail(ErrNotTrusted);
  }
  std::string email = onlyEmail(cert);
  auto checked = Email(email);
  // The address must already be in the form Email returns; one that Email would rewrite is
  // refused, not matched in its rewritten form.
  if (!checked || *checked != email) return base::Fail(ErrNotTrusted);
  if (!contains(accepted, email) || !contains(also_accepted, email)) {
    return base::Fail(ErrNotTrusted);
  }
  for (X509* root : roots) {
    if (root == nullptr || !isCA(root)) continue;
    if ((X509_get_extension_flags(root) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(root) & KU_KEY_CERT_SIGN) == 0) {
      continue;
    }
    // Picks the root by key, so roots sharing a subject name are told apart. A mismatch can leave
    // entries in OpenSSL's error queue, which later calls on this thread could take for their own.
    int signed_by = X509_verify(cert, X509_get0_pubkey(root));
    ERR_clear_error();
    if (signed_by != 1) continue;
    if (at > NotAfter(root) || at < NotBefore(root) - kClockSlack) continue;
    // The certificate's own time is judged by inTime alone. OpenSSL counts the
    // second of NotAfter as expired, so the window ends one second earlier.
    base::WallTime when = clamp(at, NotBefore(cert), NotAfter(cert) - std::chrono::seconds(1));
    // If the root starts 4 minutes after at, when moves up to that start so that OpenSSL accepts
    // the root. If the two windows do not overlap, when ends up outside the certificate's and the
    // chain check fails.
    when = clamp(when, NotBefore(root), NotAfter(root) - std::chrono::seconds(1));
    if (chainVerifies(cert, root, when, grant_handled)) return email;
  }
  return base::Fail(ErrNotTrusted);
}

base::Status inTime(X509* cert, base::WallTime at, std::chrono::nanoseconds before,
                    std::chrono::nanoseconds after) {
  if (at < NotBefore(cert) - before) {
    // Measured from the issue time, not from NotBefore: without the AI grant, one minute before
    // NotBefore gives 6 minutes. It is a lower bound, since the relay's clock has run on after
    // issuing.
    auto skew = since(Issued(cert), at);
    return base::Fail(base::Error::Typed(ClockError{skew, true, ""}));
  }
  if (at > NotAfter(cert) + after) return base::Fail(ErrNotTrusted);
  return base::Ok();
}

base::Result<std::string> verifyViewer(X509* cert, const std::vector<X509*>& roots,
                                       const std::vector<std::string>& accepted,
                                       const std::vector<std::string>& also_accepted,
                                       base::WallTime at, std::chrono::nanoseconds before,
                                       std::chrono::nanoseconds after) {
  QUARN_ASSIGN_OR_RETURN(std::string email, trustViewer(cert, roots, accepted, also_accepted, at));
  QUARN_RETURN_IF_ERROR(inTime(cert, at, before, after));
  return email;
}

base::Result<std::string> VerifyViewer(X509* cert, const std::vector<X509*>& roots,
                                       const std::vector<std::string>& accepted,
                                       const std::vector<std::string>& also_accepted,
                                       base::WallTime at) {
  if (cert == nullptr || HasExtension(cert, kAIGrantOID)) return base::Fail(ErrNotTrusted);
  // No slack at the start, because Issued already takes NotBefore to lie 5 minutes before the
  // issue time; the end gets 5 minutes.
  return verifyViewer(cert, roots, accepted, also_accepted, at, std::chrono::nanoseconds(0),
                      kClockSlack);
}

base::Status CheckViewerCertificate(base::ByteView cert_der, base::ByteView ca_der,
                                    base::ByteView spki, const std::string& email,
                                    base::WallTime at) {
  auto cert = base::x509::ParseCertificate(cert_der);
  if (!cert) return base::Fail("the relay delivered an unreadable certificate");
  auto ca = base::x509::ParseCertificate(ca_der);
  if (!ca) return base::Fail("the relay delivered an unreadable CA");
  auto own = base::x509::SubjectPublicKeyInfo(cert_der);
  if (!own || !std::ranges::equal(*own, spki)) {
    return base::Fail("the delivered certificate is for another key");
  }
  auto verified = VerifyViewer(cert->get(), {ca->get()}, {email}, {email}, at);
  if (verified) return base::Ok();
  // A ClockError goes back unchanged, so the caller can still find it with As and show its text.
  // Other causes become one message naming the address.
  if (verified.error().As<ClockError>() != nullptr) return base::Fail(verified.error());
  return base::Fail("the delivered certificate is not valid for " + email);
}

}  // namespace quarn::relay
