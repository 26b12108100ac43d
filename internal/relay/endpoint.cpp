/*
 * Turns text typed or pasted by people into checked relay endpoints and e-mail addresses, and
 * writes endpoints back as text. ParseViewerString splits a relay string at "#" and hands both
 * halves to ParseEndpoint, which checks host and port itself and leaves the pin to ParsePin. Each
 * step folds case and trims before it compares or stores, so two spellings of one endpoint give
 * equal values. A failure comes back as one of the header's fixed errors, and the first check that
 * fails picks which.
 */
#include "internal/relay/endpoint.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/x509.h"

namespace quarn::relay {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// RFC 5322 atext.
bool atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A dot-atom: atoms of atext joined by single dots.
bool dotAtom(std::string_view s) {
  // A dot at either end would leave an empty atom there; the loop catches the remaining case, two
  // dots in a row, as in "ann..lee".
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!atext(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// A domain literal "[...]" of dtext (printable ASCII except "[", "]", "\").
bool domainLiteral(std::string_view s) {
  // Checks only the brackets and the three forbidden characters; that the text is printable rests
  // on the byte range Email has already checked. "[]" passes.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char c : s.substr(1, s.size() - 2)) {
    if (c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string Endpoint::Address() const { return fmt::format("{}:{}", Host, Port); }

std::string Endpoint::Url() const { return fmt::format("wss://{}:{}/relay/v1", Host, Port); }

base::Result<std::string> ParsePin(std::string_view text) {
  std::string_view s = base::text::TrimSpace(text);
  // The prefix is matched in lower case only: "SHA256:" stays on, and with 64 digits makes 71
  // characters, which the length check refuses.
  if (s.size() > 6 && s.starts_with("sha256:")) s.remove_prefix(7);
  if (s.size() != 64) return base::Fail(ErrBadPin);
  std::string pin;
  pin.reserve(64);
  for (char c : s) {
    char l = lowerASCII(c);
    if (!isHex(l)) return base::Fail(ErrBadPin);
    pin += l;
  }
  return pin;
}

base::Result<Endpoint> ParseEndpoint(std::string_view address, std::string_view pin) {
  std::string addr(base::text::TrimSpace(address));
  for (char& c : addr) c = lowerASCII(c);
  // The last colon splits host from port, so "::1:1" gives the host "::1", whose own colons then
  // fail hostChar.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(ErrBadAddress);
  std::string_view host = std::string_view(addr).substr(0, colon);
  std::string_view port = std::string_view(addr).substr(colon + 1);
  if (host.empty() || host.size() > 253) return base::Fail(ErrBadAddress);
  for (char c : host) {
    if (!hostChar(c)) return base::Fail(ErrBadAddress);
  }
  if (port.empty()) return base::Fail(ErrBadAddress);
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return base::Fail(ErrBadAddress);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow, however long
    // the port. Leading zeros are harmless: "04223" gives 4223.
    if (value > 65535) return base::Fail(ErrBadAddress);
  }
  if (value == 0) return base::Fail(ErrBadAddress);
  QUARN_ASSIGN_OR_RETURN(std::string p, ParsePin(pin));
  return Endpoint{std::string(host), static_cast<std::uint16_t>(value), std::move(p)};
}

base::Result<Endpoint> ParseViewerString(std::string_view text) {
  std::string_view s = base::text::TrimSpace(text);
  auto hash = s.find('#');
  if (hash == std::string_view::npos) return base::Fail(ErrBadRelayString);
  std::string_view address = s.substr(0, hash);
  std::string_view pin = s.substr(hash + 1);
  // Looked for before the "@" tail is cut off, so a "!" anywhere after the "#" gives
  // ErrAgentString, even when the address is bad too.
  if (pin.find('!') != std::string_view::npos) return base::Fail(ErrAgentString);
  if (auto at = pin.find('@'); at != std::string_view::npos) pin = pin.substr(0, at);
  return ParseEndpoint(address, pin);
}

std::string ViewerString(const Endpoint& e) {
  if (!e.Valid()) return "";
  return fmt::format("{}:{}#{}", e.Host, e.Port, e.Pin);
}

base::Result<std::string> Email(std::string_view address) {
  if (address.empty() || address.size() > 254) return base::Fail(ErrBadEmail);
  for (char c : address) {
    // Unsigned, so that a byte such as 0xC3 counts as 195 whether or not char is signed.
    auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return base::Fail(ErrBadEmail);
  }
  // Without spaces, the only addresses that read back byte for byte are a bare
  // addr-spec with a dot-atom local part (quoting, display names, angle
  // brackets and comments are all removed by a parser, so they fail).
  auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return base::Fail(ErrBadEmail);
  }
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (!dotAtom(local) || !(dotAtom(domain) || domainLiteral(domain))) {
    return base::Fail(ErrBadEmail);
  }
  // Copies up to and including the "@" unchanged, since the case of the local part may matter to
  // its mail host.
  std::string out(address.substr(0, at + 1));
  for (char c : domain) out += lowerASCII(c);
  return out;
}

std::string Fingerprint(base::ByteView data) { return base::x509::Sha256Hex(data); }

}  // namespace quarn::relay
