/*
 * Puts two move-only C++ handles over the C functions of zq_input.h. Input holds the native
 * client: New creates it and gives it a clock, Poll pumps it and copies its queued records into
 * Event values, and the other calls pass requests on to it. ReadClipboard wraps a pipe descriptor
 * from the client in a ClipboardReader, which owns it from then on and no longer needs the Input.
 * Both handles mark the empty state with a sentinel, null or -1, so a moved-from or closed one can
 * be closed or destroyed again.
 */
#include "client/internal/waylandinput/input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/internal/waylandinput/zq_input.h"

namespace quarn::waylandinput {

namespace {

// The C client gets a plain function and a context pointer; the context is the Clock whose address
// New passes along.
std::int64_t clockMs(void* context) {
  auto* clock = static_cast<base::Clock*>(context);
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
      .count();
}

Event fromRecord(const zq_input_event& r) {
  Event e;
  e.Kind = r.kind;
  e.Code = r.code;
  e.Down = r.down != 0;
  e.Shortcut = r.shortcut != 0;
  e.Modifiers = r.modifiers;
  e.Time = r.time;
  // Bounded by the array, since text that fills it completely has no NUL to stop at.
  e.Text.assign(r.text, strnlen(r.text, sizeof r.text));
  return e;
}

}  // namespace

// ClipboardReader -----------------------------------------------------------

ClipboardReader& ClipboardReader::operator=(ClipboardReader&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<std::size_t> ClipboardReader::Read(std::span<std::uint8_t> buf) {
  if (fd_ < 0) return base::Fail(base::ErrnoError("read", kName, EBADF));
  // A read of zero bytes would return 0, which the loop below takes for the end of the text.
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::Fail(base::ErrEOF);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read", kName, errno));
  }
}

base::Result<std::size_t> ClipboardReader::ReadUntil(std::span<std::uint8_t> buf,
                                                     base::SteadyTime deadline) {
  if (fd_ < 0) return base::Fail(base::ErrnoError("read", kName, EBADF));
  for (;;) {
    // Rounded up, so 0.3 ms left still waits 1 ms; worked out on each turn, so an interrupted wait
    // does not extend the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::size_t{0};
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Capped so that the count fits poll's int: a deadline 150 s away is waited for in turns of
    // 60, 60 and 30 s.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll", kName, errno));
    // Readable, hung up or in error: the read tells which.
    if (ready > 0) return Read(buf);
  }
}

base::Result<std::string> ClipboardReader::ReadAll(std::size_t max_bytes) {
  std::string out;
  std::uint8_t chunk[16384];
  for (;;) {
    auto n = Read(chunk);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return out;
      return base::Fail(n.error());
    }
    // out never outgrows max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, 2 more fit and 3 fail.
    if (*n > max_bytes - out.size()) return base::Fail("clipboard text too large");
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

void ClipboardReader::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Input ---------------------------------------------------------------------

Input& Input::operator=(Input&& o) noexcept {
  if (this != &o) {
    Close();
    client_ = std::exchange(o.client_, nullptr);
  }
  return *this;
}

base::Result<Input> Input::New(wl_display* display, wl_surface* surface,
                               const std::function<void()>& ready, base::Clock& clock) {
  zq_input* client = zq_input_new(display, surface);
  if (client == nullptr) return base::Fail(ErrKeyboardUnavailable);
  zq_input_set_clock(client, clockMs, &clock);
  if (ready) ready();
  return Input(client);
}

base::Result<std::vector<Event>> Input::Poll() {
  std::vector<Event> events;
  if (client_ == nullptr) return events;
  // A failed pump returns before the loop, so records still queued are not handed out.
  if (zq_input_pump(client_) < 0) return base::Fail(ErrInputFailed);
  zq_input_event record;
  while (zq_input_next(client_, &record) == 1) events.push_back(fromRecord(record));
  return events;
}

// Passes a null client on when the handle is closed, as do the calls below that have no check of
// their own; the tests rely on the C functions accepting it.
void Input::Capture(bool on) { zq_input_capture(client_, on ? 1 : 0); }

bool Input::WarpSupported() const { return zq_input_warp_supported(client_) == 1; }

bool Input::Warp(double x, double y) { return zq_input_warp(client_, x, y) == 1; }

std::chrono::milliseconds Input::RepeatAfter() const {
  return std::chrono::milliseconds(zq_input_repeat_after(client_));
}

bool Input::ClipboardReady() const { return zq_input_clipboard_ready(client_) == 1; }

std::optional<ClipboardReader> Input::ReadClipboard() {
  if (client_ == nullptr) return std::nullopt;
  int fd = zq_input_clipboard_receive(client_);
  if (fd < 0) return std::nullopt;
  return ClipboardReader(fd);
}

bool Input::WriteClipboard(std::string_view text) {
  return zq_input_clipboard_write(client_, text.data(), text.size()) == 1;
}

bool Input::RequestActivation() { return zq_input_request_activation(client_) == 1; }

void Input::Activate(const std::string& token) {
  if (token.empty() || client_ == nullptr) return;
  zq_input_activate(client_, token.c_str());
}

void Input::Close() { zq_input_free(std::exchange(client_, nullptr)); }

void Input::Abandon() { zq_input_abandon(std::exchange(client_, nullptr)); }

}  // namespace quarn::waylandinput
