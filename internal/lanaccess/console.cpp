// Reading a secret from the terminal, byte by byte with echo and line mode
// switched off, so that it can be cancelled and never shows on the screen.
#include <openssl/crypto.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "internal/lanaccess/gate.h"
#include "internal/lanaccess/gate_internal.h"

namespace quarn::lanaccess {

namespace {

constexpr std::size_t kMaxSecret = 1025;
constexpr int kPollMillis = 100;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Removes the last UTF-8 character: continuation bytes and their lead.
void dropLastRune(std::string& s) {
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((b & 0xC0) != 0x80) return;
  }
}

}  // namespace

base::Result<std::string> consoleSecret(const base::Context& ctx, std::string_view prompt,
                                        int in_fd, int err_fd) {
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return base::Fail(ErrNoConsole);
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    return base::Fail(base::ErrnoError("tcsetattr", "", errno));
  }
  std::string collected;
  collected.reserve(kMaxSecret + 1);  // never reallocated, so no copy is left behind
  struct Restore {
    int In;
    int Err;
    const termios& Saved;
    std::string& Secret;
    ~Restore() {
      ::tcsetattr(In, TCSANOW, &Saved);
      writeAll(Err, "\n");
      // Everything the buffer ever held is wiped, also past its end.
      Secret.resize(Secret.capacity());
      OPENSSL_cleanse(Secret.data(), Secret.size());
    }
  } restore{in_fd, err_fd, saved, collected};
  writeAll(err_fd, prompt);

  for (;;) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    pollfd p{in_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("poll", "", errno));
    }
    if (ready == 0) continue;
    unsigned char b = 0;
    ssize_t n = ::read(in_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(ErrOfflineCanceled);
    switch (b) {
      case 3:
      case 4:
      case 26:
      case 27:
        return base::Fail(ErrOfflineCanceled);
      case 8:
      case 127:
        dropLastRune(collected);
        break;
      case '\n':
      case '\r': {
        return std::string(collected);
      }
      default:
        collected.push_back(static_cast<char>(b));
        if (collected.size() >= kMaxSecret) return base::Fail(ErrWrongPassword);
    }
  }
}

base::Result<std::string> ConsoleSecret(const base::Context& ctx, std::string_view prompt) {
  return consoleSecret(ctx, prompt, STDIN_FILENO, STDERR_FILENO);
}

base::Result<std::string> ConsolePassword(const base::Context& ctx) {
  return ConsoleSecret(ctx, kPasswordPrompt);
}

}  // namespace quarn::lanaccess
