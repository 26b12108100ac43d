// The window's buttons and what their clicks do, at the start of a frame:
// close, connect and disconnect, the panels' buttons, the post-it, the
// recording, full screen and the bar's pin, the Computers window, the
// phone's actions, the shell, the recent list, copying the statistics, the
// screen buttons and help; then the settings page's exchange. Also the
// flags the rest of the frame reads of the buttons (the AI button offered,
// the post-it shown, the recording, the full-screen bar's label room).
//
// Threading: main thread, frame step 7.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/address_bar.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/clipboard_exchange.h"
#include "client/cmd/quarn-remote-client/computers_page.h"
#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/help_panel.h"
#include "client/cmd/quarn-remote-client/input_capture.h"
#include "client/cmd/quarn-remote-client/pointer_routes.h"
#include "client/cmd/quarn-remote-client/screen_chooser.h"
#include "client/cmd/quarn-remote-client/session_slot.h"
#include "client/cmd/quarn-remote-client/status_panels.h"
#include "client/cmd/quarn-remote-client/window_glue.h"
#include "client/cmd/quarn-remote-client/window_settings.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "internal/shellclient/launch.h"

namespace quarn::remote_client {

// Starts the shell program (arguments of shellclient::Launch).
using LaunchShellFunc = std::function<decltype(shellclient::Launch)>;

// The parts of its window the buttons act on.
struct ActionTargets {
  SessionSlot& Session;
  InputCapture& Input;
  PointerRoutes& Pointer;
  WindowGlue& Glue;
  AddressBar& Address;
  WindowSettings& Settings;
  ScreenChooser& Screens;
  ClipboardExchange& Clipboard;
  ComputersPage& Computers;
  StatusPanels& Panels;
  HelpPanel& Help;
  AIPanel& AI;
  SyncPanel& Sync;
  // Asks the OS window to close (the closing and destroy events follow).
  std::function<void()> CloseWindow;
};

class WindowActions {
 public:
  // `launch` starts the shell program (shellclient::Launch when empty).
  WindowActions(ViewerApplication& app, std::shared_ptr<ViewerWindow> record, bool view_only,
                WindowContext& window, ActionTargets targets, LaunchShellFunc launch);

  // Frame step 7.
  void Step();

  // Starts the shell program for the computer at `address` (the identity
  // the address when empty); a failure goes to the status line.
  void LaunchShell(std::string_view address, std::string_view identity);
  // Asks the remote person for administrator rights (Helvo sessions only,
  // not view-only).
  void AskAdminRights();

  // What the rest of the frame reads of the buttons.
  bool AIOffered() const { return ai_offered_; }
  bool AILoggedIn() const { return ai_logged_in_; }
  bool ShowAI() const { return show_ai_; }
  bool PostitAvailable() const { return postit_available_; }
  bool PostitShown() const { return postit_shown_; }
  const viewer::RecordingState& Recording() const { return recording_; }
  int FullscreenLabelsExtra() const { return labels_extra_; }
  // The sync button's text; empty: no sync button and no sync panel.
  const std::string& SyncLabel() const { return sync_label_; }
  // The optional buttons the full-screen bar holds in this frame.
  FullscreenBarButtons BarButtons() const;

  // The buttons' clicks since the last step.
  Clickable& Close() { return close_; }
  Clickable& Connect() { return connect_; }
  Clickable& Settings() { return settings_; }
  Clickable& AIButton() { return ai_; }
  Clickable& PostitButton() { return postit_; }
  Clickable& SyncButton() { return sync_; }
  Clickable& RecordButton() { return record_; }
  Clickable& Full() { return full_; }
  Clickable& Pin() { return pin_; }
  Clickable& ComputersButton() { return computers_; }
  Clickable& Shell() { return shell_; }
  Clickable& Recent() { return recent_; }
  std::array<Clickable, 4>& MobileButtons() { return mobile_; }

 private:
  void setStatus(StatusLine status) { t_.Session.SetStatus(std::move(status)); }

  ViewerApplication& app_;
  const std::shared_ptr<ViewerWindow> record_window_;
  const bool view_only_;
  WindowContext& window_;
  ActionTargets t_;
  LaunchShellFunc launch_;

  Clickable close_;
  Clickable connect_;
  Clickable settings_;
  Clickable ai_;
  Clickable postit_;
  Clickable sync_;
  Clickable record_;
  Clickable full_;
  Clickable pin_;
  Clickable computers_;
  Clickable shell_;
  Clickable recent_;
  std::array<Clickable, 4> mobile_;

  bool show_ai_ = false;
  // Whether the connection recorded at the end of the last frame.
  bool recording_was_ = false;
  bool ai_offered_ = false;
  bool ai_logged_in_ = false;
  bool postit_available_ = false;
  bool postit_shown_ = false;
  viewer::RecordingState recording_;
  int labels_extra_ = 0;
  std::string sync_label_;
};

}  // namespace quarn::remote_client
