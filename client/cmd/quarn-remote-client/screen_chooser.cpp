/*
 * Connects the screen buttons and notices of a session window to its connection. Clicks go from
 * TakeClicks through Choose to sendRequest, while Update compares the connection's list with the
 * stored copy and may send the remembered choice again. Items and NoticeShown then supply what the
 * toolbar and overlay display. SessionAttached must run for a new session before Update, since it
 * resets the stored list and arms the reselection.
 */
#include "client/cmd/quarn-remote-client/screen_chooser.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/screen_buttons.h"

namespace quarn::remote_client {

ScreenChooser::ScreenChooser(WindowContext& window, std::function<void(StatusLine)> status)
    : window_(window), status_(std::move(status)) {}

base::Status ScreenChooser::sendRequest(viewer::Connection& connection,
                                        const proto::SelectScreen& request) {
  // A session that has already failed takes nothing more.
  if (auto err = connection.Err()) return base::Fail(*err);
  // Through the sender, so the request follows the key releases of a
  // shortcut already queued, and the window never waits on the network. A
  // later write failure ends the session with its error.
  window_.Send(std::make_unique<proto::SelectScreen>(request));
  // Success means the request was handed to the window's sender, not that it was written;
  // ChooseScreen remembers the choice on this result.
  return base::Ok();
}

void ScreenChooser::Choose(viewer::Connection* connection, int n) {
  if (connection == nullptr) return;
  // The choice is judged against the connection's present list, which may be newer than screens_
  // that the buttons were built from.
  const viewer::Screens screens = connection->Screens();
  const ScreenChosen chosen =
      ChooseScreen(n, screens.List, remembered_,
                   [&](const proto::SelectScreen& r) { return sendRequest(*connection, r); });
  if (!chosen.Sent) {
    status_(StatusLine::Text(chosen.Sent.error().Message()));
  } else if (!chosen.Notice.empty()) {
    Notify(chosen.Notice);
  }
  window_.Invalidate();
}

void ScreenChooser::Update(viewer::Connection& connection) {
  const viewer::Screens current = connection.Screens();
  const ScreenListStep step = NextScreenList(screens_, current, remembered_, reselect_);
  if (step.New) {
    kScreenLog.Printf("{} of {} shown (reason {})", current.List.Shown, current.Count(),
                      current.List.Reason);
  }
  if (!step.Notice.empty()) Notify(step.Notice);
  if (step.Reselect > 0) {
    proto::SelectScreen request;
    request.ListID = current.List.ListID;
    request.Index = static_cast<std::uint8_t>(step.Reselect);
    kScreenLog.Printf("choosing screen {} again", step.Reselect);
    if (auto st = sendRequest(connection, request); !st) {
      status_(StatusLine::Text(st.error().Message()));
    }
  }
  // Stored only after the comparison; without it the same list would count as new on the next call
  // and restart its notice.
  screens_ = current;
}

void ScreenChooser::Notify(std::string notice) {
  notice_ = std::move(notice);
  notice_at_ = window_.Now();
}

void ScreenChooser::SessionAttached() {
  screens_ = {};
  notice_.clear();
  notice_at_ = {};
  // remembered_ outlives the session, so a choice made earlier arms one reselection; with no
  // choice, nothing is armed.
  reselect_ = remembered_.Index > 0;
}

// Clicks are drained even without a connection; Choose then drops them, so they do not take effect
// in a later session.
void ScreenChooser::TakeClicks(viewer::Connection* connection) {
  for (int i = 0; i < static_cast<int>(buttons_.size()); ++i) {
    while (buttons_[static_cast<std::size_t>(i)].Clicked()) Choose(connection, i + 1);
  }
}

ToolbarItems ScreenChooser::Items(bool connected) {
  ToolbarItems items;
  // The cap keeps first(count) below within buttons_ however many screens the list names.
  const std::size_t count = std::min(screens_.Count(), buttons_.size());
  if (!connected || count < 2) return items;
  const toolkit::Metric& m = window_.Frame().Scale;
  items.push_back(
      ScreenButtonsLayout(m, std::span<Clickable>(buttons_).first(count), screens_.List.Shown));
  items.push_back(ToolbarSpace(static_cast<float>(m.Dp(4))));
  return items;
}

std::string ScreenChooser::NoticeShown(bool connected) {
  if (notice_.empty() || !connected) return {};
  const auto ends = NoticeEnds(notice_at_, kScreenNoticeShowTime, window_.Now());
  if (!ends) return {};
  // Asks for a frame at the moment the notice ends; otherwise an idle window could keep showing
  // it.
  window_.RedrawAt(*ends);
  return i18n::Known(notice_);
}

}  // namespace quarn::remote_client
