// The viewer's log: lines to standard error with date and time, most carrying
// an area prefix such as "[RELAY]".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quarn::base {

// Writes one line: "2006/01/02 15:04:05 " followed by the text. Lines of an
// area go through a Logger.
void LogLine(std::string_view text);

// The log of one area: each line reads "2006/01/02 15:04:05 [AREA] text".
// One object per area, e.g. `const base::Logger relay_log{"RELAY"};` then
// `relay_log.Printf("unavailable: {}", err);`. Never log a secret: keys,
// passwords, tokens and clipboard contents stay out of every line.
class Logger {
 public:
  explicit Logger(std::string area) : prefix_(fmt::format("[{}] ", area)) {}

  // Writes "[AREA] " and `text` as it is, braces included.
  void Print(std::string_view text) const;
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) const {
    Print(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  std::string prefix_;
};

// Replaces where log lines go (tests capture them); nullptr restores
// standard error. The sink receives the whole line with prefix and newline.
// It runs under the logger's lock, which keeps lines whole and lets
// SetLogSink(nullptr) return only once no call of the old sink is running
// (test fixtures rely on that); so a sink must not log.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace quarn::base
