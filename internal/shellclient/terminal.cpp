/*
 * Switches a terminal to raw mode and measures its window through termios and ioctl calls on the
 * descriptors it is given. Open keeps the earlier mode in saved_, which Restore and Raw go by; no
 * destructor puts it back, so Restore has to be called.
 */
#include "internal/shellclient/terminal.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace quarn::shellclient::internal {

namespace {

constexpr std::uint16_t kMaxTerminalSide = 1000;

std::optional<WindowSize> sizeOf(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  // Both sides must fit: 0 x 0 or 1200 x 40 is refused whole, and Size goes on to its next source.
  auto fits = [](unsigned short v) { return v >= 1 && v <= kMaxTerminalSide; };
  if (!fits(ws.ws_col) || !fits(ws.ws_row)) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

}  // namespace

base::Result<Terminal> Terminal::Open(int in, int out) {
  Terminal t(in, out);
  termios mode{};
  if (::tcgetattr(in, &mode) != 0) {
    // Piped or redirected input goes through as it comes.
    if (errno == ENOTTY) return t;
    return base::Fail(base::Wrap(base::ErrnoError("tcgetattr", "", errno), "read terminal mode"));
  }
  termios raw = mode;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Without ISIG, Ctrl-C is read as byte 3 instead of raising a signal here.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read blocks until one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in, TCSANOW, &raw) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("tcsetattr", "", errno), "configure terminal"));
  }
  // Set only once the switch worked, so Restore never acts on an untouched terminal.
  t.saved_ = mode;
  return t;
}

void Terminal::Restore() {
  if (saved_) (void)::tcsetattr(in_, TCSANOW, &*saved_);
}

WindowSize Terminal::Size() const {
  if (auto s = sizeOf(out_)) return *s;
  if (auto s = sizeOf(in_)) return *s;
  return kFallbackSize;
}

}  // namespace quarn::shellclient::internal
