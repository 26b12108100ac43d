// The viewer PIN section of a settings page: the switch that turns the PIN
// on and off and the "Change PIN" button, each starting one PIN task that
// asks in secret windows and reports one text back; and its drawing.
//
// Threading: UpdatePIN and PINLayout run in the page's window frame on the
// main thread; the PIN task runs on the application's workers and reaches
// the page only through the window's inbox, whose post asks for a frame.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/cmd/quarn-remote-client/secret_dialog.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/base/context.h"
#include "internal/viewerpin/pin.h"

namespace quarn::remote_client {

// What a PIN task is started with.
struct PINServices {
  SecretDialogFunc Dialog;
  // Runs the task on an application thread.
  std::function<void(std::function<void()>)> Post;
  // Hands the task's text to the window's main thread.
  MainThreadPoster Reply;
  // Ends with the window: an open prompt then closes as cancelled.
  base::Context Lifetime = base::Context::Background();
};

// The flows of a PIN task.
enum class PINFlow { kChange, kTurnOff, kTurnOn };

// Runs one flow's prompts and store operation; returns the English text to
// show: empty when a prompt was cancelled, the success text, or the store's
// error with a period.
std::string RunPINFlow(PINFlow flow, const SecretDialogFunc& dialog, const base::Context& ctx,
                       const std::shared_ptr<viewerpin::Checker>& checker);

// One frame of the section's events: mirrors the PIN file in the switch and
// starts a task for a toggle or a change. A finished task's text comes
// through services.Reply.
void UpdatePIN(ViewerSettings& page, const PINServices& services);

// Draws the section at the cursor, `width` px wide; nothing without a
// checker. Clicks go to the page's PinOnToggle and PinChange.
ImVec2 PINLayout(ViewerSettings& page, const toolkit::Metric& m, float width);

}  // namespace quarn::remote_client
