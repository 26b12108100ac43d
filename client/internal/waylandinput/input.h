// The window's handle on its native Wayland input client (zq_input.h): turns
// the client's fixed-size records into Event values for the window's loop.
//
// Threading: every operation runs on the window's task, as the toolkit's
// display connection is read there; the handle has no lock. The clipboard
// reader returned by ReadClipboard is the only thing another task may take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

struct wl_display;
struct wl_surface;
struct zq_input;  // NOLINT(readability-identifier-naming): the zq_ layer's C record

namespace quarn::waylandinput {

// Event kinds the window acts on.
inline constexpr std::int64_t kEventKey = 1;
inline constexpr std::int64_t kEventFocus = 2;
inline constexpr std::int64_t kEventShortcutInhibition = 3;
inline constexpr std::int64_t kEventInhibitSupport = 4;
inline constexpr std::int64_t kEventLockKeys = 7;
inline constexpr std::int64_t kEventActivationToken = 8;

// Bits of Event::Modifiers.
inline constexpr std::uint32_t kModAlt = 1u << 0;
inline constexpr std::uint32_t kModShift = 1u << 1;
inline constexpr std::uint32_t kModControl = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;

// One native event.
struct Event {
  std::int64_t Kind = 0;
  std::uint32_t Code = 0;  // evdev key code; lock-key bits for kEventLockKeys
  bool Down = false;
  bool Shortcut = false;  // Control, Alt or Super was active
  std::uint32_t Modifiers = 0;
  std::uint32_t Time = 0;  // milliseconds
  std::string Text;        // typed text, or the activation token
  bool Local = false;      // the window keeps this key for itself
};

inline const base::Error ErrKeyboardUnavailable{"native Wayland keyboard unavailable"};
inline const base::Error ErrInputFailed{"native Wayland input failed"};

// The read end of the pipe that receives the clipboard's text. Owned by
// whoever reads it; closing twice does nothing.
class ClipboardReader {
 public:
  explicit ClipboardReader(int fd) : fd_(fd) {}
  ClipboardReader(ClipboardReader&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ClipboardReader& operator=(ClipboardReader&& o) noexcept;
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;
  ~ClipboardReader() { Close(); }

  static constexpr const char* kName = "clipboard";

  // Reads at least one byte when it returns a count; ErrEOF at the end.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Like Read, but waits for data only until `deadline`: 0 when it passes
  // first. A clipboard owner that never writes cannot hold the reader.
  base::Result<std::size_t> ReadUntil(std::span<std::uint8_t> buf, base::SteadyTime deadline);
  // Reads to the end; fails with "clipboard text too large" as soon as more
  // than max_bytes arrive.
  base::Result<std::string> ReadAll(std::size_t max_bytes);
  void Close();

 private:
  int fd_;
};

class Input {
 public:
  Input() = default;
  Input(Input&& o) noexcept : client_(o.client_) { o.client_ = nullptr; }
  Input& operator=(Input&& o) noexcept;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  // Closes the client (as Close); call Abandon first when the display is gone.
  ~Input() { Close(); }

  // A client on the toolkit's display for the window's surface. `ready` is
  // called once on success so that the window's loop drains the first
  // records. The clock times key repeat and must outlive the handle.
  static base::Result<Input> New(wl_display* display, wl_surface* surface,
                                 const std::function<void()>& ready,
                                 base::Clock& clock = base::RealClock());

  // Every record since the last call, in order; ErrInputFailed once the
  // client has failed (and on every later call). Nothing on a closed handle.
  base::Result<std::vector<Event>> Poll();
  void Capture(bool on);
  bool WarpSupported() const;
  // x, y in surface coordinates; true when the request went out.
  bool Warp(double x, double y);
  // Time until the next local key repeat; 0 when nothing repeats.
  std::chrono::milliseconds RepeatAfter() const;
  bool ClipboardReady() const;
  std::optional<ClipboardReader> ReadClipboard();
  // Makes `text` the desktop's clipboard with the serial of the keyboard's
  // latest enter or key, so that it also replaces what another program
  // copied while the window was left. False when it could not be asked for
  // (no keyboard event yet, no data device): the caller may try another way.
  bool WriteClipboard(std::string_view text);
  // True when a token request went out; the token arrives as an event.
  bool RequestActivation();
  void Activate(const std::string& token);
  void Close();
  // Forgets the client without a Wayland request, for a display that is gone.
  void Abandon();
  bool Open() const { return client_ != nullptr; }

 private:
  explicit Input(zq_input* client) : client_(client) {}
  zq_input* client_ = nullptr;
};

}  // namespace quarn::waylandinput
