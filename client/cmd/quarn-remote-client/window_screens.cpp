// The remote screen choice of a session window: the user's requests, the
// notices, and the screen brought back after an automatic redial.
#include <memory>
#include <string>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/screen_choice.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "internal/base/log.h"

namespace quarn::remote_client {

namespace {}  // namespace

base::Status WindowLoop::sendScreenRequest(const proto::SelectScreen& request) {
  if (!v_.Connection) return base::Fail(base::ErrClosed);
  // A session that has already failed takes nothing more.
  if (auto err = v_.Connection->Err()) return base::Fail(*err);
  // Through the sender, so the request follows the key releases of a
  // shortcut already queued, and the window never waits on the network. A
  // later write failure ends the session with its error.
  send(std::make_unique<proto::SelectScreen>(request));
  return base::Ok();
}

void WindowLoop::chooseScreen(int n) {
  if (!v_.Connection) return;
  const viewer::Screens screens = v_.Connection->Screens();
  const ScreenChosen chosen =
      ChooseScreen(n, screens.List, v_.RememberedScreen,
                   [this](const proto::SelectScreen& r) { return sendScreenRequest(r); });
  if (!chosen.Sent) {
    setStatus(StatusLine::Text(chosen.Sent.error().Message()));
  } else if (!chosen.Notice.empty()) {
    v_.ScreenNotice = chosen.Notice;
    v_.ScreenNoticeAt = now();
  }
  Invalidate();
}

void WindowLoop::updateScreens() {
  const viewer::Screens current = v_.Connection->Screens();
  const ScreenListStep step =
      NextScreenList(v_.Screens, current, v_.RememberedScreen, v_.ReselectScreen);
  if (step.New) {
    kScreenLog.Printf("{} of {} shown (reason {})", current.List.Shown, current.Count(),
                      current.List.Reason);
  }
  if (!step.Notice.empty()) {
    v_.ScreenNotice = step.Notice;
    v_.ScreenNoticeAt = now();
  }
  if (step.Reselect > 0) {
    proto::SelectScreen request;
    request.ListID = current.List.ListID;
    request.Index = static_cast<std::uint8_t>(step.Reselect);
    kScreenLog.Printf("choosing screen {} again", step.Reselect);
    if (auto st = sendScreenRequest(request); !st) {
      setStatus(StatusLine::Text(st.error().Message()));
    }
  }
  v_.Screens = current;
}

}  // namespace quarn::remote_client
