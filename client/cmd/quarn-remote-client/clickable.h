// One control's clicks, kept across frames by the state that owns the
// control.
#pragma once

namespace quarn::remote_client {

// Recorded while the control is drawn, taken by the window's actions at the
// start of the next frame (all that are queued).
struct Clickable {
  int Pending = 0;
  void Click() { ++Pending; }
  // Takes one click; false when none is left.
  bool Clicked() {
    if (Pending == 0) return false;
    --Pending;
    return true;
  }
  // Drops the clicks not taken.
  void Clear() { Pending = 0; }
};

}  // namespace quarn::remote_client
