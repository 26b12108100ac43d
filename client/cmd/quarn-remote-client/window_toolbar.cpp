// The window's top band: title bar, toolbar, full-screen bar and reveal;
// starting the shell program and asking for administrator rights.
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/phone_control.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/cmd/quarn-remote-client/screen_buttons.h"
#include "client/cmd/quarn-remote-client/toolbar.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/base/log.h"
#include "internal/proto/input_messages.h"
#include "internal/shellclient/launch.h"
#include "internal/viewerpin/pin.h"
#include "internal/viewerpin/ticket.h"

namespace quarn::remote_client {

namespace {

picture::Rect toPicture(const toolkit::Rect& r) {
  return picture::MakeRect(r.X0, r.Y0, r.X1, r.Y1);
}

}  // namespace

// ---------------------------------------------------------------- band

void WindowLoop::TopBand() {
  // The order of the steps matters: the drag changes the bar's position, the areas are laid out
  // from that position, the reveal time is renewed from the areas, and then it is decided whether
  // the band shows. Drawing comes last and adds what it covers to Viewport.Exclude, which keeps
  // remote input out of it.
  const FrameFacts f = facts();
  const toolkit::Metric& m = frame_.Scale;
  const int width = frame_.Width;
  const int height = frame_.Height;

  // The bar's drag moves it from where the previous frame drew it; the
  // offset is stored as it moves and saved at once when the drag ends.
  if (v_.Fullscreen) {
    // PreviousBar is needed because this frame's bar is laid out further down, from the offset
    // this call returns.
    const auto drag = v_.BarDrag.Update(v_.PreviousBar, width, v_.Cfg.Position, m);
    v_.Cfg.Position = drag.Offset;
    if (drag.Ended) saveChoices();
  } else {
    // The drag is cancelled before the update and the result dropped, so leaving full screen in
    // mid-drag neither moves the stored position nor saves it.
    v_.BarDrag.Cancel();
    (void)v_.BarDrag.Update(v_.PreviousBar, width, v_.Cfg.Position, m);
  }

  // The full-screen bar's areas and its reveal.
  const FullscreenAreas areas = FullscreenControlAreas(
      width, height, m, v_.Cfg.Position, fullscreenButtons(), v_.FullscreenLabelsExtra);
  if (v_.Fullscreen) {
    // Stored after the drag update above has used the old value; the next frame reads this one.
    v_.PreviousBar = areas.Bar;
    // A drag counts as a reveal of its own, so the bar stays up even when the pointer leaves the
    // areas that would reveal it.
    if (v_.BarDrag.Dragging() || FullscreenRevealAt(v_.PointerX, v_.PointerY, width, height, m,
                                                    areas, v_.Scroll.CanPanUp(scaleMode()))) {
      v_.LastReveal = now();
    }
  }

  BandFacts band;
  band.Fullscreen = v_.Fullscreen;
  band.SettingsOpen = v_.ShowSettings;
  band.AIOpen = v_.ShowAI;
  band.Dialing = v_.Dialing;
  band.PlanWaiting = v_.Plan.Waiting();
  band.Pinned = v_.Cfg.Pinned;
  band.Recording = v_.Recording.On;
  band.LastReveal = v_.LastReveal;
  // Read after LastReveal may have been renewed, so a reveal in this frame already counts for the
  // decision below.
  band.Now = now();
  const bool shown = ToolbarShown(band);

  // A running recording's button counts the seconds without other activity.
  if (v_.W != nullptr && v_.Connection) {
    // The tick is a delay worked out from the wall clock; adding it to now() turns it into the
    // moment at which to redraw.
    if (const auto tick = RecordingTick(v_.Recording, clock_.Wall())) v_.W->RedrawAt(now() + *tick);
  }

  // The title bar, while the desktop draws none.
  const int title = TitleBarHeight(f, m);
  if (title > 0 && v_.W != nullptr) {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    v_.W->Bar().Layout(*v_.W, v_.Title, v_.Maximized, width, m);
    // Excluded even when the toolbar below is hidden, since the title bar is drawn before that is
    // decided.
    v_.Viewport.Exclude.push_back(picture::MakeRect(0, 0, width, title));
  }

  if (!shown) {
    // The handle while the bar hides: nothing holds a drag then.
    v_.BarDrag.Cancel();
    revealHandle(areas.Handle);
    // Leaving here keeps the hidden bar's rectangle out of Exclude: the handle alone is held back
    // and the picture gets the rest.
    return;
  }
  // Outside full screen the band runs the whole width, from the bottom of the title bar to
  // PictureTop, so it ends where the picture begins.
  const toolkit::Rect rect =
      v_.Fullscreen ? areas.Bar : toolkit::Rect{0, title, width, PictureTop(f, m)};
  const ImVec2 origin(static_cast<float>(rect.X0), static_cast<float>(rect.Y0));
  const ImVec2 size(static_cast<float>(rect.X1 - rect.X0), static_cast<float>(rect.Y1 - rect.Y0));
  // Passing true intersects with the clip already in force. The matching pop is below, so a return
  // added in between would leave the clip stack unbalanced.
  ImGui::PushClipRect(origin, ImVec2(origin.x + size.x, origin.y + size.y), true);
  ImGui::SetCursorScreenPos(origin);
  // Set before the controls are drawn: ImGui keeps the last shape asked for in a frame, so a
  // control can still choose its own.
  if (rect.Contains(v_.PointerX, v_.PointerY)) ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
  if (v_.Fullscreen) {
    fullscreenBar(size);
  } else {
    toolbar(size);
  }
  // The drag recognizer over the bar, after its controls.
  if (v_.Fullscreen && v_.BarDrag.Track(rect)) Invalidate();
  ImGui::PopClipRect();
  v_.Viewport.Exclude.push_back(toPicture(rect));
}

// These conditions must match the null tests in fullscreenBar. They size the bar's areas, while
// those tests decide which buttons are drawn in them.
FullscreenBarButtons WindowLoop::fullscreenButtons() const {
  return FullscreenBarButtons{v_.AIOffered, v_.PostitAvailable, v_.Connection != nullptr};
}

void WindowLoop::revealHandle(const toolkit::Rect& handle) {
  const toolkit::Metric& m = frame_.Scale;
  const float x0 = static_cast<float>(handle.X0 + m.Dp(12));
  const float x1 = static_cast<float>(handle.X1 - m.Dp(12));
  // The line is inset by 12 dp at each end: at 1 px per dp a 96 px handle shows a 72 px line, from
  // y 1 to 4. A handle too narrow for the insets gets no line.
  if (x1 > x0) {
    ImGui::GetWindowDrawList()->AddRectFilled(
        ImVec2(x0, static_cast<float>(m.Dp(1))), ImVec2(x1, static_cast<float>(m.Dp(4))),
        toolkit::ToImColor(toolkit::CurrentPalette().MutedText), static_cast<float>(m.Dp(2)));
  }
  // The whole handle is excluded, not just the thin line drawn in it, so the target for the
  // pointer is larger than it looks.
  v_.Viewport.Exclude.push_back(toPicture(handle));
}

void WindowLoop::fullscreenBar(ImVec2 size) {
  const toolkit::Metric& m = frame_.Scale;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  // A null pointer stands for a button that is not offered: Postit, Record and AI depend on the
  // state, the others are always passed.
  FullscreenToolbarInput in;
  in.Dragging = v_.BarDrag.Dragging();
  in.Pinned = v_.Cfg.Pinned;
  in.Pin = &v_.PinButton;
  in.Computers = &v_.ComputersButton;
  in.Full = &v_.FullButton;
  in.Sync = &v_.SyncButton;
  in.SyncLabel = v_.SyncLabel;
  in.Postit = v_.PostitAvailable ? &v_.PostitButton : nullptr;
  in.PostitShown = v_.PostitShown;
  in.Record = v_.Connection ? &v_.RecordButton : nullptr;
  in.Recording = v_.Recording;
  in.Now = clock_.Wall();
  in.AI = v_.AIOffered ? &v_.AIButton : nullptr;
  in.AILoggedIn = v_.AILoggedIn;
  in.Settings = &v_.SettingsButton;
  in.Close = &v_.CloseButton;
  toolkit::Panel(m, palette.Surface, palette.Line, 10, size, [&] {
    // The result is kept in the loop's state, so the controls' placement remains known after the
    // panel is drawn.
    v_.BarControls = FullscreenToolbar(m, size, in);
    return size;
  });
}

ToolbarItems WindowLoop::screenItems() {
  ToolbarItems items;
  // The smaller count bounds first() below, which must not ask for more elements than the span
  // has. With more screens than buttons, the surplus screens get none.
  const std::size_t count = std::min(v_.Screens.Count(), v_.ScreenButtons.size());
  // With a single screen there is nothing to choose, so the toolbar gets neither buttons nor the
  // gap after them.
  if (!v_.Connection || count < 2) return items;
  const toolkit::Metric& m = frame_.Scale;
  items.push_back(ScreenButtonsLayout(m, std::span<Clickable>(v_.ScreenButtons).first(count),
                                      v_.Screens.List.Shown));
  items.push_back(ToolbarSpace(static_cast<float>(m.Dp(4))));
  return items;
}

ToolbarItems WindowLoop::sessionItems() {
  ToolbarItems items;
  const toolkit::Metric& m = frame_.Scale;
  if (v_.Connection) {
    items.push_back(RecordToolbarButton(m, &v_.RecordButton, false, v_.Recording, clock_.Wall()));
  }
  if (MobileControlActive(facts())) {
    // The phone's action row (drawn by the phone controls) and 6 dp.
    ToolbarItem phone;
    float w = 0;
    float h = 0;
    for (const auto& action : kPhoneActions) {
      // Measured on the translated label, so the row's width follows the language.
      const ImVec2 b = ActionButtonSize(m, i18n::Known(action.Label));
      w += b.x;
      h = std::max(h, b.y);
    }
    // Three gaps of 4 dp fit a row of four buttons; a change to the length of kPhoneActions needs
    // a change here. At 1 px per dp the gaps add 12 px and the trailing space 6 px.
    w += 3 * static_cast<float>(m.Dp(4));
    phone.Size = ImVec2(w + static_cast<float>(m.Dp(6)), h);
    // The function outlives this call inside the returned item, so it captures the loop and none
    // of the locals.
    phone.Draw = [this](float) { PhoneActionButtons(); };
    items.push_back(std::move(phone));
  }
  return items;
}

void WindowLoop::toolbar(ImVec2 size) {
  const FrameFacts f = facts();
  const toolkit::Metric& m = frame_.Scale;
  const bool connected = Connected(f);
  const bool busy = Busy(f);
  // Without a connection the label is empty; it is an input to the choice of editor below.
  const std::string label = v_.Connection
                                ? ConnectionLabel(v_.Application->Services().Relays, *v_.Connection)
                                : std::string();
  // Returns a reference to one of the two editors, so comparing addresses below tells which was
  // chosen. It must stay a reference: a copy would match neither.
  toolkit::TextField& editor = ConnectedAddressEditor(v_.Address, v_.ConnectedLabel, label);
  AddressFieldInput field;
  field.Editor = &editor;
  if (&editor == &v_.Address) {
    // The address editor takes no input while a session runs or is dialled.
    field.InputEnabled = !connected && !busy;
    field.Submit = &v_.Submit;
  } else {
    // A separate ID keeps the label's widget state apart from the address field's. Submit is left
    // unset, as there is no address to send.
    field.ID = "connected-label";
  }
  Clickable* ai = v_.AIOffered ? &v_.AIButton : nullptr;
  // The panel's setting stays on while the settings or AI page is open, but the button is not
  // highlighted then.
  const bool sync_high = v_.Cfg.SyncPanel && !v_.ShowSettings && !v_.ShowAI;
  ToolbarItems help;
  help.push_back(v_.Help.ToolbarButton(m));

  // Exactly one of the two toolbars is drawn in a frame, which is why both can be handed the same
  // buttons and why help may be moved in this branch.
  if (connected) {
    SessionToolbarInput in;
    in.Field = field;
    in.Computers = &v_.ComputersButton;
    in.Full = &v_.FullButton;
    in.Settings = &v_.SettingsButton;
    in.Shell = &v_.ShellButton;
    in.Sync = &v_.SyncButton;
    in.AI = ai;
    in.SyncLabel = v_.SyncLabel;
    in.SyncHighlighted = sync_high;
    in.SettingsShown = v_.ShowSettings;
    in.AILoggedIn = v_.AILoggedIn;
    in.Fullscreen = v_.Fullscreen;
    in.ScreenItems = screenItems();
    in.SessionItems = sessionItems();
    in.HelpItems = std::move(help);
    SessionToolbar(m, size, in);
  } else {
    ConnectionToolbarInput in;
    in.Field = field;
    in.Connect = &v_.Connect;
    in.Recent = &v_.RecentButton;
    in.Computers = &v_.ComputersButton;
    in.Shell = &v_.ShellButton;
    in.Full = &v_.FullButton;
    in.Settings = &v_.SettingsButton;
    in.Sync = &v_.SyncButton;
    in.AI = ai;
    in.SyncLabel = v_.SyncLabel;
    in.SyncHighlighted = sync_high;
    in.SettingsShown = v_.ShowSettings;
    in.AILoggedIn = v_.AILoggedIn;
    in.Busy = busy;
    in.ComputersWindow = v_.Window->Computers();
    // screenItems is empty without a connection, so the extras are then just the help button;
    // otherwise help follows the screens.
    in.Extra = screenItems();
    in.Extra.insert(in.Extra.end(), help.begin(), help.end());
    ConnectionToolbar(m, size, in);
  }
  // Gets the same editor and input flag the toolbar was given; FieldFocused lives in the loop's
  // state and so carries over from frame to frame.
  SelectOnFocus(v_.FieldFocused, editor, field.InputEnabled, [this] { Invalidate(); });
}

// ---------------------------------------------------------------- actions

void WindowLoop::LaunchShell(std::string_view address, std::string_view identity) {
  release();
  const ViewerServices& services = v_.Application->Services();
  // Callers may pass no identity; the address then serves as one, for the relay lookup as well as
  // for the launch.
  const std::string id = identity.empty() ? std::string(address) : std::string(identity);
  // A PIN ticket spares the user the PIN in the shell; without one the shell
  // simply asks.
  std::string ticket;
  // The empty-directory test comes first, so the PIN state is not looked up without a directory to
  // look in.
  if (!services.Directory.empty() && viewerpin::Enabled(services.Directory)) {
    if (auto t = viewerpin::NewTicket(services.Directory)) {
      ticket = std::move(*t);
    } else {
      // A failed ticket is logged and the launch goes on with an empty one.
      kWindowLog.Printf("PIN ticket: {}", t.error());
    }
  }
  // Empty when the route needs no relay, as for a computer on the LAN.
  const std::string relay = ShellRelay(v_.Application->Route(), address, id);
  // A hook given at opening replaces the real launch, which lets a test record the arguments
  // without starting a program.
  const auto launch = hooks_.LaunchShell ? hooks_.LaunchShell : shellclient::Launch;
  if (auto st = launch(address, id, services.Options.NoTLS, services.Directory.string(),
                       services.Options.Admin, ticket, relay);
      !st) {
    // The error is filled into the translated sentence here, so the result is stored as plain text
    // and not as a catalog key. A successful launch leaves the status line as it was.
    setStatus(StatusLine::Text(i18n::F("Could not open the shell: {error}", "error", st.error())));
  }
}

void WindowLoop::AskAdminRights() {
  // Without a connection, without a Helvo ID or in view-only mode the request is dropped silently:
  // no message is queued and the status line stays.
  if (!v_.Connection || v_.Window->Target().HelvoID.empty() || v_.Options.ViewOnly) return;
  if (v_.Sender) v_.Sender->Enqueue(proto::AdminRights{});
  // Mark leaves the sentence in English as a catalog key; StatusLine::Shown translates it when the
  // line is drawn.
  setStatus(StatusLine::Of(
      i18n::Mark("Asked for admin rights: the person at the computer sees the Windows prompt.")));
}

}  // namespace quarn::remote_client
