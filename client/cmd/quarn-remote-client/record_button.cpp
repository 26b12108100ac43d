/*
 * Turns the state of a recording into what the window shows of it: status texts, a running-time
 * label and a toolbar button. Apart from ToggleRecording, which acts on the connection, the
 * functions work from the RecordingState and the time handed in, so no state is kept here between
 * calls. The button takes its text from RecordingLabel, and RecordingTick gives the wait until
 * that text goes stale. Those two must agree on where a second ends, or the shown time would lag
 * or the window would wake for nothing.
 */
#include "client/cmd/quarn-remote-client/record_button.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"
#include "client/internal/viewer/connection.h"

namespace quarn::remote_client {

namespace {

// Whole seconds since the recording started, never below 0.
std::int64_t elapsedSeconds(const viewer::RecordingState& state, base::WallTime now) {
  // The cast cuts the fraction off, so 2.9 s counts as 2; a start that lies after now gives 0
  // instead of a negative time.
  const auto elapsed = std::chrono::duration<double>(now - state.Since).count();
  return elapsed <= 0 ? 0 : static_cast<std::int64_t>(elapsed);
}

}  // namespace

std::string ToggleRecording(viewer::Connection& connection) {
  // StopRecording returns the final state, and its files and error make the status text.
  if (connection.Recording().On) return RecordingSaved(connection.StopRecording());
  if (auto st = connection.StartRecording(); !st) {
    return i18n::F("Could not record: {error}", "error", i18n::Known(st.error().Message()));
  }
  return i18n::T("Recording the remote screen…");
}

std::string RecordingSaved(const viewer::RecordingState& state) {
  // An error hides the file count: a recording that left 3 files and then failed shows just the
  // error.
  if (!state.Err.empty()) return state.Err;
  if (state.Files == 1) return i18n::F("Recording saved: {file}", "file", state.Last);
  if (state.Files != 0) {
    // With several files the name without its folder is shown; a single file above is shown with
    // the whole of Last.
    return i18n::N(state.Files, "Recording saved in {n} file, the last: {file}",
                   "Recording saved in {n} files, the last: {file}", "file",
                   std::filesystem::path(state.Last).filename().string());
  }
  return i18n::T("Nothing was recorded.");
}

std::string RecordingLabel(const viewer::RecordingState& state, base::WallTime now) {
  if (!state.On) return i18n::T("Record");
  const std::int64_t s = elapsedSeconds(state, now);
  char text[48];
  // 3599 s still reads 59:59, and 3600 s is the first to read 1:00:00.
  if (s < 3600) {
    std::snprintf(text, sizeof text, "● %d:%02d", static_cast<int>(s / 60),
                  static_cast<int>(s % 60));
  } else {
    // For 3729 s: 3729 / 3600 is 1, 3729 / 60 is 62 and 62 % 60 is 2, 3729 % 60 is 9, hence
    // 1:02:09.
    std::snprintf(text, sizeof text, "● %lld:%02d:%02d", static_cast<long long>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  }
  return text;
}

std::optional<std::chrono::nanoseconds> RecordingTick(const viewer::RecordingState& state,
                                                      base::WallTime now) {
  if (!state.On) return std::nullopt;
  constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.Since);
  // Before the start (a clock change) the label shows 0:00 until then.
  if (since < std::chrono::nanoseconds::zero()) return -since + kSecond;
  // 2.3 s into the recording this gives 0.7 s. On an exact second the remainder is 0 and the
  // result a full second, so the wait is never zero and a caller that sleeps for it does not spin.
  return kSecond - since % kSecond;
}

ToolbarItem RecordToolbarButton(const toolkit::Metric& m, Clickable* clickable, bool compact,
                                const viewer::RecordingState& state, base::WallTime now) {
  if (clickable == nullptr) return {};
  const toolkit::FontRole font = compact ? toolkit::FontRole::kTiny : toolkit::FontRole::kSmall;
  const float inset_x = m.Px(compact ? 9 : 14);
  const float inset_y = m.Px(compact ? 7 : 11);
  const float radius = m.Px(compact ? 6 : 9);
  const float space = m.Px(compact ? 10 : 6);
  std::string label = RecordingLabel(state, now);
  const ImVec2 text = toolkit::TextSize(font, label);
  // The minimum width keeps the button from jumping when the label turns
  // into the running time.
  const float width = std::max(text.x + 2 * inset_x, m.Px(compact ? 64 : 84));
  ToolbarItem item;
  // The space belongs to the item but not to the button: a compact one of minimum width at scale 1
  // takes 64 + 10 = 74.
  item.Size = ImVec2(width + space, text.y + 2 * inset_y);
  item.Label = label;
  const bool on = state.On;
  // Draw runs after this function has returned, so it captures copies and not the references to
  // the state and the metric. The clickable is captured as a pointer and must outlive the item.
  item.Draw = [=, label = std::move(label)](float) {
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    const ImVec4 fill = on ? toolkit::ToImVec4(kRecordingRed) : toolkit::ToImVec4(palette.Surface);
    const ImVec4 ink = on ? ImVec4(1, 1, 1, 1) : toolkit::ToImVec4(palette.Text);
    if (compact) {
      // The compact space lies before the button, so the cursor moves first; the normal one lies
      // after it and needs nothing but the item's width.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(at.x + space, at.y));
    }
    ImGui::PushFont(toolkit::FontFor(font));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, radius);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(inset_x, inset_y));
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    // Hover and press get the same fill, or ImGui's own colours would replace the red under the
    // pointer.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, ink);
    // "###": the id leaves the label out, so a press and its release count
    // as a click even when the running time changes between them.
    const char* id = compact ? "###record-compact" : "###record";
    if (ImGui::Button((label + id).c_str(), ImVec2(width, 0))) clickable->Click();
    // The pops must match the pushes above: four colours, two style variables and one font.
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
  };
  return item;
}

}  // namespace quarn::remote_client
