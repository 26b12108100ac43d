// UTF-8 and Unicode helpers (character classes and case mapping through ICU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarn::base::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t Value;    // kReplacement for an invalid byte
  std::size_t Size;  // bytes taken; 1 for an invalid byte, 0 at the end
};

// Decodes the character at byte offset `pos`. An invalid or truncated
// sequence yields kReplacement with size 1, as a range loop over bytes does.
Rune DecodeRune(std::string_view s, std::size_t pos = 0);
void AppendRune(std::string& out, char32_t c);

bool ValidUTF8(std::string_view s);
// Replaces every invalid byte by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);
// Number of characters, counting each invalid byte as one.
std::size_t RuneCount(std::string_view s);

// Character classes (Unicode White_Space; general categories Cc and Cf).
bool IsSpace(char32_t c);
bool IsControl(char32_t c);
bool IsFormat(char32_t c);
bool IsLetter(char32_t c);
bool IsDigit(char32_t c);
// The value 0 to 9 of a Unicode decimal digit; -1 for any other character.
int DigitValue(char32_t c);
// Letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t c);
// True when any character is a control (Cc) or format (Cf) character.
bool HasControlOrFormat(std::string_view s);

// Cuts Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Case mapping of each character on its own (one character in, one out).
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t c);
std::string ToUpper(std::string_view s);
// Full, locale-independent case mapping (one character may become several).
std::string ToLowerFull(std::string_view s);
// Whether ToLower(s) == lowered, without building ToLower(s): a lookup that
// compares one name with a folder's thousands allocates nothing per name.
bool LowerIs(std::string_view s, std::string_view lowered);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Keeps at most `max_runes` characters, never cutting one in half.
std::string_view TruncateRunes(std::string_view s, std::size_t max_runes);

// Two lower-case hexadecimal digits per byte: the form of every fingerprint
// and pin the system shows or stores.
std::string LowerHex(std::span<const std::uint8_t> bytes);

// The text in double quotes with backslash escapes, as error messages show a
// value from outside ("%q"): quotes and backslashes escaped, \n, \t and the
// other C escapes for control characters, \xNN for an invalid byte, \uNNNN or
// \UNNNNNNNN for any other character that does not print.
std::string Quote(std::string_view s);

}  // namespace quarn::base::text
