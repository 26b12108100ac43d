#include "client/internal/toolkit/deferred.h"

#include <imgui_internal.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarn::toolkit {

namespace {

struct DeferredDrawing {
  std::string Layer;
  std::function<void()> Draw;
  bool TakesInput = false;
};

struct DeferredState {
  std::vector<DeferredDrawing> Drawings;
  int Measuring = 0;
};

// Per ImGui context; every context lives on the main thread.
DeferredState& deferredState() {
  thread_local std::map<ImGuiContext*, DeferredState> states;
  return states[ImGui::GetCurrentContext()];
}

// A drawing may defer another: at most this many rounds in one frame.
constexpr int kDeferredRounds = 4;

// Far from every item: a clip rectangle here hides everything and lets
// nothing be hovered.
constexpr float kNowhere = -1e7f;

// The window's layout position and extent, which a pass moves.
struct LayoutPlace {
  ImVec2 CursorPos, CursorPosPrevLine, CursorMaxPos, IdealMaxPos, CurrLineSize, PrevLineSize;
  float CurrLineTextBaseOffset = 0;
  float PrevLineTextBaseOffset = 0;
};

LayoutPlace layoutPlace(const ImGuiWindow& w) {
  const ImGuiWindowTempData& dc = w.DC;
  return {
      dc.CursorPos,    dc.CursorPosPrevLine, dc.CursorMaxPos,           dc.IdealMaxPos,
      dc.CurrLineSize, dc.PrevLineSize,      dc.CurrLineTextBaseOffset, dc.PrevLineTextBaseOffset};
}

void restorePlace(ImGuiWindow& w, const LayoutPlace& p) {
  ImGuiWindowTempData& dc = w.DC;
  dc.CursorPos = p.CursorPos;
  dc.CursorPosPrevLine = p.CursorPosPrevLine;
  dc.CursorMaxPos = p.CursorMaxPos;
  dc.IdealMaxPos = p.IdealMaxPos;
  dc.CurrLineSize = p.CurrLineSize;
  dc.PrevLineSize = p.PrevLineSize;
  dc.CurrLineTextBaseOffset = p.CurrLineTextBaseOffset;
  dc.PrevLineTextBaseOffset = p.PrevLineTextBaseOffset;
}

}  // namespace

void Defer(std::string_view layer, std::function<void()> draw, bool takes_input) {
  DeferredState& state = deferredState();
  if (state.Measuring > 0 || !draw) return;
  state.Drawings.push_back({std::string(layer), std::move(draw), takes_input});
}

void RunDeferred() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int round = 0; round < kDeferredRounds; ++round) {
    std::vector<DeferredDrawing> drawings = std::move(deferredState().Drawings);
    deferredState().Drawings.clear();
    if (drawings.empty()) return;
    for (DeferredDrawing& d : drawings) {
      const std::string name = "##deferred-" + d.Layer;
      ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                               ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                               ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollWithMouse |
                               ImGuiWindowFlags_NoFocusOnAppearing;
      if (!d.TakesInput) flags |= ImGuiWindowFlags_NoInputs;
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
      ImGui::Begin(name.c_str(), nullptr, flags);
      ImGui::PopStyleVar(2);
      // A layer that appears must not hide under one that the user
      // clicked before: each is brought to the front in its order.
      ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
      d.Draw();
      ImGui::End();
    }
  }
  deferredState().Drawings.clear();
}

ImVec2 Measure(const Content& content) {
  if (!content) return ImVec2(0, 0);
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = g.CurrentWindow;
  // The layout state the pass changes, restored after it.
  const LayoutPlace place = layoutPlace(*window);
  const ImRect clip = window->ClipRect;
  const ImGuiLastItemData last = g.LastItemData;
  ImDrawList* drawn = window->DrawList;

  ImDrawList scratch(ImGui::GetDrawListSharedData());
  scratch._ResetForNewFrame();
  scratch.Flags = drawn->Flags;
  scratch.PushClipRect(ImVec2(kNowhere, kNowhere), ImVec2(kNowhere, kNowhere));
  scratch.PushTextureID(ImGui::GetIO().Fonts->TexID);
  window->DrawList = &scratch;
  window->ClipRect = ImRect(kNowhere, kNowhere, kNowhere, kNowhere);
  ImGui::PushID("##measure");
  DeferredState& state = deferredState();
  ++state.Measuring;
  const ImVec2 size = content();
  --state.Measuring;
  ImGui::PopID();

  window->DrawList = drawn;
  window->ClipRect = clip;
  restorePlace(*window, place);
  g.LastItemData = last;
  return size;
}

bool Measuring() {
  if (ImGui::GetCurrentContext() == nullptr) return false;
  return deferredState().Measuring > 0;
}

}  // namespace quarn::toolkit
