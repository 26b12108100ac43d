// Which remote screen a session window shows: whether a wanted screen can
// be asked for or what the user is told instead, the notices for a newly
// received screen list, and the choice remembered across reconnections.
//
// Pure logic over copies of the session's screen list; the window does the
// sending, logging and drawing. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "client/internal/viewer/connection.h"
#include "internal/base/error.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

// The screen the user chose (Index from 1; 0: no choice) and the list it
// was chosen in.
struct ScreenMemory {
  std::uint32_t List = 0;
  int Index = 0;
  friend bool operator==(const ScreenMemory&, const ScreenMemory&) = default;
};

// What asking for screen `wanted` (from 1) comes to, with `count` screens in
// the list and screen `shown` on view: either Select (send the request) or
// a translated Notice to show instead.
struct ScreenDecision {
  bool Select = false;
  std::string Notice;
};
ScreenDecision ScreenChoice(int wanted, std::size_t count, int shown);

// The translated notice for a newly received list (reason 1: the screen now
// shown; reason 2: the shown screen is gone), or empty for none.
std::string ScreenListNotice(const proto::ScreenList& list);

// The user asks for screen `wanted` of `list`: either a translated Notice
// (nothing sent) or the request handed to `select`. A request that went
// out is remembered; one that failed returns the failure in Sent and leaves
// `remembered` as it was.
struct ScreenChosen {
  std::string Notice;
  base::Status Sent = base::Ok();
};
ScreenChosen ChooseScreen(int wanted, const proto::ScreenList& list, ScreenMemory& remembered,
                          const std::function<base::Status(const proto::SelectScreen&)>& select);

// What a poll makes of the session's current list.
struct ScreenListStep {
  // A list the window has not seen yet (its sequence number differs).
  bool New = false;
  // Its notice (translated), empty for none.
  std::string Notice;
  // The screen to ask for again after a reconnection (0: none).
  int Reselect = 0;
};
// Compares `current` with the window's copy `seen`. A new list with a
// notice remembers the screen the agent now shows; a new list without one
// uses up `reselect` and asks for the remembered screen again when it is
// from the same list and not the one shown. Neither `seen` nor the window's
// notice is touched: the caller stores the copy and shows the notice.
ScreenListStep NextScreenList(const viewer::Screens& seen, const viewer::Screens& current,
                              ScreenMemory& remembered, bool& reselect);

}  // namespace quarn::remote_client
