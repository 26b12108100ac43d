/*
 * Turns local key records into messages for the remote by comparing two sets: the keys down
 * locally and the keys whose press was sent. Event updates the local set and the flags of the
 * modifier run, then hands Ctrl, Shift and left Alt to modifierKey and presses of other keys to
 * otherKeyPress. Held modifiers stay unsent until a key, a click or a mixed release calls for
 * them. Typed text is not recorded as sent, so letting go of its key sends nothing.
 */
#include "client/internal/waylandinput/keyboard.h"

#include <memory>

#include "client/internal/waylandinput/keys.h"
#include "internal/base/text.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::waylandinput {

namespace {

// Pressed on the remote in this order.
constexpr std::uint32_t kModifierCodes[] = {kCodeLeftCtrl,   kCodeRightCtrl, kCodeLeftShift,
                                            kCodeRightShift, kCodeLeftAlt,   kCodeRightAlt,
                                            kCodeLeftSuper,  kCodeRightSuper};
// Released by TakeShortcut; Control stays down.
constexpr std::uint32_t kShortcutReleased[] = {kCodeLeftShift, kCodeRightShift, kCodeLeftAlt,
                                               kCodeRightAlt,  kCodeLeftSuper,  kCodeRightSuper};

// A virtual key that no Windows program acts on: tapping it makes the remote
// ignore a following lone Alt or Super release.
constexpr std::uint16_t kMaskVirtualKey = 232;

// Keys that type a character on a usual layout; without text they are dead
// keys or part of an unfinished compose sequence.
bool characterKey(std::uint32_t c) {
  // Codes outside the ranges, such as 14, 15 and 28 (Backspace, Tab, Enter), still go as keys when
  // no text comes with them.
  return (c >= 2 && c <= 13) || (c >= 16 && c <= 27) || (c >= 30 && c <= 41) ||
         (c >= 43 && c <= 53) || c == 57 || c == 86;
}

bool hasControlCharacter(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    base::text::Rune r = base::text::DecodeRune(text, i);
    if (r.Value <= 0x1F || (r.Value >= 0x7F && r.Value <= 0x9F)) return true;
    i += r.Size;
  }
  return false;
}

void sendMessage(const SendFunc& send, proto::MessagePtr m) {
  if (send) send(std::move(m));
}

}  // namespace

bool Keyboard::heldAny(std::uint32_t a, std::uint32_t b) const {
  return held_.contains(a) || held_.contains(b);
}
bool Keyboard::ctrlHeld() const { return heldAny(kCodeLeftCtrl, kCodeRightCtrl); }
bool Keyboard::shiftHeld() const { return heldAny(kCodeLeftShift, kCodeRightShift); }
// Only left Alt counts; code 100 may be AltGr, so otherKeyPress judges it by the record's Shortcut
// flag.
bool Keyboard::altHeld() const { return held_.contains(kCodeLeftAlt); }

void Keyboard::sendKey(const SendFunc& send, std::uint32_t code, bool down) const {
  if (auto key = Key(code, down)) sendMessage(send, std::make_unique<proto::Key>(*key));
}

void Keyboard::pressHeldModifiers(const SendFunc& send) {
  for (std::uint32_t code : kModifierCodes) {
    if (held_.contains(code) && !sent_.contains(code)) {
      sendKey(send, code, true);
      sent_.insert(code);
    }
  }
}

bool Keyboard::Event(const SendFunc& send, const waylandinput::Event& e) {
  if (e.Kind != kEventKey) return false;
  const std::uint32_t c = e.Code;
  const bool d = e.Down;
  const bool is_ctrl = c == kCodeLeftCtrl || c == kCodeRightCtrl;
  const bool is_shift = c == kCodeLeftShift || c == kCodeRightShift;
  const bool is_alt = c == kCodeLeftAlt;
  const bool is_modifier = is_ctrl || is_shift || is_alt;

  // Tested before held_ changes, so that the first modifier of a run can be recognized. A key
  // already down, say 30, makes the run dirty, and letting Ctrl go then sends no tap.
  if (is_modifier && d && !ctrlHeld() && !shiftHeld() && !altHeld()) {
    chord_ = false;
    local_chord_ = false;
    dirty_ = !held_.empty();
  }
  // Combinations such as Alt+Shift or Ctrl+Alt pressed without another key
  // still reach the remote when they are released.
  if (is_modifier && !d && !local_chord_ && altHeld() && (ctrlHeld() || shiftHeld())) {
    // Must run before the erase below: with 42 and 56 down and unsent, letting go of 42 presses
    // both, and modifierKey then releases 42.
    MouseEdge(send);
  }
  if (d) {
    held_.insert(c);
  } else {
    held_.erase(c);
  }
  if (is_alt && d && (ctrlHeld() || shiftHeld())) dirty_ = true;
  if ((is_ctrl || is_shift) && d && ctrlHeld() && shiftHeld()) chord_ = true;

  if (is_modifier) return modifierKey(send, c, d);
  if (e.Local) {
    dirty_ = dirty_ || d;
    return false;
  }
  if (!d) {
    if (sent_.erase(c) > 0) sendKey(send, c, false);
    return false;
  }
  otherKeyPress(send, e);
  return false;
}

bool Keyboard::modifierKey(const SendFunc& send, std::uint32_t code, bool down) {
  if (!down && sent_.contains(code)) {
    sendKey(send, code, false);
    sent_.erase(code);
  } else if (!down && !dirty_ && !chord_) {
    // Pressed and released alone: a tap.
    sendKey(send, code, true);
    sendKey(send, code, false);
  }
  // A press leaves here, as its key is already in held_; only the release of the last of these
  // modifiers ends the run.
  if (ctrlHeld() || shiftHeld() || altHeld()) return false;
  const bool fire = chord_ && !dirty_;
  chord_ = false;
  dirty_ = false;
  local_chord_ = false;
  if (!fire) return false;
  held_.clear();
  sent_.clear();
  sendMessage(send, std::make_unique<proto::InputReset>());
  return true;
}

void Keyboard::otherKeyPress(const SendFunc& send, const waylandinput::Event& e) {
  const std::uint32_t c = e.Code;
  dirty_ = true;
  if (!e.Text.empty() && !hasControlCharacter(e.Text)) {
    // AltGr produced the character: the remote must not see AltGr held.
    if (sent_.erase(kCodeRightAlt) > 0) sendKey(send, kCodeRightAlt, false);
    auto text = std::make_unique<proto::Text>();
    text->Text = e.Text;
    sendMessage(send, std::move(text));
    return;
  }
  const bool alt_like = altHeld() || (held_.contains(kCodeRightAlt) && e.Shortcut);
  const bool super_held = heldAny(kCodeLeftSuper, kCodeRightSuper);
  // Code 40 without text, alone or with Shift, is dropped as a dead key; with Ctrl, Alt or Super
  // held it is a shortcut and goes as a key.
  if (!ctrlHeld() && !alt_like && !super_held && characterKey(c)) return;
  if (c == kCodeRightAlt) return;
  pressHeldModifiers(send);
  if (!Key(c, true)) return;
  // Super is in held_ itself, so pressHeldModifiers has pressed it already and another press would
  // be a duplicate. Other keys do repeat: three press records of 103 send three presses, but one
  // release.
  if ((c == kCodeLeftSuper || c == kCodeRightSuper) && sent_.contains(c)) return;
  sendKey(send, c, true);
  sent_.insert(c);
}

void Keyboard::MouseEdge(const SendFunc& send) {
  dirty_ = true;
  pressHeldModifiers(send);
}

// Released keys stay in held_, so a later click or key can press them again. local_chord_ stops
// Event from doing that when they are merely let go: after 29 and 56 were sent and taken, the
// release of 56 sends nothing more.
void Keyboard::TakeShortcut(const SendFunc& send) {
  dirty_ = true;
  local_chord_ = true;
  bool any = false;
  for (std::uint32_t code : kShortcutReleased) any = any || sent_.contains(code);
  if (any) {
    for (bool down : {true, false}) {
      auto mask = std::make_unique<proto::Key>();
      mask->VirtualKey = kMaskVirtualKey;
      mask->Down = down;
      sendMessage(send, std::move(mask));
    }
  }
  for (std::uint32_t code : kShortcutReleased) {
    if (sent_.erase(code) > 0) sendKey(send, code, false);
  }
}

void Keyboard::Reset() {
  held_.clear();
  sent_.clear();
  chord_ = false;
  dirty_ = false;
  local_chord_ = false;
}

}  // namespace quarn::waylandinput
