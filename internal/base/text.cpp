/*
 * Handles text as UTF-8 that may contain invalid bytes: checking, repairing, classifying,
 * trimming, case mapping, comparing and quoting. Nearly all of it walks the string with
 * DecodeRune, which yields a character and the number of bytes to advance; an invalid byte yields
 * kReplacement with size 1, so a walk always moves on and picks up again at the next byte. isValid
 * tells such a byte from a genuine U+FFFD, which takes three bytes. AppendRune is the way back
 * from character to bytes, and character properties and case mappings come from ICU.
 */
#include "internal/base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace quarn::base::text {

Rune DecodeRune(std::string_view s, std::size_t pos) {
  // Size 0 occurs only here, at or past the end. A loop that advances by Size must therefore test
  // the position first, or it would not end.
  if (pos >= s.size()) return {kReplacement, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t left = s.size() - pos;
  // Tests the bound before reading, so a sequence cut off by the end of s counts as invalid
  // instead of being read past.
  auto cont = [&](std::size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
  // through to the last return.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kReplacement, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kReplacement, 1};
    // Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    char32_t c = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms (E0 80 80 would give 0) and surrogates (ED A0 80 would give U+D800).
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {kReplacement, 1};
    return {c, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kReplacement, 1};
    char32_t c = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F0 80 80 80 would be overlong, and F4 90 80 80 would give 0x110000, beyond Unicode.
    if (c < 0x10000 || c > 0x10FFFF) return {kReplacement, 1};
    return {c, 4};
  }
  return {kReplacement, 1};
}

void AppendRune(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form. Replacing them first keeps the output
  // valid and the last branch within four bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// True when the bytes at pos really encode U+FFFD (as opposed to an invalid
// byte that DecodeRune reports as U+FFFD).
bool isValid(const Rune& r) { return r.Value != kReplacement || r.Size == 3; }

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Shortcut for ASCII, which needs no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!isValid(r)) return false;
    i += r.Size;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (isValid(r)) {
      out.append(s.substr(i, r.Size));
    } else {
      // One replacement per invalid byte, so a cut-off E2 82 becomes two. Each turns one byte into
      // three, and the result can outgrow the reserved size.
      AppendRune(out, kReplacement);
    }
    i += r.Size;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // Counts each invalid byte as one character: "a", FF, "b" makes 3.
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).Size;
  return n;
}

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool IsControl(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
bool IsFormat(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }
bool IsLetter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool IsDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
// ICU returns -1 for a character without a decimal digit value.
int DigitValue(char32_t c) { return u_charDigitValue(static_cast<UChar32>(c)); }

bool IsPrint(char32_t c) {
  // The plain space is the only space that counts as printable. Others, such as U+00A0, are in a
  // separator category that the mask leaves out.
  if (c == ' ') return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool HasControlOrFormat(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // An invalid byte is judged as U+FFFD, a symbol, and so does not count here.
    if (IsControl(r.Value) || IsFormat(r.Value)) return true;
    i += r.Size;
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.Value) || !isValid(r)) break;
    start += r.Size;
  }
  std::size_t end = s.size();
  // Stopping at start keeps the two scans from crossing; text of nothing but spaces leaves an
  // empty view.
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t p = end - 1;
    while (p > start && end - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    Rune r = DecodeRune(s, p);
    // The decoded character must end exactly at end; otherwise the tail is stray continuation
    // bytes, which stay. For a final U+3000 (E3 80 80), p goes back two bytes, Size is 3, and all
    // three are dropped.
    if (p + r.Size != end || !IsSpace(r.Value) || !isValid(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

namespace {

// Maps one character to one character, though its byte length may change: U+212A (three bytes)
// lowers to "k". Mappings to several characters are out of reach, so ToUpper leaves U+00DF as it
// is.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (isValid(r)) {
      AppendRune(out, static_cast<char32_t>(f(static_cast<UChar32>(r.Value))));
    } else {
      out.push_back(s[i]);  // invalid bytes pass through untouched
    }
    i += r.Size;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return mapRunes(s, u_tolower); }
char32_t ToLowerRune(char32_t c) {
  // Surrogates and values beyond Unicode are no characters: left alone.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}
std::string ToUpper(std::string_view s) { return mapRunes(s, u_toupper); }

// Lowers the string as a whole, so context counts: a capital sigma at the end of a word becomes
// the final form, which ToLower cannot do. Invalid bytes come out as U+FFFD, except when an ICU
// step fails and ToLower(s) passes them through.
std::string ToLowerFull(std::string_view s) {
  std::string valid = ReplaceInvalidUTF8(s);
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 needs at most one unit per UTF-8 byte, so this fits with room for the terminator.
  std::vector<UChar> in(valid.size() + 1);
  int32_t in_len = 0;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &in_len, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return ToLower(s);
  std::vector<UChar> out(static_cast<std::size_t>(in_len) * 3 + 1);
  // ICU calls return at once when status already holds a failure, and warnings stay in it, so each
  // step starts from a clean value.
  status = U_ZERO_ERROR;
  int32_t out_len =
      u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), in_len, "", &status);
  if (U_FAILURE(status)) return ToLower(s);
  // A UTF-16 unit takes at most three bytes in UTF-8, so four per unit is ample. The string is cut
  // to the real length afterwards.
  std::string result(static_cast<std::size_t>(out_len) * 4 + 1, '\0');
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(result.data(), static_cast<int32_t>(result.size()), &bytes, out.data(), out_len,
              &status);
  if (U_FAILURE(status)) return ToLower(s);
  result.resize(static_cast<std::size_t>(bytes));
  return result;
}

// Gives the answer of ToLower(s) == lowered without building the lowered string. Only s is mapped:
// a capital in lowered matches nothing.
bool LowerIs(std::string_view s, std::string_view lowered) {
  std::size_t j = 0;
  std::string piece;  // one character, in the small-string buffer
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      // ASCII: u_tolower changes only A-Z.
      const char c = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : s[i];
      if (j >= lowered.size() || lowered[j] != c) return false;
      ++i;
      ++j;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    piece.clear();
    if (isValid(r)) {
      AppendRune(piece, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.Value))));
    } else {
      piece.push_back(s[i]);  // as ToLower passes it through
    }
    // j cannot pass lowered.size(), because it moves only over matched bytes; substr would throw
    // beyond that. Near the end substr returns fewer bytes, which then differ from piece.
    if (lowered.substr(j, piece.size()) != piece) return false;
    j += piece.size();
    i += r.Size;
  }
  return j == lowered.size();
}

// Folds character by character, so U+212A equals "k", but U+00DF does not equal "ss".
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    if (ra.Value != rb.Value &&
        u_foldCase(static_cast<UChar32>(ra.Value), U_FOLD_CASE_DEFAULT) !=
            u_foldCase(static_cast<UChar32>(rb.Value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    // Each side advances by its own size, as equal characters may differ in length.
    i += ra.Size;
    j += rb.Size;
  }
  // Both must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

// Returns a view into s, cut between characters: two characters of "héllo" are three bytes.
std::string_view TruncateRunes(std::string_view s, std::size_t max_runes) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max_runes; ++n) i += DecodeRune(s, i).Size;
  return s.substr(0, i);
}

std::string LowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Writes the highest digit first, with leading zeros: 0x200B in 4 digits shifts by 12, 8, 4 and
  // 0 and gives "200b".
  auto hex = [&](std::string& out, char32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back(kDigits[(v >> shift) & 15]);
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // Tested before printability, since U+FFFD is itself printable: a bad byte FF becomes \xff,
    // while a genuine U+FFFD is copied.
    if (!isValid(r)) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t c = r.Value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(i, r.Size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7F) {
            out += "\\x";
            hex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            hex(out, c, 4);
          } else {
            out += "\\U";
            hex(out, c, 8);
          }
      }
    }
    i += r.Size;
  }
  out.push_back('"');
  return out;
}

}  // namespace quarn::base::text
