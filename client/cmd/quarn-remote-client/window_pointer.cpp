// Pointer input on the picture and local pointer following of a window.
#include <imgui.h>

#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "client/cmd/quarn-remote-client/window.h"

namespace quarn::remote_client {

void WindowLoop::PicturePointer() {
  if (v_.W == nullptr) return;
  const std::vector<toolkit::PointerEvent>& events = v_.W->PointerEvents();
  const FrameFacts f = facts();
  const base::SteadyTime t = now();

  // What the ordinary route does to this window.
  class Host final : public RemoteMouseHost {
   public:
    Host(WindowLoop& loop, const FrameFacts& f, base::SteadyTime t) : loop_(loop), f_(f), t_(t) {}
    bool Captured() const override { return loop_.v_.Captured; }
    bool Connected() const override { return loop_.v_.Connection != nullptr; }
    void Capture() override {
      loop_.capture();
      // Keys typed now belong to the remote computer, not to a text field.
      ImGui::SetWindowFocus(nullptr);
    }
    void Release() override { loop_.release(); }
    void Send(proto::MessagePtr msg) override { loop_.send(std::move(msg)); }
    waylandinput::Keyboard& Keys() override { return loop_.v_.Keyboard; }
    bool HeldClickAllowed() const override {
      const viewer::Stats& s = loop_.v_.Stats;
      return s.Assist.States > 0 && s.Assist.Available && !f_.ViewOnly && !MobileControlActive(f_);
    }
    void HeldClick(picture::Point remote) override {
      loop_.v_.AssistHeldAt = remote;
      loop_.Invalidate();
    }
    bool WarpEcho(picture::Point window) override {
      return loop_.v_.LocalPointer.WarpEcho(window, t_);
    }
    void Moved(picture::Point window) override { loop_.v_.LocalPointer.Moved(window, t_); }

   private:
    WindowLoop& loop_;
    const FrameFacts& f_;
    base::SteadyTime t_;
  };

  const auto assist_leave = [this] {
    for (const proto::Point& p : AssistLeave(v_.AssistRoute, v_.PointTracker).Send) {
      send(std::make_unique<proto::Point>(p));
    }
  };
  const PointerRoute route = ChoosePointerRoute(f);
  if (route != PointerRoute::kRemote) {
    if (v_.Captured) release();
    // A new picture generation clears the tracker's press and drag.
    if (route != PointerRoute::kPhone) v_.PointTracker.SetGeneration(v_.Stats.Config.Generation);
    std::vector<toolkit::PointerEvent> picture;
    for (const toolkit::PointerEvent& e : events) {
      const bool move =
          e.Kind == toolkit::PointerKind::kMove || e.Kind == toolkit::PointerKind::kDrag;
      if (move) v_.LocalPointer.Moved({static_cast<int>(e.X), static_cast<int>(e.Y)}, t);
      const bool taken = v_.PictureInput.Takes(e, v_.Viewport);
      if (route == PointerRoute::kAssist) {
        // In arrival order: a move off the picture is the pointer leaving it.
        if (taken) {
          pointerAssist(std::span(&e, 1));
        } else if (move) {
          assist_leave();
        }
        continue;
      }
      if (taken) picture.push_back(e);
    }
    if (route == PointerRoute::kAssist) {
      // Out of the window altogether: no move off the picture comes then.
      if (v_.PointerX < 0 && !v_.PictureInput.Holding()) assist_leave();
      return;
    }
    switch (route) {
      case PointerRoute::kPhone:
        pointerPhone(picture);
        break;
      default:
        pointerPointing(picture);
        break;
    }
    return;
  }

  // Back from the assist route with the pointer over the picture: the
  // remote stops showing the pointer there.
  if (v_.AssistRoute.Inside) {
    v_.AssistRoute.Inside = false;
    if (auto leave = v_.PointTracker.Cancel()) send(std::make_unique<proto::Point>(*leave));
  }
  Host host(*this, f, t);
  const int notch = frame_.Scale.Dp(toolkit::kScrollNotchDp);
  for (const toolkit::PointerEvent& e : events) {
    if (v_.PictureInput.Takes(e, v_.Viewport)) {
      v_.Mouse.Handle(e, v_.Viewport, notch, host);
      continue;
    }
    // Window-wide: a genuine move counts as local movement; a press off the
    // picture while captured gives the input back.
    const picture::Point at{static_cast<int>(e.X), static_cast<int>(e.Y)};
    if (e.Kind == toolkit::PointerKind::kMove || e.Kind == toolkit::PointerKind::kDrag) {
      v_.LocalPointer.Moved(at, t);
    } else if (e.Kind == toolkit::PointerKind::kPress && v_.Captured &&
               !v_.Viewport.Map(static_cast<int>(std::lround(e.X)),
                                static_cast<int>(std::lround(e.Y)), false)) {
      release();
    }
  }
}

bool WindowLoop::localPointerMode() const {
  const auto& settings = v_.Application->Services().Settings;
  return !settings || !settings->Snapshot().RemotePointer;
}

proto::CursorPos WindowLoop::pictureCursorFor(const control::Viewport& viewport) const {
  return PictureCursorFor(v_.Stats.Cursor, localPointerMode(), v_.Captured,
                          {v_.PointerX, v_.PointerY}, viewport);
}

void WindowLoop::followPointer() {
  FollowFacts in;
  in.Report = &v_.Stats.Cursor;
  if (v_.Stats.Shape) in.ShapeHash = v_.Stats.Shape->Hash;
  in.LocalMode = localPointerMode();
  in.Captured = v_.Captured;
  in.Focused = v_.Focused;
  in.Buttons = v_.Mouse.Buttons;
  in.WarpSupported = v_.Native.Open() && v_.Native.WarpSupported();
  in.Pointer = {v_.PointerX, v_.PointerY};
  in.Viewport = &v_.Viewport;
  in.PxPerDp = frame_.Scale.PxPerDp;
  in.Now = now();
  if (const std::shared_ptr<control::Sender> sender = v_.Sender) {
    in.SentNear = [sender](int x, int y, base::SteadyTime since) {
      return sender->SentNear(x, y, since);
    };
  }
  in.Warp = [this](double x, double y) { return v_.Native.Warp(x, y); };
  FollowPointer(v_.LocalPointer, in);
}

}  // namespace quarn::remote_client
