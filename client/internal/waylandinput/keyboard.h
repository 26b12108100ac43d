// What the remote computer receives for the local keyboard while a session
// window has captured it: key presses and releases, typed text, or a reset.
//
// Modifier keys are held back until something needs them, so that local
// shortcuts and lone modifier taps behave well on the remote; text the local
// layout produced goes as text; Ctrl+Shift pressed together and released
// with nothing else gives the keyboard back to the local desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "client/internal/waylandinput/input.h"
#include "internal/proto/message.h"

namespace quarn::waylandinput {

// Queues one message for the remote computer.
using SendFunc = std::function<void(proto::MessagePtr)>;

// One per session window, used on the window's task; ready when constructed.
class Keyboard {
 public:
  // Handles one native record (only key records act); true exactly when the
  // local chord completed, after which the caller releases the capture.
  bool Event(const SendFunc& send, const waylandinput::Event& e);
  // Before a pointer button or wheel message: presses on the remote every
  // held modifier not sent yet, so that modifier+click arrives.
  void MouseEdge(const SendFunc& send);
  // The window kept a key or pointer gesture for itself: releases the Shift,
  // Alt and Super keys already sent, behind a tap of the mask key so that the
  // remote does not act on a lone Alt or Super release. Control stays down.
  void TakeShortcut(const SendFunc& send);
  // Whether the key is held locally.
  bool Held(std::uint32_t code) const { return held_.contains(code); }
  // Forgets held and sent keys and the modifier run (the window sends the
  // reset to the remote itself).
  void Reset();

 private:
  bool heldAny(std::uint32_t a, std::uint32_t b) const;
  bool ctrlHeld() const;
  bool shiftHeld() const;
  bool altHeld() const;
  void sendKey(const SendFunc& send, std::uint32_t code, bool down) const;
  void pressHeldModifiers(const SendFunc& send);
  bool modifierKey(const SendFunc& send, std::uint32_t code, bool down);
  void otherKeyPress(const SendFunc& send, const waylandinput::Event& e);

  std::set<std::uint32_t> held_;
  // Keys whose press went to the remote and whose release is still owed.
  std::set<std::uint32_t> sent_;
  // Ctrl and Shift were down together in the current modifier run.
  bool chord_ = false;
  // Something else happened in the run: no tap and no chord may fire.
  bool dirty_ = false;
  // The window took a shortcut during the run.
  bool local_chord_ = false;
};

}  // namespace quarn::waylandinput
