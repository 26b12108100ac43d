// The remote screen of a session window: the session's screen list as last
// seen, the user's choice (kept across automatic redials, forgotten by a
// fresh connection), the request to show a screen, the buttons of the
// toolbar and the notice a choice brings.
//
// Threading: main thread.
#pragma once

#include <array>
#include <string>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/screen_choice.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

class ScreenChooser {
 public:
  // `status` shows a failed request on the status line.
  ScreenChooser(WindowContext& window, std::function<void(StatusLine)> status);

  // Asks the session for remote screen n (from 1), or shows why not (a
  // notice).
  void Choose(viewer::Connection* connection, int n);
  // Poll step: a new screen list of the session is logged, may bring a
  // notice, and may ask again for the remembered screen after a redial.
  void Update(viewer::Connection& connection);
  // A session was attached: its list is not known yet; a remembered screen
  // is asked for again once it is.
  void SessionAttached();
  // A fresh connection forgets the user's choice.
  void Forget() { remembered_ = {}; }
  // A notice about the screens, shown from now.
  void Notify(std::string notice);
  // Every click on the toolbar's screen buttons counts.
  void TakeClicks(viewer::Connection* connection);
  // The toolbar's screen buttons (with more than one screen).
  ToolbarItems Items(bool connected);
  // The notice's frame step: shown 1.5 s over the picture while a session
  // is attached; the notice's text, empty when none shows.
  std::string NoticeShown(bool connected);

  const viewer::Screens& Screens() const { return screens_; }
  const ScreenMemory& Remembered() const { return remembered_; }
  bool Reselect() const { return reselect_; }
  const std::string& Notice() const { return notice_; }
  base::SteadyTime NoticeAt() const { return notice_at_; }
  std::array<Clickable, 16>& Buttons() { return buttons_; }

 private:
  base::Status sendRequest(viewer::Connection& connection, const proto::SelectScreen& request);

  WindowContext& window_;
  std::function<void(StatusLine)> status_;
  viewer::Screens screens_;
  ScreenMemory remembered_;
  bool reselect_ = false;
  std::string notice_;
  base::SteadyTime notice_at_{};
  std::array<Clickable, 16> buttons_;
};

}  // namespace quarn::remote_client
