/*
 * Turns the line ends of a note into line feeds and renders the moment of its last edit as a short
 * local-time label. The functions are independent of each other and keep nothing between calls.
 */
#include "internal/postit/postit.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace quarn::postit {

std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // The line feed pushed above stands for the whole pair, so its LF is skipped; "\r\r\n" gives
    // two line feeds.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string EditedLine(const std::optional<proto::PostitEdited>& edited) {
  if (!edited) return "";
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floor division: an edit before 1970 still names its own second.
  std::int64_t seconds = edited->AtMillis / 1000;
  // Division truncates toward zero: -1 ms gives second 0 with remainder -1, and this step makes it
  // second -1.
  if (edited->AtMillis % 1000 < 0) --seconds;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return "";
  return fmt::format("last edited {} {} {:02}:{:02}", local.tm_mday,
                     kMonths[static_cast<std::size_t>(local.tm_mon) % 12], local.tm_hour,
                     local.tm_min);
}

}  // namespace quarn::postit
