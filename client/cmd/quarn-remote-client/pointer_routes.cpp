#include "client/cmd/quarn-remote-client/pointer_routes.h"

#include <imgui.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/phone_control.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/control/touch_cursor.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

// Space after each phone action button.
constexpr float kPhoneActionGapDp = 4;

ImTextureID touchTexture(std::uint32_t texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

bool moveEvent(const toolkit::PointerEvent& e) {
  return e.Kind == toolkit::PointerKind::kMove || e.Kind == toolkit::PointerKind::kDrag;
}

// The events the picture takes, in arrival order, with every move counted
// as local movement.
std::vector<toolkit::PointerEvent> pictureEventsOf(PictureEvents& input, LinuxPointer& local,
                                                   const RouteFrame& f) {
  std::vector<toolkit::PointerEvent> picture;
  for (const toolkit::PointerEvent& e : f.Events) {
    if (moveEvent(e)) local.Moved({static_cast<int>(e.X), static_cast<int>(e.Y)}, f.Now);
    if (input.Takes(e, *f.Viewport)) picture.push_back(e);
  }
  return picture;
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

// The ordinary remote mouse: capture on click, buttons, moves, the held
// click and the wheel; window-wide, a genuine move counts as local movement
// and a press off the picture while captured gives the input back.
class PointerRoutes::Remote final : public PictureRoute, private RemoteMouseHost {
 public:
  explicit Remote(PointerRoutes& routes) : r_(routes) {}

  void Events(const RouteFrame& f) override {
    frame_ = &f;
    const int notch = r_.window_.Frame().Scale.Dp(toolkit::kScrollNotchDp);
    for (const toolkit::PointerEvent& e : f.Events) {
      if (r_.picture_input_.Takes(e, *f.Viewport)) {
        r_.mouse_.Handle(e, *f.Viewport, notch, *this);
        continue;
      }
      const picture::Point at{static_cast<int>(e.X), static_cast<int>(e.Y)};
      if (moveEvent(e)) {
        r_.local_pointer_.Moved(at, f.Now);
      } else if (e.Kind == toolkit::PointerKind::kPress && r_.input_.Captured() &&
                 !f.Viewport->Map(static_cast<int>(std::lround(e.X)),
                                  static_cast<int>(std::lround(e.Y)), false)) {
        r_.input_.Release();
      }
    }
  }

 private:
  bool Captured() const override { return r_.input_.Captured(); }
  bool Connected() const override { return remote_client::Connected(*frame_->Facts); }
  void Capture() override {
    r_.input_.Capture();
    // Keys typed now belong to the remote computer, not to a text field.
    ImGui::SetWindowFocus(nullptr);
  }
  void Release() override { r_.input_.Release(); }
  void Send(proto::MessagePtr msg) override { r_.window_.Send(std::move(msg)); }
  waylandinput::Keyboard& Keys() override { return r_.input_.Keyboard(); }
  bool HeldClickAllowed() const override {
    const viewer::Stats& s = *frame_->Stats;
    return s.Assist.States > 0 && s.Assist.Available && !r_.view_only_ &&
           !MobileControlActive(*frame_->Facts);
  }
  void HeldClick(picture::Point remote) override {
    r_.assist_.HeldClick(remote);
    r_.window_.Invalidate();
  }
  bool WarpEcho(picture::Point window) override {
    return r_.local_pointer_.WarpEcho(window, frame_->Now);
  }
  void Moved(picture::Point window) override { r_.local_pointer_.Moved(window, frame_->Now); }

  PointerRoutes& r_;
  const RouteFrame* frame_ = nullptr;
};

// Phone control: the picture is a touch screen.
class PointerRoutes::Phone final : public PictureRoute {
 public:
  explicit Phone(PointerRoutes& routes) : r_(routes) {}
  void Events(const RouteFrame& f) override {
    const std::uint64_t generation = f.Stats->Config.Generation;
    const int notch = r_.window_.Frame().Scale.Dp(toolkit::kScrollNotchDp);
    for (const toolkit::PointerEvent& e :
         pictureEventsOf(r_.picture_input_, r_.local_pointer_, f)) {
      TouchStep step = PhoneTouch(r_.mouse_, e, *f.Viewport, generation, notch);
      for (proto::MessagePtr& m : step.Send) r_.window_.Send(std::move(m));
      if (step.Pressed) {
        // Keys and text now belong to the phone, not to a text field.
        r_.phone_focus_ = true;
        ImGui::SetWindowFocus(nullptr);
      }
    }
    r_.phoneText();
  }

 private:
  PointerRoutes& r_;
};

// Point mode: a highlight on the remote screen, clicks mark, drags draw.
class PointerRoutes::Pointing final : public PictureRoute {
 public:
  explicit Pointing(PointerRoutes& routes) : r_(routes) {}
  void Events(const RouteFrame& f) override {
    r_.point_tracker_.SetGeneration(f.Stats->Config.Generation);
    const bool pointing = Connected(*f.Facts) && !r_.view_only_ && f.Stats->PointingAvailable;
    for (const toolkit::PointerEvent& e :
         pictureEventsOf(r_.picture_input_, r_.local_pointer_, f)) {
      for (proto::Point& p :
           PointingEvent(r_.mouse_, r_.point_tracker_, e, *f.Viewport, pointing).Send) {
        r_.window_.Send(std::make_unique<proto::Point>(p));
      }
    }
    // Out of the window altogether: the picture's events say nothing of it,
    // so the remote would keep showing the highlight where it last was.
    if (f.Pointer.X < 0 && pointing && !r_.point_tracker_.Down()) {
      if (auto leave = r_.point_tracker_.Cancel()) {
        r_.window_.Send(std::make_unique<proto::Point>(*leave));
      }
    }
  }

 private:
  PointerRoutes& r_;
};

// The assist tool: hovers, leaves and clears go to the remote as Points; in
// its Marker mode a drag collects ink for the tool.
class PointerRoutes::Assisting final : public PictureRoute {
 public:
  explicit Assisting(PointerRoutes& routes) : r_(routes) {}
  void Events(const RouteFrame& f) override {
    r_.point_tracker_.SetGeneration(f.Stats->Config.Generation);
    for (const toolkit::PointerEvent& e : f.Events) {
      const bool move = moveEvent(e);
      if (move) r_.local_pointer_.Moved({static_cast<int>(e.X), static_cast<int>(e.Y)}, f.Now);
      // In arrival order: a move off the picture is the pointer leaving it.
      if (r_.picture_input_.Takes(e, *f.Viewport)) {
        const PointStep step = AssistEvent(r_.mouse_, r_.assist_route_, r_.point_tracker_,
                                           r_.assist_, e, *f.Viewport, r_.input_.ShiftDown());
        for (const proto::Point& p : step.Send) r_.window_.Send(std::make_unique<proto::Point>(p));
      } else if (move) {
        leave();
      }
    }
    // Out of the window altogether: no move off the picture comes then.
    if (f.Pointer.X < 0 && !r_.picture_input_.Holding()) leave();
  }

 private:
  void leave() {
    for (const proto::Point& p : AssistLeave(r_.assist_route_, r_.point_tracker_).Send) {
      r_.window_.Send(std::make_unique<proto::Point>(p));
    }
  }
  PointerRoutes& r_;
};

PointerRoutes::PointerRoutes(WindowContext& window, InputCapture& input, AssistTool& assist,
                             bool view_only, std::shared_ptr<preferences::WindowStore> settings)
    : window_(window),
      input_(input),
      assist_(assist),
      view_only_(view_only),
      settings_(std::move(settings)),
      remote_(std::make_unique<Remote>(*this)),
      phone_(std::make_unique<Phone>(*this)),
      pointing_(std::make_unique<Pointing>(*this)),
      assisting_(std::make_unique<Assisting>(*this)) {}

PointerRoutes::~PointerRoutes() = default;

void PointerRoutes::PicturePointer(const control::Viewport& viewport, const viewer::Stats& stats,
                                   picture::Point pointer) {
  toolkit::Window* w = window_.OSWindow();
  if (w == nullptr) return;
  const FrameFacts facts = window_.Facts();
  RouteFrame f;
  f.Events = w->PointerEvents();
  f.Viewport = &viewport;
  f.Facts = &facts;
  f.Stats = &stats;
  f.Now = window_.Now();
  f.Pointer = pointer;
  const PointerRoute route = ChoosePointerRoute(facts);
  if (route != PointerRoute::kRemote) {
    if (input_.Captured()) input_.Release();
    switch (route) {
      case PointerRoute::kPhone:
        phone_->Events(f);
        return;
      case PointerRoute::kAssist:
        assisting_->Events(f);
        return;
      default:
        pointing_->Events(f);
        return;
    }
  }
  // Back from the assist route with the pointer over the picture: the
  // remote stops showing the pointer there.
  if (assist_route_.Inside) {
    assist_route_.Inside = false;
    if (auto leave = point_tracker_.Cancel()) {
      window_.Send(std::make_unique<proto::Point>(*leave));
    }
  }
  remote_->Events(f);
}

// ---------------------------------------------------------------- local pointer

bool PointerRoutes::LocalPointerMode() const {
  if (remote_choice_) return !remote_choice_();
  return !settings_ || !settings_->Snapshot().RemotePointer;
}

bool PointerRoutes::FollowPending(const viewer::Stats& stats) const {
  return remote_client::FollowPending(local_pointer_, stats.Cursor);
}

proto::CursorPos PointerRoutes::PictureCursorFor(const control::Viewport& viewport,
                                                 const viewer::Stats& stats,
                                                 picture::Point pointer) const {
  return remote_client::PictureCursorFor(stats.Cursor, LocalPointerMode(), input_.Captured(),
                                         pointer, viewport);
}

void PointerRoutes::FollowPointer(const control::Viewport& viewport, const viewer::Stats& stats,
                                  picture::Point pointer, control::Sender* sender) {
  FollowFacts in;
  in.Report = &stats.Cursor;
  if (stats.Shape) in.ShapeHash = stats.Shape->Hash;
  in.LocalMode = LocalPointerMode();
  in.Captured = input_.Captured();
  in.Focused = input_.Focused();
  in.Buttons = mouse_.Buttons;
  in.WarpSupported = input_.WarpSupported();
  in.Pointer = pointer;
  in.Viewport = &viewport;
  in.PxPerDp = window_.Frame().Scale.PxPerDp;
  in.Now = window_.Now();
  if (sender != nullptr) {
    in.SentNear = [sender](int x, int y, base::SteadyTime since) {
      return sender->SentNear(x, y, since);
    };
  }
  in.Warp = [this](double x, double y) { return input_.Native().Warp(x, y); };
  remote_client::FollowPointer(local_pointer_, in);
}

// ---------------------------------------------------------------- phone

bool PointerRoutes::PhoneKey(const waylandinput::Event& event) {
  if (!phone_focus_ || !MobileControlActive(window_.Facts())) return false;
  const PhoneKeyResult key = remote_client::PhoneKey(event);
  if (key.Send) window_.Send(std::make_unique<proto::Key>(*key.Send));
  return key.Used;
}

void PointerRoutes::phoneText() {
  const ImGuiIO& io = ImGui::GetIO();
  // A text field that takes the keyboard takes it from the phone.
  if (io.WantTextInput) phone_focus_ = false;
  if (!phone_focus_ || io.InputQueueCharacters.empty()) return;
  const std::vector<std::uint32_t> typed(io.InputQueueCharacters.begin(),
                                         io.InputQueueCharacters.end());
  for (proto::Text& t : PhoneText(typed)) window_.Send(std::make_unique<proto::Text>(std::move(t)));
}

void PointerRoutes::PhoneAction(int index) {
  if (auto m = PhoneActionMessage(index, MobileControlActive(window_.Facts()))) {
    window_.Send(std::make_unique<proto::RemoteAction>(*m));
  }
}

void PointerRoutes::PhoneActionButtons() {
  const toolkit::Metric& m = window_.Frame().Scale;
  for (std::size_t i = 0; i < kPhoneActions.size(); ++i) {
    const std::string id = "phone-action-" + std::to_string(i);
    if (toolkit::ActionButton(m, id, i18n::Known(kPhoneActions[i].Label), false, true).Clicked) {
      PhoneAction(static_cast<int>(i));
    }
    ImGui::SameLine(0, static_cast<float>(m.Dp(kPhoneActionGapDp)));
  }
}

std::string PointerRoutes::ModeStatus(const viewer::Stats& s, bool hints) const {
  const auto fresh = FreshMessage(s.InputMessage, s.InputMessageAt, window_.Clock().Now());
  PhoneStatusInput in;
  in.Mode = static_cast<int>(s.ControlMode);
  in.ControlText = s.ControlText;
  if (fresh) in.InputMessage = fresh->Text;
  in.ShowHints = hints;
  in.PointingAvailable = s.PointingAvailable && !view_only_;
  in.ViewOnly = view_only_;
  if (s.ControlStateReceived) return MobileStatusHint(in);
  std::string text = PointingHint(in.ShowHints, in.PointingAvailable, s.PointingText);
  if (!in.InputMessage.empty()) {
    if (!text.empty()) text += "\n";
    text += in.InputMessage;
  }
  return text;
}

// ---------------------------------------------------------------- touch cursor

void PointerRoutes::DrawTouchCursor(const control::Viewport& viewport, const viewer::Stats& stats,
                                    picture::Point pointer) {
  touch_cursor_at_.reset();
  const FrameFacts f = window_.Facts();
  const bool assist = AssistActive(f);
  const picture::Point at = pointer;
  toolkit::Window* w = window_.OSWindow();
  if (w == nullptr || !TouchCursorShown(at, viewport.Display, MobileControlActive(f),
                                        stats.PointStateReceived, assist, stats.Assist.Excluded)) {
    return;
  }
  TouchCursorTextures& tc = touch_cursor_;
  const int side = TouchCursorSide(window_.Frame().Scale);
  (void)w->EGL();  // the textures belong to the window's GL context
  if (side != tc.Side) {
    tc.Side = 0;  // made again on the next draw unless both succeed
    for (const bool pressed : {false, true}) {
      auto image = std::make_shared<const picture::RGBA>(control::TouchCursorImage(side, pressed));
      if (auto st = (pressed ? tc.Down : tc.Idle).Show(image); !st) return;
    }
    tc.Side = side;
  }
  const bool down = mouse_.Buttons != 0 || point_tracker_.Down();
  const std::uint32_t texture = (down ? tc.Down : tc.Idle).Texture();
  if (texture == 0) return;
  const picture::Rect r = TouchCursorRect(at, side);
  ImGui::GetWindowDrawList()->AddImage(
      touchTexture(texture), ImVec2(static_cast<float>(r.Min.X), static_cast<float>(r.Min.Y)),
      ImVec2(static_cast<float>(r.Max.X), static_cast<float>(r.Max.Y)));
  touch_cursor_at_ = at;
}

}  // namespace quarn::remote_client
