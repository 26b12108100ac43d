/*
 * Builds the names under which files from other computers are stored. The sender's name becomes a
 * prefix, InboundName joins it to the file name, which is appended as given, and Numbered varies a
 * result that is already taken. The functions share no state.
 */
#include "internal/quarnsync/names.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quarn::quarnsync {

namespace {

constexpr std::size_t kPrefixBytes = 64;

bool unsafeInName(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '.':
    case '/':
    case '\\':
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ComputerPrefix(std::string_view computer) {
  std::string out;
  for (std::size_t pos = 0; pos < computer.size();) {
    const base::text::Rune r = base::text::DecodeRune(computer, pos);
    pos += r.Size;
    if (unsafeInName(r.Value)) {
      out.push_back('_');
    } else {
      base::text::AppendRune(out, r.Value);
    }
    // Checked after a whole character is appended, so no character is cut: 63 bytes and a 3-byte
    // character give 66.
    if (out.size() >= kPrefixBytes) break;
  }
  const std::size_t first = out.find_first_not_of(" _");
  if (first == std::string::npos) return "Computer";
  const std::size_t last = out.find_last_not_of(" _");
  return out.substr(first, last - first + 1);
}

std::string InboundName(std::string_view computer, std::string_view quarn_id, std::string_view name,
                        bool clash) {
  std::string out = ComputerPrefix(computer);
  if (clash && !quarn_id.empty()) {
    out.push_back('-');
    for (const char c : quarn_id) {
      if (c != '-') out.push_back(c);
    }
  }
  out.push_back('-');
  out.append(name);
  return out;
}

std::string Numbered(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  std::size_t dot = name.rfind('.');
  // For ".env" the dot moves to the end, so the number follows the whole name.
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace quarn::quarnsync
