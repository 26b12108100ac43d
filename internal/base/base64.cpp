/*
 * Converts bytes to padded base64 text and back. Both directions work in groups, three bytes to
 * four characters, packing each group into one 24-bit number and cutting it up again. Encoding and
 * decoding share one alphabet, with the reverse table built from it at compile time. Decoding
 * strips line breaks first, so its length and padding checks see only the remaining characters.
 */
#include "internal/base/base64.h"

#include <array>

namespace quarn::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1. That includes '=', so the decoder must recognise
// valid padding before it looks a character up.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = decodeTable();

}  // namespace

// Both directions size their output once and write through a pointer: the
// texts run to many megabytes (a broker's reply, a file in a message).
std::string Base64Encode(base::ByteView data) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const std::uint8_t* in = data.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits: "f" (0x66) splits into 25 and 32, giving "Zg==".
    unsigned v = in[i] << 16;
    if (left == 2) v |= in[i + 1] << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

base::Result<base::Bytes> Base64Decode(std::string_view text) {
  // Line breaks are dropped first.
  std::string clean(text.size(), '\0');
  std::size_t size = 0;
  {
    char* c = clean.data();
    for (const char ch : text) {
      if (ch != '\r' && ch != '\n') c[size++] = ch;
    }
  }
  if (size % 4 != 0) return base::Fail("illegal base64 data: bad length");
  base::Bytes out(size / 4 * 3);
  std::uint8_t* o = out.data();
  std::size_t written = 0;
  const char* c = clean.data();
  for (std::size_t i = 0; i < size; i += 4) {
    const bool last = i + 4 == size;
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char ch = c[i + j];
      // In an earlier group '=' falls through to the table and fails, which is how "Zg==Zg==" is
      // refused.
      if (ch == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // Padding only at the very end, and nothing after it.
      if (pad > 0) return base::Fail("illegal base64 data: misplaced padding");
      v[j] = kDecode[static_cast<unsigned char>(ch)];
      if (v[j] < 0) return base::Fail("illegal base64 data: invalid character");
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    o[written++] = static_cast<std::uint8_t>(n >> 16);
    // Each '=' stands for one byte less: "Zm8=" yields two bytes, "Zg==" one.
    if (pad < 2) o[written++] = static_cast<std::uint8_t>(n >> 8);
    if (pad < 1) o[written++] = static_cast<std::uint8_t>(n);
  }
  out.resize(written);
  return out;
}

}  // namespace quarn::base
