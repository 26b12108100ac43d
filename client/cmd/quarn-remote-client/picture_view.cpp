/*
 * Holds the one decoded frame a window shows and carries it to the screen. Follow takes frames
 * from the connection and hands their pixels to wrapped images for the GPU renderer or to the
 * software picture. Draw lays the picture out and leaves the mapping in viewport_; render copies
 * that mapping before it calls draw_ui, so the GPU picture is placed by the latest Draw that ran
 * before Present. The flag present_pending_ ties the steps together: a taken frame is reported to
 * the connection at most once, as presented, replaced or cancelled.
 */
#include "client/cmd/quarn-remote-client/picture_view.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/picture_area.h"
#include "client/internal/picture/cursor.h"
#include "client/internal/picture/ops.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/proto/core_messages.h"

namespace quarn::remote_client {

namespace {

ImVec2 pictureVec(int x, int y) { return ImVec2(static_cast<float>(x), static_cast<float>(y)); }

// The texture name is widened to pointer size first, so that the reinterpret_cast starts from an
// integer as wide as a pointer.
ImTextureID pictureTexture(std::uint32_t texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

// Turns a rectangle relative to the picture area into window pixels: (0, 0)-(800, 600) moved by
// (10, 40) becomes (10, 40)-(810, 640).
picture::Rect movedBy(const picture::Rect& r, picture::Point by) {
  return picture::MakeRect(r.Min.X + by.X, r.Min.Y + by.Y, r.Max.X + by.X, r.Max.Y + by.Y);
}

}  // namespace

PictureView::PictureView(WindowContext& window, const LinuxOptions& options,
                         NewRendererFunc new_renderer,
                         std::shared_ptr<preferences::WindowStore> settings,
                         std::function<void()> lost)
    : window_(window),
      options_(options),
      new_renderer_(std::move(new_renderer)),
      settings_(std::move(settings)),
      lost_(std::move(lost)) {
  cpu_.SetClock(window.Clock());
}

// ---------------------------------------------------------------- frame

bool PictureView::Follow(viewer::Connection& connection, const viewer::Stats& stats) {
  // The flag is only ever raised, here or in takeFrame; dropping a frame does not take it back.
  if (stats.Decoded > 0) decoded_ = true;
  // A new configuration or a picture status: the old frame goes before the
  // first frame of the new configuration arrives.
  bool changed = false;
  // Without a held frame nothing is dropped and the result stays false, even when the generation
  // changed or a status is set.
  if (frame_ &&
      (frame_->Config.Generation != stats.Config.Generation || !stats.PictureStatus.empty())) {
    // The report has to come first, because DropFrame clears both the frame and the pending flag
    // that it needs.
    CancelPendingFrame(&connection);
    DropFrame();
    changed = true;
  }
  // The new frame is taken before the tiles are asked for, since takeExact names the held frame's
  // generation and source sequence.
  takeFrame(connection);
  updateSoftwarePicture(connection);
  return changed;
}

// When the connection has nothing new, the held frame and its pending state stay as they are.
void PictureView::takeFrame(viewer::Connection& connection) {
  auto frame = connection.Take();
  if (!frame) return;
  decoded_ = true;
  // A frame still pending here never reached the screen. It is reported while frame_ still holds
  // it, before the close and the move below.
  if (present_pending_ && frame_) connection.ReplacedFrame(*frame_);
  if (frame_) frame_->Close();
  images_.Close();
  frame_ = std::move(frame);
  // Render passes this time to ReductionFor, which chooses the reduction with it.
  frame_at_ = window_.Now();
  present_pending_ = true;
  // After the move the wrapped image owns the pixels, so later steps read the size from images_
  // and not from the frame. A zero width leaves the image empty, and render then passes no picture
  // to the renderer.
  if (frame_->Main.Width() > 0) images_.Main = linuxgpu::WrapImage(std::move(frame_->Main));
  if (frame_->Aux.Width() > 0) images_.Aux = linuxgpu::WrapImage(std::move(frame_->Aux));
}

// The flag is cleared even without a connection, so a second call reports nothing. The frame
// itself stays held.
void PictureView::CancelPendingFrame(viewer::Connection* connection) {
  if (present_pending_ && connection != nullptr && frame_) connection->CancelledFrame(*frame_);
  present_pending_ = false;
}

// Reports nothing: a caller that wants a pending frame counted calls CancelPendingFrame first, as
// Follow does.
void PictureView::DropFrame() {
  if (frame_) frame_->Close();
  frame_.reset();
  images_.Close();
  present_pending_ = false;
  resetSoftwarePicture();
}

void PictureView::SessionAttached() {
  input_timing_.Reset();
  DropFrame();
  // The tiles are replaced whole because HeldExact compares generations alone: tiles of the former
  // session would pass as current if the new session used the same number. Keep is set afterwards,
  // as the assignment overwrites it.
  exact_ = exact::Held{};
  exact_.Keep = true;
}

void PictureView::resetSoftwarePicture() {
  cpu_.Reset();
  cpu_.Picture.Forget();
  cpu_.Reduced.Forget();
  // Pointer input must not be mapped through the layout of a picture that is gone; the next Draw
  // that finds a picture fills the viewport again.
  viewport_ = control::Viewport{};
}

// The result becomes the `changed` argument of the software picture's Update.
bool PictureView::takeExact(viewer::Connection& connection) {
  if (!frame_) return false;
  TakeExactFunc take = [c = &connection](std::uint64_t generation, std::uint64_t source) {
    return c->TakeExact(generation, source);
  };
  // The session ends with a failure: the poll finds the connection done and
  // goes into its reconnect handling.
  return FollowExactOrEnd(exact_, frame_->Config.Generation, frame_->SourceSequence, take,
                          [c = &connection](const base::Error& err) { c->AbortInput(err); });
}

// Tiles of generation 3 give null while the held frame is of generation 4, so they are not drawn
// over a picture they do not belong to. The pointer leads into this object and must not outlive
// it.
exact::Held* PictureView::HeldExact() {
  if (!frame_ || exact_.Generation() != frame_->Config.Generation) return nullptr;
  return &exact_;
}

void PictureView::updateSoftwarePicture(viewer::Connection& connection) {
  // Runs before the software check because the GPU path needs the tiles too: render passes them on
  // through HeldExact.
  const bool changed = takeExact(connection);
  if (!options_.SoftwarePicture || !frame_) return;
  CpuPicture& cpu = cpu_.Cpu();
  // The image already held is the default, so a turn without new pixels still passes a tile change
  // on to Update.
  std::shared_ptr<const picture::RGBA> image = cpu.Frame();
  if (frame_->Image) {
    // Taken over once: the picture then owns the pixels, which a reduction
    // may still read after the frame has gone.
    const proto::VideoConfig& c = frame_->Config;
    image = PictureOf(std::move(*frame_->Image), picture::Point{c.VisibleX, c.VisibleY},
                      frame_->Returns);
    // Moving the pixels out leaves the holder itself set. Without the reset the next turn would
    // enter this branch again and replace the picture with a moved-from image.
    frame_->Image.reset();
    if (!image) kWindowLog.Printf("software picture: the image does not fit its bytes");
  }
  cpu.Update(std::move(image), HeldExact(), changed);
}

void PictureView::StopReducer() { cpu_.Cpu().Reduce().Close(); }

void PictureView::ReleaseTextures() {
  // GL calls act on whichever context is current, so the window's own is bound before the textures
  // are released.
  rebindGL();
  cpu_.Release();
}

// The choice callback wins over the stored preference: with 2 stored and the callback giving 1,
// the mode is one to one. With neither source, or with a value other than 1 or 2, the mode is
// automatic.
picture::LayoutMode PictureView::ScaleMode() const {
  int scale = 0;
  if (scale_choice_) {
    scale = scale_choice_();
  } else if (settings_) {
    scale = settings_->Snapshot().Scale;
  }
  switch (scale) {
    case 1:
      return picture::LayoutMode::kOneToOne;
    case 2:
      return picture::LayoutMode::kFit;
    default:
      return picture::LayoutMode::kAuto;
  }
}

// ---------------------------------------------------------------- renderer

bool PictureView::CanDraw() const { return options_.SoftwarePicture || graphics_.Graphics; }

std::string PictureView::RenderNode() const {
  return graphics_.Graphics ? graphics_.Graphics->RenderNode() : std::string();
}

std::optional<base::SteadyTime> PictureView::RendererRetry() const {
  // The software picture has no renderer to retry: its retry time stays
  // zero.
  if (graphics_.Graphics) return std::nullopt;
  return graphics_.GraphicsRetry;
}

void PictureView::rebindGL() {
  // EGL() is called for its effect on the current context, so its result is discarded. Without an
  // OS window there is nothing to bind.
  if (toolkit::Window* w = window_.OSWindow()) (void)w->EGL();
}

base::Result<bool> PictureView::Present(const toolkit::FrameInfo& frame,
                                        const toolkit::DrawUI& draw_ui, bool closing,
                                        viewer::Connection* connection) {
  // Taken before render, so the reported duration covers the whole step, including the making of a
  // renderer.
  const base::SteadyTime t = window_.Now();
  QUARN_ASSIGN_OR_RETURN(bool presented, render(frame, draw_ui, closing));
  // An error has already returned and a false result skips this block; in both cases the frame
  // stays pending and a later Present can still report it.
  if (presented && present_pending_ && connection != nullptr && frame_) {
    connection->Presented(&*frame_, window_.Now() - t);
    // A refinement is reported as presented but does not count as a newly shown frame for input
    // latency.
    if (!frame_->Refinement) input_timing_.Shown(frame_->Sequence, window_.Now());
    // Later redraws of the same frame must not be reported again.
    present_pending_ = false;
  }
  return presented;
}

base::Result<bool> PictureView::render(const toolkit::FrameInfo& frame,
                                       const toolkit::DrawUI& draw_ui, bool closing) {
  // Here the picture goes through the ImGui draw list in Draw, so nothing is rendered and draw_ui
  // is not called. True still lets Present report the frame.
  if (options_.SoftwarePicture) return true;
  const base::SteadyTime t = window_.Now();
  if (!graphics_.Graphics && view_.Valid()) {
    // A local copy, because the member is const and may be empty, in which case the default maker
    // below takes its place.
    NewRendererFunc make = new_renderer_;
    if (!make) {
      make = [w = window_.OSWindow()](int width, int height) {
        const toolkit::WindowEGL egl = w->EGL();
        // SDL caches which context is current: keep it current.
        return NewGPURenderer(linuxgpu::WindowGL{egl.Display, egl.Surface, egl.Context, true},
                              width, height);
      };
    }
    // Success does not promise a renderer: EnsureRenderer can leave the state empty, which is why
    // it is tested twice below.
    QUARN_RETURN_IF_ERROR(EnsureRenderer(graphics_, closing, t, make, frame.Width, frame.Height));
    // A dial result may wait for the renderer.
    if (graphics_.Graphics) window_.Invalidate();
  }
  if (!graphics_.Graphics) {
    planGraphicsRetry(closing);
    return false;
  }

  // Without a main image this stays empty, and the renderer is still called so that the interface
  // is drawn.
  linuxgpu::RenderFrame picture;
  if (images_.Main) {
    const Reduction reduction = ReductionFor(options_.BilinearFit, frame_at_, t);
    // No new frame need arrive to wake the window over a still picture, so the redraw at the given
    // time is asked for here.
    if (reduction.RedrawAt) window_.RedrawAt(*reduction.RedrawAt);
    picture.Sharp = reduction.Sharp;
    picture.Main = images_.Main;
    picture.Aux = images_.Aux;
    // The viewport's source is in picture pixels; the decoded image has the
    // visible origin too.
    const picture::Rect& d = viewport_.Display;
    const picture::Rect& s = viewport_.Source;
    // With a visible origin of (8, 4), the source (0, 0)-(100, 50) becomes (8, 4)-(108, 54) in the
    // decoded image. The display rectangle is in window pixels and gets no such offset.
    const int ox = frame_ ? frame_->Config.VisibleX : 0;
    const int oy = frame_ ? frame_->Config.VisibleY : 0;
    picture.Display = exact::Rect{d.Min.X, d.Min.Y, d.Max.X, d.Max.Y};
    picture.Source = exact::Rect{s.Min.X + ox, s.Min.Y + oy, s.Max.X + ox, s.Max.Y + oy};
    picture.Held = HeldExact();
  }
  const auto toolkit = [&](int, int) {
    draw_ui();
    return base::Ok();
  };
  const auto st = graphics_.Graphics->Render(frame.Width, frame.Height, picture, toolkit);
  if (st) {
    // One good frame clears the count, so the limit below applies to failures in a row.
    graphics_.GraphicsFailures = 0;
    return true;
  }
  // The reset comes before the comparison because it counts this failure. A count equal to the
  // limit still leads to a retry; the next failure in a row returns the error and ends the window.
  ResetRenderer(st.error());
  if (graphics_.GraphicsFailures > kMaxGraphicsFailures) return base::Fail(st.error());
  planGraphicsRetry(closing);
  return false;
}

void PictureView::planGraphicsRetry(bool closing) {
  // The wake-up schedule ran before this render and counts only a retry
  // still ahead (a past one would redraw the window forever): a retry set
  // by this render is planned here, once.
  const base::SteadyTime retry = graphics_.GraphicsRetry;
  // No wake-up is planned while closing or without a native view, since render makes no renderer
  // without a view and a closing window needs none.
  if (!closing && view_.Valid() && retry > window_.Now()) window_.RedrawAt(retry);
}

void PictureView::ResetRenderer(const base::Error& err) {
  // The namespace is spelled out to reach the free function; the bare name would find this method.
  remote_client::ResetRenderer(graphics_, err, window_.Now());
  rebindGL();
  // Runs last, when the renderer state is settled and the window's context is bound again.
  if (lost_) lost_();
}

void PictureView::DropRenderer() {
  // Without a renderer none is closed, so the context need not be bound again.
  if (!graphics_.Graphics) return;
  graphics_.Drop();
  rebindGL();
}

// ---------------------------------------------------------------- frame steps

bool PictureView::Draw(const PictureInputs& in) {
  // Both viewports change before the first early return, so a frame without a picture leaves no
  // old mapping behind for pointer input.
  previous_viewport_ = std::move(viewport_);
  viewport_ = control::Viewport{};
  const FrameFacts& f = in.Facts;
  const picture::LayoutMode mode = ScaleMode();
  const toolkit::FrameInfo& frame = window_.Frame();
  const toolkit::Metric& metric = frame.Scale;
  const picture::Point pointer = in.Pointer;

  // Full-screen edge panning over the whole window, except over the
  // full-screen bar's areas.
  if (f.Fullscreen && frame_ && !Reconnecting(f) && !ComputersPageShown(f) && !in.PanOff &&
      pointer.X >= 0) {
    // The edges are those of the window and not of the picture area, which may start lower and
    // lose room to scroll bars.
    const auto whole = picture::MakeRect(0, 0, frame.Width, frame.Height);
    if (scroll_.EdgePan(window_.Now(), pointer, mode, metric, whole, in.PanExcluded)) {
      // Asks for another frame, so that the pan can go on while the pointer rests at the edge and
      // sends no events.
      window_.Invalidate();
    }
  } else {
    scroll_.Pan.Stop();
  }
  if (!frame_) return false;

  const bool software = options_.SoftwarePicture;
  // Stays (0, 0) when neither path has a picture yet, which the size test below turns into false.
  picture::Point size;
  if (software) {
    if (const auto& shown = cpu_.Cpu().Shown()) {
      size = picture::Point{shown->Bounds.Dx(), shown->Bounds.Dy()};
    }
  } else if (images_.Main) {
    size = FramePictureSize(*frame_, images_.Main->Width(), images_.Main->Height());
  }
  if (size.X <= 0 || size.Y <= 0) return false;

  const picture::Rect rect = PictureRect(frame.Width, frame.Height, PictureTop(f, metric));
  const bool bars = ScrollBarsAllowed(f.Fullscreen, Reconnecting(f), ComputersPageShown(f));
  // Comes before the geometry: the area it returns gives the size and origin used there, and the
  // scroll offset and strips are read after it.
  const picture::Rect area = scroll_.Layout(rect, size, mode, bars, metric);

  picture::Placement geometry;
  if (software) {
    CpuPicture& cpu = cpu_.Cpu();
    cpu.Update(cpu.Frame(), HeldExact(), false);
    // The waker lets the reducer call for a new frame when its result is ready. Until then the
    // layout may carry no reduced image, and the full picture is drawn scaled instead.
    const CpuLayout laid = cpu.Layout(area.Dx(), area.Dy(), mode, scroll_.Offset,
                                      !options_.BilinearFit, window_.Waker());
    geometry = laid.Geometry;
    drawSoftwarePicture(laid, area.Min, in);
  } else {
    geometry = picture::GeometryAt(area.Dx(), area.Dy(), size.X, size.Y, mode, scroll_.Offset);
  }
  // Still empty while drawSoftwarePicture runs, which is why that method builds its own mapping
  // for the cursor.
  viewport_ = ViewportFor(geometry, area.Min, scroll_.Strips);

  // A still pointer over a picture that scrolled under it follows the
  // content.
  FollowInput follow;
  follow.Captured = in.Captured;
  follow.Connected = Connected(f);
  follow.Pointer = pointer;
  follow.Buttons = in.Buttons;
  if (const auto to = FollowScroll(previous_viewport_, viewport_, follow)) {
    // As the ordinary mouse route sends its moves: generation 0, queued.
    auto move = std::make_unique<proto::Pointer>();
    move->Action = proto::PointerAction::kMove;
    move->X = to->X;
    move->Y = to->Y;
    move->Buttons = follow.Buttons;
    // Without a sender the move is dropped.
    if (in.Send) in.Send(std::move(move));
  }

  // The local pointer over the picture.
  const bool point_state = f.Stats != nullptr && f.Stats->PointStateReceived;
  const bool own =
      OwnCursor(pointer, viewport_.Display, MobileControlActive(f), point_state, AssistActive(f));
  // A hovered widget over the picture, such as a scroll bar, keeps its own pointer shape.
  if (viewport_.Display.Contains(pointer) && !ImGui::IsAnyItemHovered()) {
    ImGui::SetMouseCursor(PictureCursorShape(follow.Captured, own) == PictureCursor::kHidden
                              ? ImGuiMouseCursor_None
                              : ImGuiMouseCursor_Hand);
  }
  return true;
}

void PictureView::drawSoftwarePicture(const CpuLayout& laid, picture::Point origin,
                                      const PictureInputs& in) {
  const std::shared_ptr<const picture::RGBA>& shown = cpu_.Cpu().Shown();
  // Textures need the window's GL context. Without an OS window nothing is drawn, yet Draw still
  // sets the viewport from the layout.
  if (!shown || window_.OSWindow() == nullptr) return;
  const picture::Rect display = movedBy(laid.Geometry.Destination, origin);
  if (display.Empty()) return;
  rebindGL();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The reduced image already covers just the destination, so its whole texture is drawn. The
  // other branch picks the source part out of the full picture.
  if (laid.Reduced && laid.Reduced->Img) {
    if (auto st = cpu_.Reduced.Show(laid.Reduced->Img); !st) kWindowLog.Printf("{}", st.error());
    draw->AddImage(pictureTexture(cpu_.Reduced.Texture()), pictureVec(display.Min.X, display.Min.Y),
                   pictureVec(display.Max.X, display.Max.Y));
  } else {
    if (auto st = cpu_.Picture.Show(shown); !st) kWindowLog.Printf("{}", st.error());
    const picture::Rect& s = laid.Geometry.Source;
    // Texture coordinates run from 0 to 1: in a picture 1000 wide, a source from 250 to 750 gives
    // 0.25 to 0.75.
    const auto w = static_cast<float>(shown->Bounds.Dx());
    const auto h = static_cast<float>(shown->Bounds.Dy());
    draw->AddImage(pictureTexture(cpu_.Picture.Texture()), pictureVec(display.Min.X, display.Min.Y),
                   pictureVec(display.Max.X, display.Max.Y), ImVec2(s.Min.X / w, s.Min.Y / h),
                   ImVec2(s.Max.X / w, s.Max.Y / h));
  }

  // The remote cursor, composed over the shown picture under it.
  const proto::CursorPos cursor =
      in.CursorFor ? in.CursorFor(ViewportFor(laid.Geometry, origin, {})) : proto::CursorPos{};
  const viewer::Stats* stats = in.Facts.Stats;
  auto patch =
      picture::Cursor(shown.get(), &cursor, stats != nullptr ? stats->Shape.get() : nullptr);
  const picture::Rect& s = laid.Geometry.Source;
  if (!patch || s.Empty()) {
    cpu_.Cursor.Forget();
    return;
  }
  auto pixels = std::make_shared<const picture::RGBA>(std::move(patch->Patch));
  // A failed upload costs only the cursor; the picture is already in the draw list.
  if (auto st = cpu_.Cursor.Show(pixels); !st) return;
  // The picture package's own mapping of an overlay onto the picture.
  const toolkit::FrameInfo& frame = window_.Frame();
  // Overlay records its drawing here instead of painting it; Flatten then yields draws with their
  // clip and transform, which the loop repeats in ImGui.
  picture::Ops ops;
  const picture::LayoutContext ctx{{{0, 0}, {frame.Width, frame.Height}}, &ops};
  picture::Overlay(pixels, patch->At, display, ctx, s);
  for (const picture::Draw& d : picture::Flatten(ops)) {
    const picture::Affine& t = d.Transform;
    draw->PushClipRect(ImVec2(d.Clip.MinX, d.Clip.MinY), ImVec2(d.Clip.MaxX, d.Clip.MaxY), true);
    // Offset and scale give the corners: an image 32 wide with an offset of 100 and a scale of 0.5
    // runs from 100 to 116.
    draw->AddImage(pictureTexture(cpu_.Cursor.Texture()), ImVec2(t.OffsetX, t.OffsetY),
                   ImVec2(t.OffsetX + static_cast<float>(d.Image.Width) * t.ScaleX,
                          t.OffsetY + static_cast<float>(d.Image.Height) * t.ScaleY));
    draw->PopClipRect();
  }
}

// Works on the bars that Draw's layout step left in scroll_, so it has to follow Draw in the
// frame.
void PictureView::DrawScrollBars() {
  PictureScroll& scroll = scroll_;
  if (scroll.Bars.empty()) return;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const toolkit::Metric& metric = window_.Frame().Scale;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 background = toolkit::ToImColor(palette.Background);
  if (!scroll.Corner.Empty()) {
    draw->AddRectFilled(pictureVec(scroll.Corner.Min.X, scroll.Corner.Min.Y),
                        pictureVec(scroll.Corner.Max.X, scroll.Corner.Max.Y), background);
  }
  for (const ScrollBar& bar : scroll.Bars) {
    const picture::Rect& strip = bar.Strip;
    draw->AddRectFilled(pictureVec(strip.Min.X, strip.Min.Y), pictureVec(strip.Max.X, strip.Max.Y),
                        background);
    ImGui::SetCursorScreenPos(pictureVec(strip.Min.X, strip.Min.Y));
    // ImGui asserts on a button with a zero side, hence the minimum of one pixel.
    ImGui::InvisibleButton(bar.Vertical ? "##scroll-v" : "##scroll-h",
                           pictureVec(std::max(strip.Dx(), 1), std::max(strip.Dy(), 1)));
    const bool active = ImGui::IsItemActive();
    // The drag delta counts from the press, so it is applied to the offset held at that moment.
    // Applied to the current offset, it would add up again each frame.
    if (ImGui::IsItemActivated()) scroll.DragStart = scroll.Offset;
    if (active) {
      // A threshold of 0 reports the smallest movement; the default would hold the thumb still
      // until the pointer had gone some pixels.
      const ImVec2 delta = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0);
      picture::Point to = scroll.Offset;
      if (bar.Vertical) {
        to.Y = DraggedOffset(bar, scroll.DragStart.Y, delta.y);
      } else {
        to.X = DraggedOffset(bar, scroll.DragStart.X, delta.x);
      }
      if (scroll.ScrollTo(to)) window_.Invalidate();
    }
    // A dragged thumb stays lit even when the pointer has left its strip.
    const bool lit = active || ImGui::IsItemHovered();
    const picture::Rect& thumb = bar.Indicator;
    draw->AddRectFilled(pictureVec(thumb.Min.X, thumb.Min.Y), pictureVec(thumb.Max.X, thumb.Max.Y),
                        toolkit::ToImColor(lit ? palette.Text : palette.MutedText),
                        static_cast<float>(metric.Dp(kScrollIndicatorRadiusDp)));
  }
}

// Has to run after Draw, which replaces the viewport: an excluded area added earlier would be
// lost, and input over the card would reach the remote.
void PictureView::StatusCard(const viewer::Stats& stats, const FrameFacts& f) {
  if (!Connected(f) || ComputersPageShown(f)) return;
  const std::string& status = stats.PictureStatus;
  const std::string& notice = stats.PictureNotice;
  const toolkit::FrameInfo& frame = window_.Frame();
  const toolkit::Metric& metric = frame.Scale;
  const int top = PictureTop(f, metric);
  const auto place =
      StatusCardFor(frame.Width, top, frame.Height, !status.empty(), !notice.empty(), metric);
  if (!place) return;
  const std::string& text = place->Status ? status : notice;
  const picture::Rect& card = place->Card;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float pad = static_cast<float>(metric.Dp(kStatusCardPaddingDp));
  // A card 300 wide with a padding of 12 wraps at 276. The lower bound matters because ImGui takes
  // a width of zero or less as no wrapping.
  const float wrap = std::max(static_cast<float>(card.Dx()) - 2 * pad, 1.0f);

  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  // Measured after the font is pushed, so that the size fits the text drawn below.
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap);
  // Text 40 high with a padding of 12 makes a card 64 high. Text taller than the room is capped at
  // the card's height, and the clip rectangle cuts the rest.
  const int height = std::min(static_cast<int>(text_size.y + 2 * pad), std::max(card.Dy(), 1));
  const picture::Rect shown =
      picture::MakeRect(card.Min.X, card.Min.Y, card.Max.X, card.Min.Y + std::max(height, 1));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const auto radius = static_cast<float>(metric.Dp(kStatusCardRadiusDp));
  draw->AddRectFilled(pictureVec(shown.Min.X, shown.Min.Y), pictureVec(shown.Max.X, shown.Max.Y),
                      toolkit::ToImColor(palette.Surface), radius);
  draw->AddRect(pictureVec(shown.Min.X, shown.Min.Y), pictureVec(shown.Max.X, shown.Max.Y),
                toolkit::ToImColor(palette.Line), radius, 0, static_cast<float>(metric.Dp(1)));
  // Centred line by line.
  draw->PushClipRect(pictureVec(shown.Min.X, shown.Min.Y), pictureVec(shown.Max.X, shown.Max.Y),
                     true);
  ImFont* font = ImGui::GetFont();
  const float font_size = ImGui::GetFontSize();
  float y = static_cast<float>(shown.Min.Y) + pad;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    const char* line_end = font->CalcWordWrapPositionA(1.0f, p, end, wrap);
    // Each pass has to consume at least one byte, or the loop would not end.
    if (line_end == p) line_end = p + 1;
    // Blanks at the break are left out of the measured width, as they would push the line off
    // centre.
    const char* cut = line_end;
    while (cut > p && (cut[-1] == ' ' || cut[-1] == '\n')) --cut;
    const float w = font->CalcTextSizeA(font_size, FLT_MAX, 0, p, cut).x;
    const float x = static_cast<float>(shown.Min.X) + (static_cast<float>(shown.Dx()) - w) / 2;
    draw->AddText(font, font_size, ImVec2(x, y), toolkit::ToImColor(palette.Text), p, cut);
    y += font_size;
    // Goes on from the break and not from the trimmed end; the blanks that follow are skipped so
    // that the next line does not start with them.
    p = line_end;
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
  }
  draw->PopClipRect();
  ImGui::PopFont();
  // Pointer input over the card is not sent to the remote.
  viewport_.Exclude.push_back(shown);
}

}  // namespace quarn::remote_client
