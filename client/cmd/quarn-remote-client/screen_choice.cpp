/*
 * Decides what becomes of a wanted screen and of a newly received screen list, without touching
 * the window. ChooseScreen runs ScreenChoice and calls select only if that allows it;
 * NextScreenList turns a list into a notice through ScreenListNotice or into a screen to ask for
 * again. Both update the caller's ScreenMemory, which links a choice made in one session to the
 * reselection in the next.
 */
#include "client/cmd/quarn-remote-client/screen_choice.h"

#include <utility>

#include "client/internal/i18n/i18n.h"

namespace quarn::remote_client {

ScreenDecision ScreenChoice(int wanted, std::size_t count, int shown) {
  if (count < 2) return {false, i18n::T("Only one screen")};
  // A number below 1 names no screen either; it is told as the count check.
  if (wanted < 1 || static_cast<std::size_t>(wanted) > count) {
    // The plural form follows the number of screens, not the wanted number: 3 of 2 gives "There is
    // no screen 3 · 2 screens".
    return {false,
            i18n::N(static_cast<std::int64_t>(count), "There is no screen {screen} · {n} screen",
                    "There is no screen {screen} · {n} screens", "screen", wanted)};
  }
  if (wanted != shown) return {true, {}};
  return {false, i18n::F("Screen {screen} of {count}", "screen", wanted, "count", count)};
}

std::string ScreenListNotice(const proto::ScreenList& list) {
  const int shown = list.Shown;
  const std::size_t count = list.Screens.size();
  switch (list.Reason) {
    case 1:
      return i18n::F("Screen {screen} of {count}", "screen", shown, "count", count);
    case 2:
      return i18n::F("That screen is gone · showing screen {screen} of {count}", "screen", shown,
                     "count", count);
    default:
      return {};
  }
}

ScreenChosen ChooseScreen(int wanted, const proto::ScreenList& list, ScreenMemory& remembered,
                          const std::function<base::Status(const proto::SelectScreen&)>& select) {
  ScreenChosen out;
  ScreenDecision decision = ScreenChoice(wanted, list.Screens.size(), list.Shown);
  if (!decision.Select) {
    out.Notice = std::move(decision.Notice);
    return out;
  }
  proto::SelectScreen request;
  request.ListID = list.ListID;
  // ScreenChoice has already limited wanted to 1 through the list's size, and the index goes out
  // counted from 1.
  request.Index = static_cast<std::uint8_t>(wanted);
  out.Sent = select(request);
  if (out.Sent) remembered = ScreenMemory{list.ListID, wanted};
  return out;
}

ScreenListStep NextScreenList(const viewer::Screens& seen, const viewer::Screens& current,
                              ScreenMemory& remembered, bool& reselect) {
  ScreenListStep step;
  if (current.Seq == seen.Seq) return step;
  step.New = true;
  step.Notice = ScreenListNotice(current.List);
  if (!step.Notice.empty()) {
    remembered = ScreenMemory{current.List.ListID, current.List.Shown};
    // Returning here leaves reselect armed for a later list that brings no notice.
    return step;
  }
  if (!reselect) return step;
  // Cleared before the checks, so a list that fails them uses up the attempt as well.
  reselect = false;
  // A remembered {7, 2} asks for screen 2 when list 7 shows screen 1 of 2; {7, 3} asks for nothing
  // there, as the list has no third screen.
  if (remembered.Index > 0 && current.List.ListID == remembered.List &&
      current.List.Shown != remembered.Index &&
      static_cast<std::size_t>(remembered.Index) <= current.Count()) {
    step.Reselect = remembered.Index;
  }
  return step;
}

}  // namespace quarn::remote_client
