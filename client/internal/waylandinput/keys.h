// Key codes for the remote computer, and the window's Alt+Shift and
// Super+Shift shortcut latches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "client/internal/waylandinput/input.h"
#include "internal/proto/core_messages.h"

namespace quarn::waylandinput {

// Linux evdev codes of the keys the viewer looks at itself: the modifiers,
// and the keys of the window's shortcuts.
inline constexpr std::uint32_t kCodeEsc = 1;
inline constexpr std::uint32_t kCodeLeftCtrl = 29;
inline constexpr std::uint32_t kCodeA = 30;
inline constexpr std::uint32_t kCodeLeftShift = 42;
inline constexpr std::uint32_t kCodeM = 50;
inline constexpr std::uint32_t kCodeRightShift = 54;
inline constexpr std::uint32_t kCodeLeftAlt = 56;
inline constexpr std::uint32_t kCodeF1 = 59;
inline constexpr std::uint32_t kCodeF8 = 66;
inline constexpr std::uint32_t kCodeF11 = 87;
inline constexpr std::uint32_t kCodeRightCtrl = 97;
inline constexpr std::uint32_t kCodeRightAlt = 100;
inline constexpr std::uint32_t kCodeUp = 103;
inline constexpr std::uint32_t kCodeDown = 108;
inline constexpr std::uint32_t kCodeLeftSuper = 125;
inline constexpr std::uint32_t kCodeRightSuper = 126;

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
