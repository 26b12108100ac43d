// The local terminal of a shell session: raw mode while the remote shell
// runs, its mode put back afterwards, and the window size.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

#include "internal/base/error.h"

namespace quarn::shellclient::internal {

struct WindowSize {
  std::uint16_t Columns = 0;
  std::uint16_t Rows = 0;
  bool operator==(const WindowSize&) const = default;
};

// Used when neither standard output nor standard input tells a size.
inline constexpr WindowSize kFallbackSize{120, 30};

class Terminal {
 public:
  // Puts `in` into raw mode. Input that is no terminal stays as it is and
  // gives a terminal without a saved mode.
  static base::Result<Terminal> Open(int in, int out);

  // Puts the saved mode back; does nothing without one.
  void Restore();
  // The size of `out`, else of `in`, when both values lie in 1..1000; else
  // kFallbackSize.
  WindowSize Size() const;
  bool Raw() const { return saved_.has_value(); }

 private:
  Terminal(int in, int out) : in_(in), out_(out) {}
  int in_;
  int out_;
  std::optional<termios> saved_;
};

}  // namespace quarn::shellclient::internal
