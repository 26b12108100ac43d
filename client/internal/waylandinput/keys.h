// Key codes for the remote computer, and the window's Alt+Shift and
// Super+Shift shortcut latches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "client/internal/waylandinput/input.h"
#include "internal/proto/core_messages.h"

namespace quarn::waylandinput {

// The Windows virtual key and set-1 scan code of an evdev key code, or
// nothing for a key without an entry.
std::optional<proto::Key> Key(std::uint32_t code, bool down);

// Latch of one shortcut key: once its press was used, its repeats and its
// release are used too, so none of them reaches the remote computer.
class AltShiftKey {
 public:
  // True when the record is used: a press of `code` with exactly Alt and
  // Shift while enabled, or any press or release of `code` while latched (a
  // release unlatches).
  bool Event(bool enabled, std::uint32_t code, const waylandinput::Event& e);
  bool Taken() const { return taken_; }
  void Clear() { taken_ = false; }

 private:
  friend class SuperShiftKey;
  friend class ScreenKeys;
  bool latch(bool enabled, std::uint32_t code, std::uint32_t modifiers,
             const waylandinput::Event& e);
  bool taken_ = false;
};

// The same latch for the window's Super+Shift shortcuts.
class SuperShiftKey {
 public:
  bool Event(bool enabled, std::uint32_t code, const waylandinput::Event& e);
  bool Taken() const { return key_.Taken(); }
  void Clear() { key_.Clear(); }

 private:
  AltShiftKey key_;
};

struct ScreenKey {
  bool Handled = false;  // the record goes no further
  int Screen = 0;        // 1 to 4: choose that remote screen
};

// Alt+Shift+F1..F4: the screen-switch shortcuts.
class ScreenKeys {
 public:
  ScreenKey Event(bool enabled, const waylandinput::Event& e);
  void Clear();

 private:
  std::array<AltShiftKey, 4> keys_;
};

}  // namespace quarn::waylandinput
