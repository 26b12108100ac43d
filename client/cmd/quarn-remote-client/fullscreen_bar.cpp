/*
 * Places, reveals, drags and draws the floating bar of full-screen controls. The bar's stored
 * position is an offset, not a pixel: FullscreenControlAreas turns it into rectangles for the
 * current window, and FullscreenOffsetAt turns a dragged position back, so the two must use the
 * same margin and free room. FullscreenBarDrag queues pointer events after the controls are drawn
 * and applies them on the next Update, against the rectangle they were measured in. The row is
 * built first as a list of items whose Draw closures run later, during layout.
 * FullscreenLabelsExtra supplies the width by which translated labels outgrow the base width.
 */
#include "client/cmd/quarn-remote-client/fullscreen_bar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "client/cmd/quarn-remote-client/postit_button.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// None of these four texts is drawn. The grip's and the close button's become the labels their
// items are reported under, and the pin's two become its ImGui id.
inline constexpr std::string_view kGripText = i18n::Mark("Drag fullscreen controls left or right");
inline constexpr std::string_view kPinText = i18n::Mark("Pin fullscreen controls");
inline constexpr std::string_view kUnpinText = i18n::Mark("Unpin fullscreen controls");
inline constexpr std::string_view kCloseText = i18n::Mark("Close window");

// The labels whose translations may widen the bar.
inline constexpr std::string_view kComputersLabel = i18n::Mark("Computers");
inline constexpr std::string_view kWindowLabel = i18n::Mark("Window");
inline constexpr std::string_view kSettingsLabel = i18n::Mark("Settings");
inline constexpr std::string_view kAILabel = i18n::Mark("AI");
inline constexpr std::string_view kPostitLabel = i18n::Mark("Post-it");
inline constexpr std::string_view kPinLabel = i18n::Mark("Pin");
inline constexpr std::string_view kPinnedLabel = i18n::Mark("Pinned");
inline constexpr std::string_view kRecordLabel = i18n::Mark("Record");

// The pin button's label is at least this wide, so "Pin" and "Pinned" take
// the same room.
inline constexpr float kPinLabelDp = 37;

}  // namespace

// ---------------------------------------------------------------- geometry

int FullscreenBaseWidthDp(const FullscreenBarButtons& buttons) {
  // The width that fits the English labels; growth from translation is added separately as
  // extra_px. With all three options it is 448 + 48 + 72 + 76 = 644.
  int width = 448;
  if (buttons.AI) width += 48;
  if (buttons.Postit) width += 72;
  if (buttons.Record) width += 76;
  return width;
}

std::vector<toolkit::Rect> FullscreenPanExcluded(const FullscreenAreas& areas, bool pinned,
                                                 bool recording, base::SteadyTime now,
                                                 base::SteadyTime last_reveal) {
  // The comparison includes the limit, so the exclusion ends at exactly kRevealFor after the
  // reveal, not one tick later. Pinning or recording makes the time irrelevant.
  if (!pinned && !recording && now - last_reveal >= kRevealFor) return {};
  return {areas.Bar, areas.Handle};
}

FullscreenAreas FullscreenControlAreas(int width, int height, const toolkit::Metric& m, int offset,
                                       const FullscreenBarButtons& buttons, int extra_px) {
  const int w = width;
  const int h = height;
  int bar_width = m.Dp(static_cast<float>(FullscreenBaseWidthDp(buttons)));
  if (extra_px > 0) bar_width += extra_px;
  // Leaves 8 dp on each side when the window is too narrow for the full width: a 300 px window at
  // scale 1 gets 284 px. The inner maximum keeps at least one pixel when the window is smaller
  // than the margins themselves.
  const int bar_w = std::min(bar_width, std::max(1, w - m.Dp(16)));
  // The margin shrinks below 8 dp when less room is left. At width 10 the bar is 1 px, the margin
  // (10 - 1) / 2 = 4 and the free room 1.
  const int margin = std::clamp((w - bar_w) / 2, 0, m.Dp(8));
  const int free = w - bar_w - 2 * margin;
  int x0 = margin;
  // An offset at or below the lower limit simply stays at the margin, which is the lower clamp;
  // the minimum below is the upper one. No free room leaves the offset without effect.
  if (free >= 1 && offset > -kFullscreenOffsetLimit) {
    const std::int64_t o = std::min(offset, kFullscreenOffsetLimit);
    // Maps -5000..5000 onto 0..free, adding half the divisor to round to the nearest pixel. With
    // 1920 px, a 448 px bar and offset 0, free is 1456 and (1456 * 5000 + 5000) / 10000 = 728, so
    // the bar starts at 736. The product is taken in 64 bits because free times 10000 can exceed
    // an int.
    x0 += static_cast<int>(
        (static_cast<std::int64_t>(free) * (o + kFullscreenOffsetLimit) + kFullscreenOffsetLimit) /
        (2 * kFullscreenOffsetLimit));
  }
  const int x1 = x0 + bar_w;
  // Height and top give way in a low window, so the bar stays inside it: 4 px high at scale 1
  // gives a 1 px bar at y = 3.
  const int bar_h = std::min(std::max(1, h - m.Dp(6)), m.Dp(40));
  const int top = std::clamp(h - bar_h, 0, m.Dp(6));
  const int hw = std::min(w, m.Dp(96));
  // Centred over the bar, then held inside the window. For the bar 736..1184 the handle starts at
  // (736 + 1184 - 96) / 2 = 912.
  const int hx0 = std::max(0, std::min((x0 + x1 - hw) / 2, w - hw));
  return FullscreenAreas{toolkit::Rect{x0, top, x1, top + bar_h},
                         toolkit::Rect{hx0, 0, hx0 + hw, std::min(h, m.Dp(8))}};
}

bool FullscreenRevealAt(int x, int y, int width, int height, const toolkit::Metric& m,
                        const FullscreenAreas& areas, bool can_pan_up) {
  // can_pan_up switches off only this strip, where a pointer at the top edge is also asking to
  // pan. The handle and the bar's place still reveal, so the bar remains reachable.
  if (!can_pan_up && x >= 0 && x < width && y >= 0 && y < std::min(height, m.Dp(2))) return true;
  return areas.Handle.Contains(x, y) || areas.Bar.Contains(x, y);
}

int FullscreenOffsetAt(float bar_x, float grab_x, const toolkit::Rect& previous, int width,
                       const toolkit::Metric& m) {
  // The same margin and free room as in FullscreenControlAreas, derived from the width of the bar
  // as drawn. If one side changes, a released bar would jump to another place.
  const int span = width - (previous.X1 - previous.X0);
  const int margin = std::clamp(span / 2, 0, m.Dp(8));
  const int free = span - 2 * margin;
  // Also guards the division by free below.
  if (free <= 0) return 0;
  // The difference is truncated toward zero; a far-off pointer is held to
  // the free room before it can overflow.
  const double moved = std::trunc(static_cast<double>(bar_x) - grab_x);
  const double x = std::clamp(previous.X0 + moved, static_cast<double>(margin),
                              static_cast<double>(free + margin));
  const std::int64_t xi = static_cast<std::int64_t>(x);
  // The inverse mapping, rounded to nearest by adding free / 2. A bar at 736 grabbed at 20 with
  // the pointer now at -616 moves by -636 to x = 100; then (92 * 10000 + 728) / 1456 = 632, and
  // the offset is -4368. The clamp above keeps the result within -5000..5000.
  return static_cast<int>(((xi - margin) * 2 * kFullscreenOffsetLimit + free / 2) / free -
                          kFullscreenOffsetLimit);
}

// ---------------------------------------------------------------- drag

bool FullscreenBarDrag::Track(const toolkit::Rect& bar) {
  const std::size_t queued = events_.size();
  const ImVec2 at(static_cast<float>(bar.X0), static_cast<float>(bar.Y0));
  // ImGui does not accept an invisible button with a zero side, hence at least one pixel each way.
  const ImVec2 size(static_cast<float>(std::max(1, bar.X1 - bar.X0)),
                    static_cast<float>(std::max(1, bar.Y1 - bar.Y0)));
  ImGui::SetCursorScreenPos(at);
  // Submitted after the bar's controls: ImGui gives the hover to the first
  // item under the pointer, so a press on a control never starts a drag.
  ImGui::InvisibleButton("##fullscreen-bar-drag", size);
  const float x = ImGui::GetIO().MousePos.x;
  if (ImGui::IsItemActivated()) {
    Push(Event{Event::Kind::kPress, x - at.x});
    // Remembering the last x means a pointer held still queues nothing and does not ask for more
    // frames.
    last_x_ = x;
  } else if (ImGui::IsItemActive() && x != last_x_) {
    Push(Event{Event::Kind::kDrag, x - at.x});
    last_x_ = x;
  }
  // The release carries a position too, so movement in its own frame still counts.
  if (ImGui::IsItemDeactivated()) Push(Event{Event::Kind::kRelease, x - at.x});
  return events_.size() != queued;
}

void FullscreenBarDrag::Push(Event e) { events_.push_back(e); }

void FullscreenBarDrag::Cancel() {
  // Only queues the end: Dragging() stays true, and Ended is not reported, until the next Update.
  if (dragging_) Push(Event{Event::Kind::kCancel, 0});
}

FullscreenBarDrag::Result FullscreenBarDrag::Update(const toolkit::Rect& previous, int width,
                                                    int offset, const toolkit::Metric& m) {
  Result r{offset, false};
  // Every position is measured from the same previous rectangle, so moves do not add up and the
  // last one decides. grab_x_ lasts over frames: grabbed at 20 and moved to 0, the bar goes from
  // 736 to 716, and the unmoved pointer then reads 20 again and asks for no further change.
  for (const Event& e : events_) {
    switch (e.Type) {
      case Event::Kind::kCancel:
        // A cancel keeps the offset reached so far, unlike a release, which first applies its own
        // position.
        if (dragging_) r.Ended = true;
        dragging_ = false;
        break;
      case Event::Kind::kPress:
        grab_x_ = e.X;
        dragging_ = true;
        break;
      case Event::Kind::kDrag:
      case Event::Kind::kRelease:
        // Moves and releases outside a drag are dropped. This covers a drag cancelled while the
        // button is still down: its later moves do nothing until a new press.
        if (!dragging_) break;
        r.Offset = FullscreenOffsetAt(e.X, grab_x_, previous, width, m);
        if (e.Type == Event::Kind::kRelease) {
          r.Ended = true;
          dragging_ = false;
        }
        break;
    }
  }
  // Each event is applied once; its coordinates mean nothing against a later rectangle.
  events_.clear();
  return r;
}

// ---------------------------------------------------------------- labels

int FullscreenLabelsExtra(const toolkit::Metric& m, const FullscreenBarButtons& buttons,
                          const std::function<std::string(std::string_view)>& translate,
                          const std::function<float(std::string_view)>& measure) {
  // Can be negative. A shorter translation makes up for a longer one, and only the total is held
  // at zero.
  const auto grows = [&](std::string_view s) { return measure(translate(s)) - measure(s); };
  float extra = grows(kComputersLabel) + grows(kWindowLabel) + grows(kSettingsLabel);
  if (buttons.AI) extra += grows(kAILabel);
  if (buttons.Postit) extra += grows(kPostitLabel);
  const float pin_min = m.Px(kPinLabelDp);
  const auto pin = [&](const std::function<float(std::string_view)>& width) {
    // Takes the wider of the two states, so pinning does not change the room reserved. At 6 px a
    // character and scale 1, "Pin" translated to eight characters needs 48 px against the minimum
    // 37, which adds 11.
    return std::max(std::max(pin_min, width(kPinLabel)), std::max(pin_min, width(kPinnedLabel)));
  };
  extra += pin([&](std::string_view s) { return measure(translate(s)); }) - pin(measure);
  if (buttons.Record) {
    const float least = m.Px(64);
    const float inset = m.Px(18);
    // Both sides apply the button's minimum width, so only growth past it counts: a nine-character
    // translation at 6 px gives 54 + 18 = 72 against 64, which adds 8.
    extra += std::max(least, measure(translate(kRecordLabel)) + inset) -
             std::max(least, measure(kRecordLabel) + inset);
  }
  // Whole pixels, rounded up so the translated labels keep all their room.
  return extra > 0 ? static_cast<int>(std::ceil(extra - 1e-3f)) : 0;
}

// ---------------------------------------------------------------- controls

ToolbarItem CompactControl(const toolkit::Metric& m, std::string id, std::string label,
                           Clickable* clickable) {
  return CompactToolbarButton(m, std::move(id), std::move(label), false, clickable);
}

// Draws straight to the draw list and submits no ImGui item, so it neither moves the cursor nor
// takes the press from the button it is drawn on.
ImVec2 PinIcon(const toolkit::Metric& m, toolkit::Color color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float side = m.Px(14);
  // The outline is given on a 14 by 14 grid; u is the size of one grid step in pixels.
  const float u = side / 14;
  const auto p = [&](float x, float y) { return ImVec2(at.x + x * u, at.y + y * u); };
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 c = toolkit::ToImColor(color);
  // The head (3,1) (11,1) (10,3) (10,7) (12,9) (2,9) (4,7) (4,3) is not
  // convex: drawn as its top cap, its waist and its foot.
  const ImVec2 cap[] = {p(3, 1), p(11, 1), p(10, 3), p(4, 3)};
  draw->AddConvexPolyFilled(cap, 4, c);
  draw->AddRectFilled(p(4, 3), p(10, 7), c);
  const ImVec2 foot[] = {p(4, 7), p(10, 7), p(12, 9), p(2, 9)};
  draw->AddConvexPolyFilled(foot, 4, c);
  // The needle starts at 8, inside the foot that ends at 9, so no seam shows between them.
  draw->AddRectFilled(p(6, 8), p(8, 14), c);
  return ImVec2(side, side);
}

ToolbarItem PinButton(const toolkit::Metric& m, bool pinned, Clickable* clickable) {
  // The empty item has no label, so FullscreenToolbar reports no control for it.
  if (clickable == nullptr) return {};
  std::string label = i18n::Known(pinned ? kPinnedLabel : kPinLabel);
  // ImGui has no accessibility layer: the descriptions name the controls in
  // the drawn row (logs, tests); the pin's is its id.
  const std::string id = "##" + i18n::Known(pinned ? kUnpinText : kPinText);
  const ImVec2 text = toolkit::TextSize(toolkit::FontRole::kTiny, label);
  // A label wider than the minimum widens the button. At the minimum the width is 8 + 14 + 5 + 37
  // + 8 = 72 dp.
  const float label_w = std::max(text.x, m.Px(kPinLabelDp));
  const float icon = m.Px(14);
  const float inner_h = std::max(icon, text.y);
  ToolbarItem item;
  item.Size = ImVec2(m.Px(8) + icon + m.Px(5) + label_w + m.Px(8), inner_h + 2 * m.Px(7));
  // The label is copied here before the closure below moves it away; the order matters.
  item.Label = label;
  // Runs later, from DrawRow, so everything it needs is captured by value. The Clickable is
  // captured as a pointer and must live until the row has been drawn.
  item.Draw = [m, pinned, clickable, id, label = std::move(label), text, label_w, icon, inner_h,
               size = item.Size](float) {
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton(id.c_str(), size)) clickable->Click();
    const toolkit::Color face = pinned ? palette.Accent : palette.Surface;
    const toolkit::Color ink = pinned ? palette.AccentText : palette.MutedText;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + size.x, at.y + size.y);
    draw->AddRectFilled(at, end, toolkit::ToImColor(face), m.Px(6));
    draw->AddRect(at, end, toolkit::ToImColor(face), m.Px(6));
    const float y = at.y + m.Px(7);
    ImGui::SetCursorScreenPos(ImVec2(at.x + m.Px(8), y + std::floor((inner_h - icon) / 2)));
    PinIcon(m, ink);
    const ImVec2 label_at(at.x + m.Px(8) + icon + m.Px(5), y + std::floor((inner_h - text.y) / 2));
    // The text was measured in this font role. Without the push AddText would use the surrounding
    // font, and the label would no longer match the room kept for it.
    ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kTiny));
    draw->AddText(label_at, toolkit::ToImColor(ink), label.c_str());
    ImGui::PopFont();
    (void)label_w;
  };
  return item;
}

ToolbarItem FullscreenCloseButton(const toolkit::Metric& m, Clickable* clickable) {
  if (clickable == nullptr) return {};
  ToolbarItem item;
  item.Size = ImVec2(m.Px(28), m.Px(26));
  item.Label = i18n::Known(kCloseText);
  item.Draw = [m, clickable, size = item.Size](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("##fullscreen-close", size)) clickable->Click();
    // Both calls ask about the last submitted item, so they must directly follow the button.
    // Counting the active state keeps the red while a press is held and the pointer slips off.
    const bool hot = ImGui::IsItemHovered() || ImGui::IsItemActive();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (hot) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y),
                          toolkit::ToImColor(kCloseHoverRed), m.Px(6));
    }
    // Half of the 8 dp side after rounding to pixels; the cross reaches this far from the centre
    // in each direction.
    const float arm = static_cast<float>(m.Dp(8)) / 2;
    const ImVec2 c(at.x + size.x / 2, at.y + size.y / 2);
    const ImU32 ink = toolkit::ToImColor(toolkit::CurrentPalette().Text);
    const float stroke = 1.25f * m.PxPerDp;
    draw->AddLine(ImVec2(c.x - arm, c.y - arm), ImVec2(c.x + arm, c.y + arm), ink, stroke);
    draw->AddLine(ImVec2(c.x + arm, c.y - arm), ImVec2(c.x - arm, c.y + arm), ink, stroke);
  };
  return item;
}

ToolbarItem FullscreenGrip(const toolkit::Metric& m, bool dragging) {
  ToolbarItem item;
  item.Size = ImVec2(m.Px(16), m.Px(24));
  item.Label = i18n::Known(kGripText);
  item.Draw = [m, dragging, size = item.Size](float) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // No handler of its own: a press here goes to the bar's drag. SDL offers
    // no grab shapes; the move shape says the same.
    if (dragging || ImGui::IsMouseHoveringRect(at, ImVec2(at.x + size.x, at.y + size.y))) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImU32 ink = toolkit::ToImColor(toolkit::CurrentPalette().MutedText);
    const float r = m.Px(1);
    for (const float x : {5.0f, 11.0f}) {
      for (const float y : {6.0f, 12.0f, 18.0f}) {
        draw->AddCircleFilled(ImVec2(at.x + m.Px(x), at.y + m.Px(y)), r, ink, 8);
      }
    }
  };
  return item;
}

// ---------------------------------------------------------------- row

ToolbarItems FullscreenToolbarItems(const toolkit::Metric& m, const FullscreenToolbarInput& in) {
  const float gap = m.Px(10);
  ToolbarItems row;
  row.push_back(FullscreenGrip(m, in.Dragging));
  row.push_back(PinButton(m, in.Pinned, in.Pin));
  row.push_back(ToolbarSpace(m.Px(8)));
  row.push_back(CompactControl(m, "fs-computers", i18n::Known(kComputersLabel), in.Computers));
  row.push_back(ToolbarSpace(gap));
  row.push_back(CompactControl(m, "fs-window", i18n::Known(kWindowLabel), in.Full));
  // The label, not the Clickable, decides whether the sync control appears. Its gap is part of the
  // item, so both vanish together and the rectangle reported for it starts at the end of "Window".
  if (!in.SyncLabel.empty()) {
    row.push_back(PrecededBy(CompactControl(m, "fs-sync", in.SyncLabel, in.Sync), gap));
  }
  row.push_back(PostitToolbarButton(m, in.Postit, in.PostitShown, true));
  row.push_back(RecordToolbarButton(m, in.Record, true, in.Recording, in.Now));
  row.push_back(AIToolbarButton(m, in.AI, true, in.AILoggedIn));
  row.push_back(ToolbarSpace(gap));
  row.push_back(CompactControl(m, "fs-settings", i18n::Known(kSettingsLabel), in.Settings));
  // Takes up the width the other items leave, which pushes the close button to the right end. The
  // 16 dp after it keep the close button apart from Settings even when nothing is left over.
  ToolbarItem flexible = ToolbarSpace(0);
  flexible.Flexible = true;
  row.push_back(std::move(flexible));
  row.push_back(ToolbarSpace(m.Px(16)));
  row.push_back(FullscreenCloseButton(m, in.Close));
  return row;
}

std::vector<BarControl> FullscreenToolbar(const toolkit::Metric& m, ImVec2 size,
                                          const FullscreenToolbarInput& in) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float inset_x = m.Px(6);
  const float inset_y = m.Px(4);
  const ToolbarItems row = FullscreenToolbarItems(m, in);
  // Held at zero for a panel smaller than its insets. A 524 dp bar leaves 512 dp for the row.
  const float inner_w = std::max(0.0f, size.x - 2 * inset_x);
  const float inner_h = std::max(0.0f, size.y - 2 * inset_y);
  // Computed from the same row and width that DrawRow gets, so the rectangles returned match what
  // is drawn.
  const RowLayout layout = LayOutRow(row, inner_w);
  const ImVec2 origin(at.x + inset_x,
                      at.y + inset_y + std::max(0.0f, std::floor((inner_h - layout.Size.y) / 2)));
  ImGui::SetCursorScreenPos(origin);
  DrawRow(row, inner_w);
  std::vector<BarControl> controls;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // Spaces and left-out controls carry no label. The index still runs over them, because the
    // layout's positions and widths are stored per item of the row.
    if (row[i].Label.empty()) continue;
    const float x0 = origin.x + layout.Positions[i].x;
    const float y0 = origin.y + layout.Positions[i].y;
    controls.push_back(
        BarControl{row[i].Label, toolkit::Rect{static_cast<int>(x0), static_cast<int>(y0),
                                               static_cast<int>(x0 + layout.Widths[i]),
                                               static_cast<int>(y0 + row[i].Size.y)}});
  }
  return controls;
}

}  // namespace quarn::remote_client
