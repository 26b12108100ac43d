// Checks of the program's output shared by its tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace quarn::remote_client::testing {

// True when `text` is one log line "2006/01/02 15:04:05 <message>\n".
inline bool DatedLine(std::string_view text, std::string_view message) {
  constexpr std::string_view kForm = "dddd/dd/dd dd:dd:dd ";
  if (text.size() != kForm.size() + message.size() + 1 || !text.ends_with('\n')) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  return text.substr(kForm.size(), message.size()) == message;
}

}  // namespace quarn::remote_client::testing
