/*
 * Decides once a frame which band covers the window's upper edge, draws it with ImGui and appends
 * the covered rectangle to the viewport's Exclude list. Step works in a fixed order: the drag
 * moves the stored offset, the offset gives this frame's areas, pointer or drag may cause a
 * reveal, and ToolbarShown then picks bar or handle. toolbar and fullscreenBar gather button
 * pointers and state from the shared parts into an input struct for the toolbar functions.
 * previous_bar_ and drag_ carry the bar's movement from one frame to the next.
 */
#include "client/cmd/quarn-remote-client/top_band.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/phone_control.h"
#include "client/cmd/quarn-remote-client/postit_button.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/route.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

picture::Rect bandRect(const toolkit::Rect& r) { return picture::MakeRect(r.X0, r.Y0, r.X1, r.Y1); }

}  // namespace

// Keeps references and the raw relays pointer without owning them, so the window, the parts and
// the links must outlive the band.
TopBand::TopBand(WindowContext& window, BandParts parts, const relay::Links* relays, bool computers)
    : window_(window), p_(std::move(parts)), relays_(relays), computers_(computers) {}

void TopBand::Step() {
  const FrameFacts f = window_.Facts();
  const toolkit::FrameInfo& frame = window_.Frame();
  const toolkit::Metric& m = frame.Scale;
  const int width = frame.Width;
  const int height = frame.Height;
  ViewerSettings& page = p_.Settings.Page();
  const bool fullscreen = p_.Glue.Fullscreen();
  const picture::Point pointer = p_.Glue.Pointer();
  control::Viewport& viewport = p_.Picture.Viewport();

  // The bar's drag moves it from where the previous frame drew it; the
  // offset is stored as it moves and saved at once when the drag ends.
  if (fullscreen) {
    // Runs before FullscreenControlAreas below, which places the bar from page.Position; the other
    // order would draw the bar one frame behind the drag.
    const auto drag = drag_.Update(previous_bar_, width, page.Position, m);
    page.Position = drag.Offset;
    if (drag.Ended) p_.Settings.SaveChoices();
  } else {
    // Outside full screen a drag is dropped and Update's result discarded, so no offset is stored
    // or saved here.
    drag_.Cancel();
    (void)drag_.Update(previous_bar_, width, page.Position, m);
  }

  // The full-screen bar's areas and its reveal.
  const FullscreenAreas areas = FullscreenControlAreas(
      width, height, m, page.Position, p_.Actions.BarButtons(), p_.Actions.FullscreenLabelsExtra());
  if (fullscreen) {
    // Stored even when the bar ends up hidden this frame, since the next drag update measures from
    // it.
    previous_bar_ = areas.Bar;
    if (drag_.Dragging() ||
        FullscreenRevealAt(pointer.X, pointer.Y, width, height, m, areas,
                           p_.Picture.Scroll().CanPanUp(p_.Picture.ScaleMode()))) {
      // Must come before LastReveal is read into the band facts, so that a reveal in this frame
      // already counts for ToolbarShown. A running drag asks for it too, wherever the pointer is.
      p_.Glue.Reveal();
    }
  }

  BandFacts band;
  band.Fullscreen = fullscreen;
  band.SettingsOpen = p_.Settings.Shown();
  band.AIOpen = p_.Actions.ShowAI();
  band.Dialing = p_.Session.Dialing();
  band.PlanWaiting = p_.Session.WaitingToRetry();
  band.Pinned = page.Pinned;
  band.Recording = p_.Actions.Recording().On;
  band.LastReveal = p_.Glue.LastReveal();
  band.Now = window_.Now();
  const bool shown = ToolbarShown(band);
  // Set ahead of the early return for the hidden bar, so Shown() is right on both paths.
  shown_ = shown;

  // A running recording's button counts the seconds without other activity.
  if (p_.Session.Connected()) {
    // The recording is measured on the wall clock but redraws are scheduled on the window's clock,
    // so the tick is a delay added to Now: 400 ms left means a redraw at Now + 400 ms. Without a
    // tick no redraw is requested.
    if (const auto tick = RecordingTick(p_.Actions.Recording(), window_.Clock().Wall())) {
      window_.RedrawAt(window_.Now() + *tick);
    }
  }

  // The title bar, while the desktop draws none.
  const int title = TitleBarHeight(f, m);
  toolkit::Window* w = window_.OSWindow();
  if (title > 0 && w != nullptr) {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    w->Bar().Layout(*w, p_.Glue.Title(), p_.Glue.Maximized(), width, m);
    viewport.Exclude.push_back(picture::MakeRect(0, 0, width, title));
  }

  if (!shown) {
    // The handle while the bar hides: nothing holds a drag then.
    drag_.Cancel();
    revealHandle(areas.Handle);
    return;
  }
  // Outside full screen the toolbar fills the strip between title bar and picture: a title of 32
  // and a picture top of 80 give a band 48 high.
  const toolkit::Rect rect =
      fullscreen ? areas.Bar : toolkit::Rect{0, title, width, PictureTop(f, m)};
  const ImVec2 origin(static_cast<float>(rect.X0), static_cast<float>(rect.Y0));
  const ImVec2 size(static_cast<float>(rect.X1 - rect.X0), static_cast<float>(rect.Y1 - rect.Y0));
  // The hidden case has returned by now, so this push is matched by the PopClipRect below; a
  // return added in between would leave ImGui's clip stack unbalanced.
  ImGui::PushClipRect(origin, ImVec2(origin.x + size.x, origin.y + size.y), true);
  ImGui::SetCursorScreenPos(origin);
  if (rect.Contains(pointer.X, pointer.Y)) ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
  if (fullscreen) {
    fullscreenBar(size);
  } else {
    toolbar(size);
  }
  // The drag recognizer over the bar, after its controls.
  if (fullscreen && drag_.Track(rect)) window_.Invalidate();
  ImGui::PopClipRect();
  viewport.Exclude.push_back(bandRect(rect));
}

void TopBand::revealHandle(const toolkit::Rect& handle) {
  const toolkit::Metric& m = window_.Frame().Scale;
  const float x0 = static_cast<float>(handle.X0 + m.Dp(12));
  const float x1 = static_cast<float>(handle.X1 - m.Dp(12));
  // A handle no wider than its two 12 dp insets gets no strip, as the rectangle would be empty or
  // inverted. At one pixel per dp, a handle from 300 to 400 draws from 312 to 388.
  if (x1 > x0) {
    ImGui::GetWindowDrawList()->AddRectFilled(
        ImVec2(x0, static_cast<float>(m.Dp(1))), ImVec2(x1, static_cast<float>(m.Dp(4))),
        toolkit::ToImColor(toolkit::CurrentPalette().MutedText), static_cast<float>(m.Dp(2)));
  }
  // Excludes the full handle, not just the thinner strip drawn in it, and does so even when no
  // strip was drawn.
  p_.Picture.Viewport().Exclude.push_back(bandRect(handle));
}

void TopBand::fullscreenBar(ImVec2 size) {
  const toolkit::Metric& m = window_.Frame().Scale;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  WindowActions& a = p_.Actions;
  FullscreenToolbarInput in;
  in.Dragging = drag_.Dragging();
  in.Pinned = p_.Settings.Page().Pinned;
  in.Pin = &a.Pin();
  in.Computers = &a.ComputersButton();
  in.Full = &a.Full();
  in.Sync = &a.SyncButton();
  in.SyncLabel = a.SyncLabel();
  // A null button pointer stands for a control that is not offered now; Record and AI below follow
  // the same rule.
  in.Postit = a.PostitAvailable() ? &a.PostitButton() : nullptr;
  in.PostitShown = a.PostitShown();
  in.Record = p_.Session.Connected() ? &a.RecordButton() : nullptr;
  in.Recording = a.Recording();
  in.Now = window_.Clock().Wall();
  in.AI = a.AIOffered() ? &a.AIButton() : nullptr;
  in.AILoggedIn = a.AILoggedIn();
  in.Settings = &a.Settings();
  in.Close = &a.Close();
  // The lambda borrows the locals by reference, so it has to run before this method returns. It
  // also refreshes controls_, which keeps its last value while other bands are drawn.
  toolkit::Panel(m, palette.Surface, palette.Line, 10, size, [&] {
    controls_ = FullscreenToolbar(m, size, in);
    return size;
  });
}

ToolbarItems TopBand::sessionItems() {
  ToolbarItems items;
  const toolkit::Metric& m = window_.Frame().Scale;
  WindowActions& a = p_.Actions;
  items.push_back(PostitToolbarButton(m, a.PostitAvailable() ? &a.PostitButton() : nullptr,
                                      a.PostitShown(), false));
  if (p_.Session.Connected()) {
    items.push_back(RecordToolbarButton(m, &p_.Actions.RecordButton(), false,
                                        p_.Actions.Recording(), window_.Clock().Wall()));
  }
  if (MobileControlActive(window_.Facts())) {
    // The phone's action row (drawn by the phone controls) and 6 dp.
    ToolbarItem phone;
    float w = 0;
    float h = 0;
    for (const auto& action : kPhoneActions) {
      const ImVec2 b = ActionButtonSize(m, i18n::Known(action.Label));
      w += b.x;
      h = std::max(h, b.y);
    }
    // The slot must match what PhoneActionButtons draws, as the toolbar only knows this size:
    // buttons totalling 200 px, at one pixel per dp, give 200 + 3 * 4 + 6 = 218. Changing the
    // number or spacing of the phone's buttons means changing this sum.
    w += 3 * static_cast<float>(m.Dp(4));
    phone.Size = ImVec2(w + static_cast<float>(m.Dp(6)), h);
    phone.Draw = [this](float) { p_.Pointer.PhoneActionButtons(); };
    items.push_back(std::move(phone));
  }
  return items;
}

void TopBand::toolbar(ImVec2 size) {
  const FrameFacts f = window_.Facts();
  const toolkit::Metric& m = window_.Frame().Scale;
  const bool connected = Connected(f);
  const bool busy = Busy(f);
  WindowActions& a = p_.Actions;
  const viewer::Connection* connection = p_.Session.Connection().get();
  const std::string label =
      connection != nullptr ? ConnectionLabel(relays_, *connection) : std::string();
  // The flag is true only while the window is neither connected nor busy. The same input goes to
  // AfterToolbar once the toolbar is drawn.
  const AddressFieldInput field = p_.Address.FieldInput(label, !connected && !busy);
  ToolbarCommon common;
  common.Field = field;
  common.Computers = &a.ComputersButton();
  common.Shell = &a.Shell();
  common.Full = &a.Full();
  common.Settings = &a.Settings();
  common.Sync = &a.SyncButton();
  common.AI = a.AIOffered() ? &a.AIButton() : nullptr;
  common.SyncLabel = a.SyncLabel();
  // The sync panel's setting can stay on while settings or AI is open; the highlight then gives
  // way to them.
  common.SyncHighlighted = p_.Settings.Page().SyncPanel && !p_.Settings.Shown() && !a.ShowAI();
  common.SettingsShown = p_.Settings.Shown();
  common.AILoggedIn = a.AILoggedIn();
  ToolbarItems help;
  help.push_back(p_.Help.ToolbarButton(m));

  if (connected) {
    SessionToolbarInput in;
    // Assigns just the shared base part; the fields specific to this toolbar are filled in
    // afterwards.
    static_cast<ToolbarCommon&>(in) = common;
    in.Fullscreen = p_.Glue.Fullscreen();
    in.ScreenItems = p_.Screens.Items(connected);
    in.SessionItems = sessionItems();
    in.HelpItems = std::move(help);
    SessionToolbar(m, size, in);
  } else {
    ConnectionToolbarInput in;
    static_cast<ToolbarCommon&>(in) = common;
    in.Connect = &a.Connect();
    in.Recent = &a.Recent();
    in.Busy = busy;
    in.ComputersWindow = computers_;
    in.Extra = p_.Screens.Items(connected);
    in.Extra.insert(in.Extra.end(), help.begin(), help.end());
    ConnectionToolbar(m, size, in);
  }
  p_.Address.AfterToolbar(field);
}

}  // namespace quarn::remote_client
