// The status line or, while a session is attached and the statistics switch
// is on, the statistics panel in its place.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "client/cmd/quarn-remote-client/statistics_panel.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/picture/layout.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client {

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

void WindowLoop::StatusOrStatistics() {
  const FrameFacts f = facts();
  const int top = PictureTop(f, frame_.Scale);
  if (Connected(f) && v_.Cfg.Statistics) {
    if (Reconnecting(f) || ComputersPageShown(f)) return;
    const StatsPlace place = StatisticsPlace(frame_.Width, frame_.Height, top, frame_.Scale);
    ui::Color fill = ui::CurrentPalette().Background;
    fill.A = 245;
    const auto corner = [](int x, int y) {
      return ImVec2(static_cast<float>(x), static_cast<float>(y));
    };
    ImGui::GetWindowDrawList()->AddRectFilled(corner(place.X, place.Y),
                                              corner(place.X + place.Width, place.Y + place.Height),
                                              ui::ToImColor(fill));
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
  // The status line over the picture area while no picture is shown; the
  // status panel comes with the window's panels. Translated now, so a
  // language change shows at once.
  const std::string status = v_.Status.Shown();
  if (!v_.Viewport.Display.Empty() || status.empty()) return;
  ImGui::SetCursorPos(ImVec2(static_cast<float>(frame_.Scale.Dp(24)),
                             static_cast<float>(top + frame_.Scale.Dp(24))));
  ImGui::TextUnformatted(status.c_str());
}

}  // namespace quarn::remote_client
