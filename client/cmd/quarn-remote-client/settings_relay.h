// The relay section of a settings page: one account form per relay tab
// (relay string, e-mail address, password, short name), logging in and
// out, retrying a tab that gave up, and, on the first tab, the offline
// administrator password; and the section's drawing.
//
// Threading: UpdateRelay and RelayLayout run in the page's window frame on
// the main thread. The log-in, log-out and offline-password tasks run on
// the application's workers and hand their one result to the window's
// inbox, which applies it to the form on the main thread (and asks for the
// frame). A form that goes while its task runs never waits for it. The
// password never outlives the task: the form's editor is wiped before it
// starts and the task wipes its copy when done.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/cmd/quarn-remote-client/secret_dialog.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/text_field.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/link.h"

namespace quarn::remote_client {

// How long a log-in may take.
inline constexpr std::chrono::seconds kRelayLoginTimeout{30};

// What the relay forms are given by their window.
struct RelayServices {
  // relay::LogIn; a test watches the calls through its own.
  using LogInFunc = std::function<base::Status(relay::Links*, const base::Context&, int position,
                                               std::string_view relay_string,
                                               std::string_view email, std::string_view password)>;
  LogInFunc LogIn;  // relay::LogIn when empty
  // The secret window the offline password is asked in.
  SecretDialogFunc Dialog;
  // Ends with the window: a running task is cancelled.
  base::Context Lifetime = base::Context::Background();
  // Ends with the application. A log-in already sent runs on under its own
  // time limit when its window closes: its password is gone from the form.
  base::Context Lasting = base::Context::Background();
  // Runs a task on the application's workers.
  std::function<void(std::function<void()>)> Post;
  // Runs a task that waits for the person (the offline password's secret
  // window) on a thread of its own; Post when empty.
  std::function<void(std::function<void()>)> Wait;
  // Hands a task's result to the window's main thread.
  MainThreadPoster Reply;
};

// The status line of a form.
std::string RelayStatusText(bool logged_in, bool online, std::string_view host,
                            std::string_view email, std::string_view message);
// The label of tab `tab` (0 to 4) in the tab row.
std::string RelayTabLabel(int tab, const relay::LinkStatus& status);
// The line under the tab row.
std::string RelayTabNote(int tab, const relay::LinkStatus& status);

// One frame of the section: the tab row's clicks, then all five forms.
// Nothing without relay links; no task starts without Post and Reply.
void UpdateRelay(ViewerSettings& page, const RelayServices& services);
// One frame of one form's events.
void UpdateRelayForm(ViewerSettings& page, int tab, const RelayServices& services);

// What the section shows for the shown tab's form.
struct RelayView {
  bool Busy = false;     // a task runs: the form's editors and buttons are disabled
  bool Editors = false;  // the relay string, e-mail and password editors and the log-in button
  std::string LoginLabel;
  bool Logout = false;
  bool Retry = false;
  bool Offline = false;  // the offline password button and its line
  bool OfflineEnabled = false;
  std::string Status;  // the status line, or the last task's result
};
RelayView RelayShown(const ViewerSettings& page, int tab, const relay::LinkStatus& status);

// The drawn editors of the five forms.
class RelayEditors {
 public:
  RelayEditors();
  // The relay string, the e-mail address, the password and the short name
  // of form `tab`.
  std::array<toolkit::TextField, 4>& Form(std::size_t tab) { return fields_.at(tab); }
  // Texts the forms replaced since the last draw go into the drawn editors
  // now, so a wiped password leaves them at once, drawn or not.
  void Take(ViewerSettings& page);

 private:
  std::array<std::array<toolkit::TextField, 4>, kRelayTabs> fields_;
};

// Wipes every form's password and its drawn editor (the section closes).
void WipeRelayPasswords(ViewerSettings& page, RelayEditors& editors);

// Draws the section for the shown tab at the cursor, `width` px wide;
// nothing without relay links. Clicks and edits go into the page's forms.
ImVec2 RelayLayout(ViewerSettings& page, RelayEditors& editors, const toolkit::Metric& m,
                   float width);

}  // namespace quarn::remote_client
