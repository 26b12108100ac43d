// A bare ImGui context with the viewer's fonts and no window or GL, for
// laying out widgets and reading back what they drew.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/geometry.h"

namespace quarn::toolkit::testing {

// The bounding box of the vertices drawn in one colour.
struct Box {
  float X0 = 0;
  float Y0 = 0;
  float X1 = 0;
  float Y1 = 0;
};

class HeadlessImGui {
 public:
  explicit HeadlessImGui(ImVec2 display, float scale = 1) : metric_{scale, scale} {
    auto fonts = Fonts::Shared(metric_);
    if (!fonts) {
      ADD_FAILURE() << fonts.error().Message();
      return;
    }
    fonts_ = std::move(*fonts);
    context_ = ImGui::CreateContext(fonts_->Atlas());
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.UserData = fonts_.get();
    io.FontDefault = fonts_->Get(FontRole::kBody);
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60;
    ImGui::GetStyle().WindowPadding = ImVec2(0, 0);
    ImGui::GetStyle().WindowBorderSize = 0;
  }
  ~HeadlessImGui() {
    if (context_ != nullptr) ImGui::DestroyContext(context_);
  }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  bool Ready() const { return context_ != nullptr; }
  const Metric& Scale() const { return metric_; }

  void Pointer(float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
  }

  // Runs one frame with `layout` inside a window covering the display, and
  // keeps that window's draw list for Find.
  void Frame(const std::function<void()>& layout) {
    ImGui::SetCurrentContext(context_);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    // As a toolkit window: never brought over the deferred layers.
    ImGui::Begin("##test", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    layout();
    ImGui::End();
    RunDeferred();
    ImGui::Render();
  }

  // The box of every vertex of colour `color` in the last frame, if any.
  std::optional<Box> Find(Color color) const {
    const ImU32 want = ToImColor(color);
    std::optional<Box> box;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
        if (v.col != want) continue;
        if (!box) box = Box{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
        box->X0 = std::min(box->X0, v.pos.x);
        box->Y0 = std::min(box->Y0, v.pos.y);
        box->X1 = std::max(box->X1, v.pos.x);
        box->Y1 = std::max(box->Y1, v.pos.y);
      }
    }
    return box;
  }

  // Where the first vertex of colour `color` lies in the last frame's
  // drawing order: (draw list, vertex); what is drawn later lies above.
  std::optional<std::pair<int, int>> FirstDrawn(Color color) const {
    const ImU32 want = ToImColor(color);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
      const ImVector<ImDrawVert>& vertices = data->CmdLists[n]->VtxBuffer;
      for (int i = 0; i < vertices.Size; ++i) {
        if (vertices[i].col == want) return std::make_pair(n, i);
      }
    }
    return std::nullopt;
  }

  // Whether a vertex of the last frame samples the atlas at `uv`, that is a
  // glyph quad's corner.
  bool DrewUV(ImVec2 uv) const {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
        if (v.uv.x == uv.x && v.uv.y == uv.y) return true;
      }
    }
    return false;
  }

 private:
  Metric metric_;
  std::shared_ptr<Fonts> fonts_;
  ImGuiContext* context_ = nullptr;
};

}  // namespace quarn::toolkit::testing
