// Phone control, Point mode and the assist route of a window: the pointer
// routes that take the picture away from ordinary remote control, the phone's
// keys, text and action buttons, their status text and the touch cursor.
#include <imgui.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/control/touch_cursor.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// Space after each phone action button.
constexpr float kActionGapDp = 4;

ImTextureID textureOf(std::uint32_t texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

}  // namespace

void TouchCursorTextures::Release() {
  Idle.Release();
  Down.Release();
  Side = 0;
}

// ---------------------------------------------------------------- routes

// Events that change what is drawn arrive with the frame that draws them:
// the toolkit draws a window for its input, and the touch cursor is drawn
// after this step.

void WindowLoop::pointerPhone(std::span<const toolkit::PointerEvent> events) {
  const std::uint64_t generation = v_.Stats.Config.Generation;
  const int notch = frame_.Scale.Dp(toolkit::kScrollNotchDp);
  for (const toolkit::PointerEvent& e : events) {
    TouchStep step = PhoneTouch(v_.Mouse, e, v_.Viewport, generation, notch);
    for (proto::MessagePtr& m : step.Send) send(std::move(m));
    if (step.Pressed) {
      // Keys and text now belong to the phone, not to a text field.
      v_.PhoneFocus = true;
      ImGui::SetWindowFocus(nullptr);
    }
  }
  phoneText();
}

void WindowLoop::pointerPointing(std::span<const toolkit::PointerEvent> events) {
  const bool pointing =
      v_.Connection != nullptr && !v_.Options.ViewOnly && v_.Stats.PointingAvailable;
  for (const toolkit::PointerEvent& e : events) {
    for (proto::Point& p :
         PointingEvent(v_.Mouse, v_.PointTracker, e, v_.Viewport, pointing).Send) {
      send(std::make_unique<proto::Point>(p));
    }
  }
}

void WindowLoop::pointerAssist(std::span<const toolkit::PointerEvent> events) {
  for (const toolkit::PointerEvent& e : events) {
    const PointStep step = AssistEvent(v_.Mouse, v_.AssistRoute, v_.PointTracker, *v_.AssistInk, e,
                                       v_.Viewport, v_.ShiftDown);
    for (const proto::Point& p : step.Send) send(std::make_unique<proto::Point>(p));
  }
}

// ---------------------------------------------------------------- keys and text

bool WindowLoop::phoneKey(const waylandinput::Event& event) {
  if (!v_.PhoneFocus || !MobileControlActive(facts())) return false;
  const PhoneKeyResult key = PhoneKey(event);
  if (key.Send) send(std::make_unique<proto::Key>(*key.Send));
  return key.Used;
}

void WindowLoop::phoneText() {
  const ImGuiIO& io = ImGui::GetIO();
  // A text field that takes the keyboard takes it from the phone.
  if (io.WantTextInput) v_.PhoneFocus = false;
  if (!v_.PhoneFocus || io.InputQueueCharacters.empty()) return;
  const std::vector<std::uint32_t> typed(io.InputQueueCharacters.begin(),
                                         io.InputQueueCharacters.end());
  for (proto::Text& t : PhoneText(typed)) send(std::make_unique<proto::Text>(std::move(t)));
}

// ---------------------------------------------------------------- buttons

void WindowLoop::PhoneAction(int index) {
  if (auto m = PhoneActionMessage(index, MobileControlActive(facts()))) {
    send(std::make_unique<proto::RemoteAction>(*m));
  }
}

void WindowLoop::PhoneActionButtons() {
  const toolkit::Metric& m = frame_.Scale;
  for (std::size_t i = 0; i < kPhoneActions.size(); ++i) {
    const std::string id = "phone-action-" + std::to_string(i);
    if (toolkit::ActionButton(m, id, i18n::Known(kPhoneActions[i].Label), false, true).Clicked) {
      PhoneAction(static_cast<int>(i));
    }
    ImGui::SameLine(0, static_cast<float>(m.Dp(kActionGapDp)));
  }
}

// ---------------------------------------------------------------- status

std::string WindowLoop::modeStatus() const {
  const viewer::Stats& s = v_.Stats;
  const auto fresh = FreshMessage(s.InputMessage, s.InputMessageAt, now());
  PhoneStatusInput in;
  in.Mode = static_cast<int>(s.ControlMode);
  in.ControlText = s.ControlText;
  if (fresh) in.InputMessage = fresh->Text;
  in.ShowHints = v_.Cfg.InputHint;
  in.PointingAvailable = s.PointingAvailable && !v_.Options.ViewOnly;
  in.ViewOnly = v_.Options.ViewOnly;
  if (s.ControlStateReceived) return MobileStatusHint(in);
  std::string text = PointingHint(in.ShowHints, in.PointingAvailable, s.PointingText);
  if (!in.InputMessage.empty()) {
    if (!text.empty()) text += "\n";
    text += in.InputMessage;
  }
  return text;
}

// ---------------------------------------------------------------- touch cursor

void WindowLoop::drawTouchCursor() {
  const FrameFacts f = facts();
  const bool assist = AssistActive(f);
  const picture::Point at = v_.Mouse.Position;
  if (v_.W == nullptr ||
      !TouchCursorShown(at, v_.Viewport.Display, MobileControlActive(f),
                        v_.Stats.PointStateReceived, assist, v_.Stats.Assist.Excluded)) {
    return;
  }
  TouchCursorTextures& tc = v_.TouchCursor;
  const int side = TouchCursorSide(frame_.Scale);
  rebindGL();
  if (side != tc.Side) {
    tc.Side = 0;  // made again on the next draw unless both succeed
    for (const bool pressed : {false, true}) {
      auto image = std::make_shared<const picture::RGBA>(control::TouchCursorImage(side, pressed));
      if (auto st = (pressed ? tc.Down : tc.Idle).Show(image); !st) return;
    }
    tc.Side = side;
  }
  const bool down = v_.Mouse.Buttons != 0 || v_.PointTracker.Down();
  const std::uint32_t texture = (down ? tc.Down : tc.Idle).Texture();
  if (texture == 0) return;
  const picture::Rect r = TouchCursorRect(at, side);
  ImGui::GetWindowDrawList()->AddImage(
      textureOf(texture), ImVec2(static_cast<float>(r.Min.X), static_cast<float>(r.Min.Y)),
      ImVec2(static_cast<float>(r.Max.X), static_cast<float>(r.Max.Y)));
}

}  // namespace quarn::remote_client
