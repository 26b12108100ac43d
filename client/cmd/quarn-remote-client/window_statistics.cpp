// The status line or, while a session is attached and the statistics switch
// is on, the statistics panel in its place.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "client/cmd/quarn-remote-client/statistics_panel.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/picture/layout.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client {

namespace {

constexpr float kStatusCornerDp = 9;
constexpr float kStatusInsetDp = 12;

// The status card at `place`: the text in the small body style, 12 dp
// inside a surface card framed in the line colour, no larger than the
// place allows. Returns the rectangle it covers.
picture::Rect statusPanel(const toolkit::Metric& m, const StatsPlace& place,
                          const std::string& text) {
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const auto pad = static_cast<float>(m.Dp(kStatusInsetDp));
  // The place is already in pixels, while the inset is scaled from dp, so the two are only
  // combined after `pad` has gone through the metric.
  const auto max_w = static_cast<float>(place.Width);
  const auto max_h = static_cast<float>(place.Height);
  const ImVec2 at(static_cast<float>(place.X), static_cast<float>(place.Y));
  ImGui::SetCursorPos(at);
  // Wrapping bounds the width of the text but not its height, so lines that run past the bottom of
  // the place are cut off by this clip. ImGui takes the clip in screen coordinates and the cursor
  // in window coordinates; using `at` for both relies on the ImGui window sitting at the screen
  // origin.
  ImGui::PushClipRect(at, ImVec2(at.x + max_w, at.y + max_h), true);
  const ImVec2 size =
      toolkit::Panel(m, palette.Surface, palette.Line, kStatusCornerDp, ImVec2(0, 0), [&] {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        // Pushed before measuring, because CalcTextSize, GetFont and GetFontSize all use the
        // current font; measuring and drawing must agree on it.
        ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
        // With a place 300 wide and an inset of 12 the text wraps at 276. The floor of 1 matters
        // for a place narrower than both insets: ImGui reads a wrap width of zero or less as no
        // wrapping.
        const float wrap = std::max(max_w - 2 * pad, 1.0f);
        const ImVec2 laid = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap);
        ImGui::GetWindowDrawList()->AddText(
            ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(origin.x + pad, origin.y + pad),
            toolkit::ToImColor(palette.Text), text.c_str(), nullptr, wrap);
        ImGui::PopFont();
        // Text measuring 100 by 40 with an inset of 12 gives 124 by 64, unless the place is
        // smaller.
        return ImVec2(std::min(laid.x + 2 * pad, max_w), std::min(laid.y + 2 * pad, max_h));
      });
  ImGui::PopClipRect();
  return picture::MakeRect(place.X, place.Y, place.X + static_cast<int>(size.x),
                           place.Y + static_cast<int>(size.y));
}

}  // namespace

// Collects one frame's values for the statistics panel from the window's parts. Fields whose
// source is absent, such as the connection or the sender, keep their defaults.
StatisticsInputs WindowLoop::statisticsInputs() {
  StatisticsInputs in;
  in.Snapshot = v_.Stats;
  if (v_.Connection) {
    in.Computer = v_.Connection->Computer();
    in.PeerFingerprint = v_.Connection->PeerFingerprint();
    in.Transport = v_.Connection->Transport();
  }
  if (!v_.Window->Computers()) in.HelvoID = v_.Window->Target().HelvoID;
  in.Wall = clock_.Wall();
  const GraphicsState& g = v_.Graphics;
  in.RendererName = g.RendererName;
  in.Imported = g.Imported;
  in.Uploaded = g.Uploaded;
  in.ImportFallbacks = g.ImportFallbacks;
  // The counts held in the graphics state and those of the current renderer are added: 40 held and
  // 5 from the renderer show as 45. Without a renderer the held counts stand alone.
  if (g.Graphics) {
    in.Imported += g.Graphics->ImagesImported();
    in.Uploaded += g.Graphics->ImagesUploaded();
    in.ImportFallbacks += g.Graphics->ImportFallbacks();
  }
  in.WindowWidth = frame_.Width;
  in.WindowHeight = frame_.Height;
  in.DisplayWidth = v_.Viewport.Display.Dx();
  in.DisplayHeight = v_.Viewport.Display.Dy();
  in.SourceWidth = v_.Viewport.Source.Dx();
  in.SourceHeight = v_.Viewport.Source.Dy();
  if (v_.Sender) {
    // The callback captures its own shared pointer, so the sender lives as long as the callback
    // does.
    const std::shared_ptr<control::Sender> sender = v_.Sender;
    in.InputTiming = v_.InputTiming.Measure(
        [sender](std::uint64_t n) { return sender->EdgeSentAt(n); }, now(), v_.Stats.Telemetry);
  }
  in.ReductionTook = v_.CPU.Cpu().Reduce().Took();
  in.Captured = v_.Captured;
  in.LocalPointer = localPointerMode();
  in.SoftwarePicture = v_.Options.SoftwarePicture;
  in.BilinearFit = v_.Options.BilinearFit;
  in.Summary = buildinfo::Summary();
  return in;
}

// Draws at most one of the two panels per frame and adds its rectangle to the viewport's
// exclusions. StatusPanelText is cleared first, so it stays empty on each path that draws no
// status card.
void WindowLoop::StatusOrStatistics() {
  v_.StatusPanelText.clear();
  const FrameFacts f = facts();
  const int top = PictureTop(f, frame_.Scale);
  // A connected window with the switch off falls through to the check below, which returns without
  // drawing.
  if (Connected(f) && v_.Cfg.Statistics) {
    if (Reconnecting(f) || ComputersPageShown(f)) return;
    const StatsPlace place = StatisticsPlace(frame_.Width, frame_.Height, top, frame_.Scale);
    toolkit::Color fill = toolkit::CurrentPalette().Background;
    fill.A = 245;
    const auto corner = [](int x, int y) {
      return ImVec2(static_cast<float>(x), static_cast<float>(y));
    };
    // Drawn before Layout, since ImGui paints in call order and the rows must land on top of the
    // fill.
    ImGui::GetWindowDrawList()->AddRectFilled(corner(place.X, place.Y),
                                              corner(place.X + place.Width, place.Y + place.Height),
                                              toolkit::ToImColor(fill));
    // Updated before Layout, so the rows are laid out after this frame's values have been handed
    // over.
    v_.Statistics.UpdateLinux(statisticsInputs());
    ImGui::SetCursorPos(corner(place.X, place.Y));
    const auto laid = v_.Statistics.Layout(
        frame_.Scale, ImVec2(static_cast<float>(place.Width), static_cast<float>(place.Height)));
    if (laid.CopyClicked) v_.CopyStatistics.Click();
    // Pointer input over the panel is not sent to the remote.
    v_.Viewport.Exclude.push_back(picture::MakeRect(place.X, place.Y,
                                                    place.X + static_cast<int>(laid.Size.x),
                                                    place.Y + static_cast<int>(laid.Size.y)));
    return;
  }
  // The status panel of a window without a session; the Computers page
  // shows the status itself. Translated now, so a language change shows at
  // once.
  if (Connected(f) || Reconnecting(f) || ComputersPageShown(f)) return;
  std::string text = v_.Status.Shown();
  if (v_.Plan.Waiting()) {
    // The line break only separates two texts; with an empty status the waiting text stands alone,
    // without a blank line above it.
    if (!text.empty()) text += '\n';
    text += i18n::Known(kWaitingForComputer);
  }
  if (text.empty()) return;
  v_.StatusPanelText = text;
  const StatsPlace place = StatisticsPlace(frame_.Width, frame_.Height, top, frame_.Scale);
  v_.Viewport.Exclude.push_back(statusPanel(frame_.Scale, place, text));
}

}  // namespace quarn::remote_client
