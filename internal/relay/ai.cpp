/*
 * Reads the grant extension of an AI certificate and decides whether a relay may act on that
 * certificate. VerifyAIViewer adds the time checks to TrustAIViewer, which gets the grant through
 * parseAIGrant and parseAIGrantValue and leaves address and chain to trustViewer. The grant parser
 * works on the DER strictly and uses the same identifier and name rules as the login code. No
 * state is kept between calls, and a grant is handed out only after its seven fields have passed.
 */
#include "internal/relay/ai.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/x509.h"
#include "internal/relay/ai_internal.h"
#include "internal/relay/trust.h"
#include "internal/relay/trust_internal.h"

namespace quarn::relay {

namespace text = base::text;

namespace {

constexpr std::size_t kMaxAIName = 80;
constexpr std::size_t kMaxLabel = 128;

// Frees the elements along with the stack; freeing the stack alone would leak each parsed
// ASN1_TYPE.
struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Sequence = std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree>;

// A DER SEQUENCE with nothing after it.
Sequence parseSequence(base::ByteView der) {
  // d2i takes its length as a long, so a larger size must be refused before the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later caller could
  // take them for its own failure.
  ERR_clear_error();
  // d2i moves p past what it read, so p short of the end means trailing bytes.
  if (!seq || p != der.data() + der.size()) return nullptr;
  return seq;
}

bool isCharacterString(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
      return true;
    default:
      return false;
  }
}

// The text of a character string of any type, as UTF-8.
std::optional<std::string> stringOf(const ASN1_TYPE* t, bool utf8_only) {
  // ASN1_TYPE holds a union: value.asn1_string may be read only once the type is known to be a
  // string.
  if (t == nullptr || !isCharacterString(t->type)) return std::nullopt;
  if (utf8_only && t->type != V_ASN1_UTF8STRING) return std::nullopt;
  unsigned char* out = nullptr;
  // On success OpenSSL allocates out and the caller frees it. The returned length is used instead
  // of a terminator, so zero bytes inside the text survive for the later checks to see.
  int n = ASN1_STRING_to_UTF8(&out, t->value.asn1_string);
  ERR_clear_error();
  if (n < 0) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

// Gives nothing for another type or for an integer that does not fit in 64 signed bits.
std::optional<std::int64_t> integerOf(const ASN1_TYPE* t) {
  if (t == nullptr || t->type != V_ASN1_INTEGER) return std::nullopt;
  std::int64_t v = 0;
  if (ASN1_INTEGER_get_int64(&v, t->value.integer) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return v;
}

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Accepts "g:" with an aiID (2 + 43 = 45 characters) or "m:" with 64 lowercase hex digits (2 + 64
// = 66). Uppercase hex is refused.
bool validTarget(std::string_view t) {
  if (t.starts_with("g:")) return aiID(t.substr(2));
  if (t.starts_with("m:")) return t.size() == 66 && lowerHex(t.substr(2));
  return false;
}

// U+2028 and U+2029 have Unicode categories of their own, neither control nor format, so they need
// a separate test.
bool separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool aiID(std::string_view s) {
  // 43 characters carry 258 bits: the last one's two low bits must be zero.
  if (s.size() != 43) return false;
  for (char c : s) {
    if (base64URLValue(c) < 0) return false;
  }
  // 'A' (0) and 'E' (4) may come last, 'B' (1) may not. Without this test several spellings would
  // decode to the same 32 bytes.
  return (base64URLValue(s.back()) & 0x3) == 0;
}

// The limit counts bytes, not characters: 40 two-byte letters fill it. White space is refused only
// as the first or last character, so "night ops" passes.
bool aiName(std::string_view s) {
  if (s.empty() || s.size() > kMaxAIName) return false;
  bool first = true;
  char32_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    if (first && text::IsSpace(r.Value)) return false;
    if (text::IsControl(r.Value) || text::IsFormat(r.Value) || separator(r.Value)) return false;
    first = false;
    last = r.Value;
    i += r.Size;
  }
  return !text::IsSpace(last);
}

bool validAICode(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is tested first, which keeps the indexes that follow in range.
  return s.size() == 7 && digit(s[0]) && digit(s[1]) && digit(s[2]) && s[3] == ' ' && digit(s[4]) &&
         digit(s[5]) && digit(s[6]);
}

// Cleans the label where aiName would refuse it: "desk\nline" becomes "deskline". The result can
// be empty.
std::string aiDeviceLabel(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    i += r.Size;
    char32_t c = r.Value;
    if (c == 0 || c == '\n' || c == '\r' || c == text::kReplacement || text::IsControl(c) ||
        text::IsFormat(c) || separator(c)) {
      continue;
    }
    std::string rune;
    text::AppendRune(rune, c);
    // The size is checked before a character is added, so none is cut in half: at 126 bytes a
    // three-byte character would make 129 and ends the label. Stopping here, not skipping, keeps
    // later shorter characters from closing the gap.
    if (out.size() + rune.size() > kMaxLabel) break;
    out += rune;
  }
  // Trimming comes after the cut, so a space left at the end by the limit goes too.
  return std::string(text::TrimSpace(out));
}

base::Result<AIGrant> parseAIGrantValue(base::ByteView der, bool critical) {
  if (!critical) return base::Fail(ErrNotTrusted);
  Sequence seq = parseSequence(der);
  // The exact count also guarantees that at(0) to at(6) find an element.
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 7) return base::Fail(ErrNotTrusted);
  auto at = [&](int i) { return sk_ASN1_TYPE_value(seq.get(), i); };
  AIGrant g;
  auto version = integerOf(at(0));
  auto account = stringOf(at(1), false);
  auto revision = stringOf(at(2), false);
  // Name and parent name must be UTF8String, while the two identifiers may use another character
  // string type.
  auto name = stringOf(at(3), true);
  auto parent = stringOf(at(4), true);
  auto rights = integerOf(at(5));
  // Each optional is tested before it is dereferenced, so the order within a pair matters. Rights
  // must fit in seven bits: 127 passes, 128 does not.
  if (!version || *version != 1 || !account || !aiID(*account) || !revision || !aiID(*revision) ||
      !name || !aiName(*name) || !parent || !aiName(*parent) || !rights || *rights < 0 ||
      *rights > 127) {
    return base::Fail(ErrNotTrusted);
  }
  const ASN1_TYPE* targets = at(6);
  if (targets->type != V_ASN1_SEQUENCE) return base::Fail(ErrNotTrusted);
  // For a SEQUENCE, ASN1_TYPE keeps the complete encoding with tag and length, so parseSequence
  // can read it again as it stands.
  const ASN1_STRING* encoded = targets->value.sequence;
  Sequence list = parseSequence(base::ByteView(
      ASN1_STRING_get0_data(encoded), static_cast<std::size_t>(ASN1_STRING_length(encoded))));
  // An empty list is accepted, and 32 targets are the most. Order and duplicates are kept as
  // encoded.
  if (!list || static_cast<std::size_t>(sk_ASN1_TYPE_num(list.get())) > kMaxAITargets) {
    return base::Fail(ErrNotTrusted);
  }
  for (int i = 0; i < sk_ASN1_TYPE_num(list.get()); ++i) {
    auto target = stringOf(sk_ASN1_TYPE_value(list.get(), i), false);
    if (!target || !validTarget(*target)) return base::Fail(ErrNotTrusted);
    g.Targets.push_back(std::move(*target));
  }
  g.Version = *version;
  g.Account = std::move(*account);
  g.Revision = std::move(*revision);
  g.Name = std::move(*name);
  g.ParentName = std::move(*parent);
  g.Rights = *rights;
  return g;
}

base::Result<AIGrant> parseAIGrant(X509* cert) {
  if (cert == nullptr) return base::Fail(ErrNotTrusted);
  // The 1 makes OpenSSL accept only the dotted number form and no object names. The object is ours
  // to free.
  ASN1_OBJECT* oid = OBJ_txt2obj(kAIGrantOID, 1);
  if (oid == nullptr) return base::Fail(ErrNotTrusted);
  int index = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  if (index < 0) return base::Fail(ErrNotTrusted);
  // The extension and its value still belong to the certificate, so neither is freed here.
  X509_EXTENSION* ext = X509_get_ext(cert, index);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  return parseAIGrantValue(base::ByteView(ASN1_STRING_get0_data(value),
                                          static_cast<std::size_t>(ASN1_STRING_length(value))),
                           X509_EXTENSION_get_critical(ext) != 0);
}

bool Same(const AIGrant* a, const AIGrant* b) {
  // Once one pointer is null, a == b holds only if both are.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

base::Result<TrustedAI> TrustAIViewer(X509* cert, const std::vector<X509*>& roots,
                                      const std::vector<std::string>& accepted,
                                      const std::vector<std::string>& also_accepted,
                                      base::WallTime at) {
  // This must come first: it refuses a null certificate before NotAfter and NotBefore read it.
  QUARN_ASSIGN_OR_RETURN(AIGrant grant, parseAIGrant(cert));
  // A span of exactly 360 seconds passes; 361 does not.
  if (base::x509::NotAfter(cert) - base::x509::NotBefore(cert) > kMaxAICertificateSpan) {
    return base::Fail(ErrNotTrusted);
  }
  QUARN_ASSIGN_OR_RETURN(std::string email,
                         trustViewer(cert, roots, accepted, also_accepted, at, true));
  return TrustedAI{std::move(email), std::move(grant)};
}

base::Result<TrustedAI> VerifyAIViewer(X509* cert, const std::vector<X509*>& roots,
                                       const std::vector<std::string>& accepted,
                                       std::chrono::nanoseconds tolerance,
                                       const std::vector<std::string>& also_accepted,
                                       base::WallTime at) {
  // Trust is settled before time, so a ClockError is reported only for a certificate that passed
  // the trust rules.
  QUARN_ASSIGN_OR_RETURN(TrustedAI trusted,
                         TrustAIViewer(cert, roots, accepted, also_accepted, at));
  QUARN_RETURN_IF_ERROR(inTime(cert, at, tolerance, tolerance));
  base::WallTime issued = Issued(cert);
  if (issued > at + tolerance) {
    // In whole seconds first: certificate times can lie further apart than
    // nanoseconds count.
    using std::chrono::seconds;
    auto secs = std::chrono::duration_cast<seconds>(issued.time_since_epoch()).count() -
                std::chrono::duration_cast<seconds>(at.time_since_epoch()).count();
    // A century is about 3.15e18 nanoseconds, within the 9.22e18 that 64 bits hold.
    constexpr std::int64_t kCentury = std::int64_t{100} * 365 * 24 * 3600;
    auto skew =
        std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(std::min(secs, kCentury)));
    // Below the century the exact difference replaces the one in whole seconds. With a tolerance
    // of 60 s, a certificate issued 90.5 s ahead gives a skew of 90.5 s; one 300 years ahead gives
    // the capped century.
    if (secs < kCentury) skew = std::chrono::duration_cast<std::chrono::nanoseconds>(issued - at);
    return base::Fail(base::Error::Typed(ClockError{skew, false, ""}));
  }
  return trusted;
}

}  // namespace quarn::relay
