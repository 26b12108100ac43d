// The viewer's log: lines to standard error with date and time, most carrying
// an area prefix such as "[RELAY]".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarn::base {

// Writes one line: "2006/01/02 15:04:05 " followed by the text.
void LogLine(std::string_view text);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Replaces where log lines go (tests capture them); nullptr restores
// standard error. The sink receives the whole line with prefix and newline.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace quarn::base
