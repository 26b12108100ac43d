// The picture area of a window: the software picture's upkeep for the
// session poll, and the frame steps that lay out and draw the picture, its
// scroll bars, the remote cursor of the software picture and the picture
// status card.
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/picture_area.h"
#include "client/cmd/quarn-remote-client/picture_scroll.h"
#include "client/cmd/quarn-remote-client/software_picture.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/picture/cursor.h"
#include "client/internal/picture/ops.h"
#include "client/internal/toolkit/fonts.h"
#include "internal/base/log.h"
#include "internal/proto/core_messages.h"

namespace quarn::remote_client {

namespace {

const base::Logger kPictureLog{"WINDOW"};

ImVec2 vec(int x, int y) { return ImVec2(static_cast<float>(x), static_cast<float>(y)); }

// ImGui takes a texture as an opaque handle. The GL name is widened to pointer size first, so the
// cast changes no bits; the result is not an address to read from.
ImTextureID textureID(std::uint32_t texture) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

// Shifts a rectangle without resizing it; used to bring layout results, which start at the picture
// area's corner, into window coordinates.
picture::Rect moved(const picture::Rect& r, picture::Point by) {
  return picture::MakeRect(r.Min.X + by.X, r.Min.Y + by.Y, r.Max.X + by.X, r.Max.Y + by.Y);
}

}  // namespace

// ---------------------------------------------------------------- poll

void WindowLoop::resetSoftwarePicture() {
  // Everything derived from the old picture goes together: the CPU state, the two textures'
  // contents and the viewport. An old viewport left in place would still map the pointer onto a
  // picture that is gone.
  v_.CPU.Reset();
  v_.CPU.Picture.Forget();
  v_.CPU.Reduced.Forget();
  v_.Viewport = control::Viewport{};
}

// Brings the held exact regions up to the current frame and returns whether they changed, which
// updateSoftwarePicture passes on to the picture. Without a frame there is nothing to match them
// to, and the answer is false.
bool WindowLoop::takeExact() {
  if (!v_.Frame) return false;
  // Stays empty without a connection; the regions are then followed with nothing new to take.
  TakeExactFunc take;
  if (v_.Connection) {
    // The lambda borrows the connection by raw pointer; v_.Connection keeps it alive while this
    // call runs.
    take = [connection = v_.Connection.get()](std::uint64_t generation, std::uint64_t source) {
      return connection->TakeExact(generation, source);
    };
  }
  // The session ends with a failure: the poll finds the connection done and
  // goes into its reconnect handling.
  return FollowExactOrEnd(v_.Exact, v_.Frame->Config.Generation, v_.Frame->SourceSequence, take,
                          [this](const base::Error& err) {
                            if (v_.Connection) v_.Connection->AbortInput(err);
                          });
}

// Held regions count only for the stream configuration they came from. After a generation change,
// until they have caught up, the result is null and the picture is shown without them, as old
// regions could lie at wrong places in the new picture.
exact::Held* WindowLoop::heldExact() {
  if (!v_.Frame || v_.Exact.Generation() != v_.Frame->Config.Generation) return nullptr;
  return &v_.Exact;
}

void WindowLoop::updateSoftwarePicture() {
  // Comes before the check for the software picture because the exact regions are followed in both
  // modes.
  const bool changed = takeExact();
  if (!v_.Options.SoftwarePicture || !v_.Frame) return;
  CpuPicture& cpu = v_.CPU.Cpu();
  // The picture already held is the default, so a poll without new pixels still applies changed
  // exact regions to it.
  std::shared_ptr<const picture::RGBA> image = cpu.Frame();
  if (v_.Frame->Image) {
    // Taken over once: the picture then owns the pixels, which a reduction
    // may still read after the frame has gone.
    const proto::VideoConfig& c = v_.Frame->Config;
    image = PictureOf(std::move(*v_.Frame->Image), picture::Point{c.VisibleX, c.VisibleY});
    // The pixels were moved out, but the holder would still test as filled. Clearing it keeps the
    // next poll from taking an emptied image as a new one.
    v_.Frame->Image.reset();
    if (!image) kPictureLog.Printf("software picture: the image does not fit its bytes");
  }
  cpu.Update(std::move(image), heldExact(), changed);
}

void WindowLoop::stopReducer() { v_.CPU.Cpu().Reduce().Close(); }

picture::LayoutMode WindowLoop::scaleMode() const {
  // Read from the settings on each call, so a changed scale takes effect with the next frame. No
  // settings store, or a value other than 1 and 2, means automatic.
  const auto& settings = v_.Application->Services().Settings;
  if (!settings) return picture::LayoutMode::kAuto;
  switch (settings->Snapshot().Scale) {
    case 1:
      return picture::LayoutMode::kOneToOne;
    case 2:
      return picture::LayoutMode::kFit;
    default:
      return picture::LayoutMode::kAuto;
  }
}

// ---------------------------------------------------------------- frame

void WindowLoop::Picture() {
  // The old viewport is kept for FollowScroll below, and the new one starts empty. Each early
  // return therefore leaves an empty viewport, and the pointer is not mapped onto a picture that
  // was not laid out.
  v_.PreviousViewport = std::move(v_.Viewport);
  v_.Viewport = control::Viewport{};
  const FrameFacts f = facts();
  const picture::LayoutMode mode = scaleMode();
  const toolkit::Metric& metric = frame_.Scale;
  const picture::Point pointer{v_.PointerX, v_.PointerY};

  // Full-screen edge panning over the whole window. The full-screen bar's
  // areas join the excluded ones with the bar.
  if (v_.Fullscreen && v_.Frame && !Reconnecting(f) && !ComputersPageShown(f) && pointer.X >= 0) {
    const auto window = picture::MakeRect(0, 0, frame_.Width, frame_.Height);
    // EdgePan reports that the offset moved. Asking for another frame keeps the pan going while
    // the pointer rests at the edge and no input arrives.
    if (v_.Scroll.EdgePan(now(), pointer, mode, metric, window, {})) Invalidate();
  } else {
    // Has to run without a frame too, which is why the check for one comes after this block: a pan
    // left running would go on with the next picture.
    v_.Scroll.Pan.Stop();
  }
  if (!v_.Frame) return;

  const bool software = v_.Options.SoftwarePicture;
  // Stays 0 by 0 while no picture is ready, and the check below then ends the step.
  picture::Point size;
  if (software) {
    if (const auto& shown = v_.CPU.Cpu().Shown()) {
      size = picture::Point{shown->Bounds.Dx(), shown->Bounds.Dy()};
    }
  } else if (v_.Images.Main) {
    size = FramePictureSize(*v_.Frame, v_.Images.Main->Width(), v_.Images.Main->Height());
  }
  if (size.X <= 0 || size.Y <= 0) return;

  const picture::Rect rect = PictureRect(frame_.Width, frame_.Height, PictureTop(f, metric));
  const bool bars = ScrollBarsAllowed(v_.Fullscreen, Reconnecting(f), ComputersPageShown(f));
  // Layout settles the scroll bars and the offset, and returns the area left for the picture. What
  // follows uses this area, not rect, so that picture and bars do not overlap.
  const picture::Rect area = v_.Scroll.Layout(rect, size, mode, bars, metric);

  picture::Placement geometry;
  if (software) {
    CpuPicture& cpu = v_.CPU.Cpu();
    // Passes the picture it already has with the current held regions. The changed flag is false
    // because the poll's own Update call reports changes.
    cpu.Update(cpu.Frame(), heldExact(), false);
    // A reduction may finish after this frame; its callback wakes the loop so that the result gets
    // drawn. It captures the waker rather than this window.
    const CpuLayout laid = cpu.Layout(area.Dx(), area.Dy(), mode, v_.Scroll.Offset,
                                      !v_.Options.BilinearFit, [waker = waker_] { waker->Wake(); });
    geometry = laid.Geometry;
    // v_.Viewport is still empty at this point, so the drawing gets the layout and the area's
    // corner as arguments instead of reading it.
    drawSoftwarePicture(laid, area.Min);
  } else {
    // This path only works out where the picture lies; no pixels are drawn for it in this step.
    geometry = picture::GeometryAt(area.Dx(), area.Dy(), size.X, size.Y, mode, v_.Scroll.Offset);
  }
  v_.Viewport = ViewportFor(geometry, area.Min, v_.Scroll.Strips);

  // A still pointer over a picture that scrolled under it follows the
  // content.
  FollowInput follow;
  follow.Captured = v_.Captured;
  follow.Connected = Connected(f);
  follow.Pointer = pointer;
  follow.Buttons = v_.Mouse.Buttons;
  // Compares where the pointer fell in the last frame's viewport with where it falls now. If the
  // content moved under a resting pointer, the remote gets a move to the new spot, with the
  // buttons still held so that a drag is not broken off.
  if (const auto to = FollowScroll(v_.PreviousViewport, v_.Viewport, follow)) {
    proto::Pointer move;
    move.Action = proto::PointerAction::kMove;
    move.X = to->X;
    move.Y = to->Y;
    move.Buttons = follow.Buttons;
    // Ties the coordinates to the configuration they were computed for.
    move.Generation = v_.Frame->Config.Generation;
    Send(move);
  }

  // The local pointer over the picture. Phone control, the point state and
  // assist come with their parts.
  const bool own = OwnCursor(pointer, v_.Viewport.Display, MobileControlActive(f),
                             v_.Stats.PointStateReceived, AssistActive(f));
  // A hovered widget over the picture keeps its own cursor shape.
  if (v_.Viewport.Display.Contains(pointer) && !ImGui::IsAnyItemHovered()) {
    ImGui::SetMouseCursor(PictureCursorShape(follow.Captured, own) == PictureCursor::kHidden
                              ? ImGuiMouseCursor_None
                              : ImGuiMouseCursor_Hand);
  }
  drawTouchCursor();
  // Drawn last, since later entries in ImGui's draw list cover earlier ones: the bars stay visible
  // over the touch cursor.
  drawScrollBars();
}

void WindowLoop::drawSoftwarePicture(const CpuLayout& laid, picture::Point origin) {
  const std::shared_ptr<const picture::RGBA>& shown = v_.CPU.Cpu().Shown();
  if (!shown || v_.W == nullptr) return;
  const picture::Rect display = moved(laid.Geometry.Destination, origin);
  if (display.Empty()) return;
  // The uploads below go to the current GL context, so this window's has to be made current first.
  rebindGL();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // A reduced image was already scaled for the display rectangle and is drawn whole. Otherwise the
  // full picture is uploaded and the visible part is picked by texture coordinates.
  if (laid.Reduced && laid.Reduced->Img) {
    if (auto st = v_.CPU.Reduced.Show(laid.Reduced->Img); !st) kPictureLog.Printf("{}", st.error());
    draw->AddImage(textureID(v_.CPU.Reduced.Texture()), vec(display.Min.X, display.Min.Y),
                   vec(display.Max.X, display.Max.Y));
  } else {
    if (auto st = v_.CPU.Picture.Show(shown); !st) kPictureLog.Printf("{}", st.error());
    const picture::Rect& s = laid.Geometry.Source;
    const auto w = static_cast<float>(shown->Bounds.Dx());
    const auto h = static_cast<float>(shown->Bounds.Dy());
    // Texture coordinates run from 0 to 1: for a picture 1920 wide with columns 480 to 1440
    // visible, they go from 0.25 to 0.75.
    draw->AddImage(textureID(v_.CPU.Picture.Texture()), vec(display.Min.X, display.Min.Y),
                   vec(display.Max.X, display.Max.Y), ImVec2(s.Min.X / w, s.Min.Y / h),
                   ImVec2(s.Max.X / w, s.Max.Y / h));
  }

  // The remote cursor, composed over the shown picture under it.
  const proto::CursorPos cursor = pictureCursorFor(ViewportFor(laid.Geometry, origin, {}));
  // The patch already holds the cursor blended with the picture's pixels beneath it, which is why
  // the shown picture is passed in.
  auto patch = picture::Cursor(shown.get(), &cursor, v_.Stats.Shape.get());
  const picture::Rect& s = laid.Geometry.Source;
  if (!patch || s.Empty()) {
    // No cursor to draw, so its old contents are dropped rather than kept for a later frame.
    v_.CPU.Cursor.Forget();
    return;
  }
  auto pixels = std::make_shared<const picture::RGBA>(std::move(patch->Patch));
  if (auto st = v_.CPU.Cursor.Show(pixels); !st) return;
  // The picture package's own mapping of an overlay onto the picture.
  picture::Ops ops;
  // The context spans the whole window, so the overlay's draws come out in window coordinates and
  // need no further shift.
  const picture::LayoutContext ctx{{{0, 0}, {frame_.Width, frame_.Height}}, &ops};
  picture::Overlay(pixels, patch->At, display, ctx, s);
  for (const picture::Draw& d : picture::Flatten(ops)) {
    const picture::Affine& t = d.Transform;
    // The last argument intersects this clip with the one in force, so a cursor at the picture's
    // edge does not spill out.
    draw->PushClipRect(ImVec2(d.Clip.MinX, d.Clip.MinY), ImVec2(d.Clip.MaxX, d.Clip.MaxY), true);
    // The far corner is offset plus size times scale: 32 pixels at scale 1.5 from x = 100 reach to
    // 148.
    draw->AddImage(textureID(v_.CPU.Cursor.Texture()), ImVec2(t.OffsetX, t.OffsetY),
                   ImVec2(t.OffsetX + static_cast<float>(d.Image.Width) * t.ScaleX,
                          t.OffsetY + static_cast<float>(d.Image.Height) * t.ScaleY));
    draw->PopClipRect();
  }
}

void WindowLoop::drawScrollBars() {
  PictureScroll& scroll = v_.Scroll;
  if (scroll.Bars.empty()) return;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const toolkit::Metric& metric = frame_.Scale;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 background = toolkit::ToImColor(palette.Background);
  if (!scroll.Corner.Empty()) {
    draw->AddRectFilled(vec(scroll.Corner.Min.X, scroll.Corner.Min.Y),
                        vec(scroll.Corner.Max.X, scroll.Corner.Max.Y), background);
  }
  for (const ScrollBar& bar : scroll.Bars) {
    const picture::Rect& strip = bar.Strip;
    draw->AddRectFilled(vec(strip.Min.X, strip.Min.Y), vec(strip.Max.X, strip.Max.Y), background);
    ImGui::SetCursorScreenPos(vec(strip.Min.X, strip.Min.Y));
    // The invisible button makes the whole strip draggable, not just the thumb. ImGui does not
    // accept a zero size, hence the minimum of 1, and each bar needs its own ID.
    ImGui::InvisibleButton(bar.Vertical ? "##scroll-v" : "##scroll-h",
                           vec(std::max(strip.Dx(), 1), std::max(strip.Dy(), 1)));
    const bool active = ImGui::IsItemActive();
    // Remembers the offset at the press. Each later frame adds the whole drag distance to it, so
    // rounding does not add up and the thumb stays with the pointer after running into an end.
    if (ImGui::IsItemActivated()) scroll.DragStart = scroll.Offset;
    if (active) {
      // A threshold of 0 makes the drag count from the first pixel; ImGui's default would ignore
      // small moves.
      const ImVec2 delta = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left, 0);
      // Starting from the current offset leaves the other axis as it is.
      picture::Point to = scroll.Offset;
      if (bar.Vertical) {
        to.Y = DraggedOffset(bar, scroll.DragStart.Y, delta.y);
      } else {
        to.X = DraggedOffset(bar, scroll.DragStart.X, delta.x);
      }
      // This frame's picture is already laid out, so the new offset shows in the next one, which
      // is asked for only if the offset changed.
      if (scroll.ScrollTo(to)) Invalidate();
    }
    // The thumb stays lit while dragged, even when the pointer has left the strip.
    const bool lit = active || ImGui::IsItemHovered();
    const picture::Rect& thumb = bar.Indicator;
    draw->AddRectFilled(vec(thumb.Min.X, thumb.Min.Y), vec(thumb.Max.X, thumb.Max.Y),
                        toolkit::ToImColor(lit ? palette.Text : palette.MutedText),
                        static_cast<float>(metric.Dp(kScrollIndicatorRadiusDp)));
  }
}

// Runs after Picture() within a frame: it adds its card to the viewport's excluded areas, and
// Picture() replaces that viewport.
void WindowLoop::PictureStatus() {
  const FrameFacts f = facts();
  if (!v_.Connection || ComputersPageShown(f)) return;
  const std::string& status = v_.Stats.PictureStatus;
  const std::string& notice = v_.Stats.PictureNotice;
  const toolkit::Metric& metric = frame_.Scale;
  const int top = PictureTop(f, metric);
  // Chooses between status and notice and gives the largest card that fits; no result means that
  // nothing is drawn.
  const auto place =
      StatusCardFor(frame_.Width, top, frame_.Height, !status.empty(), !notice.empty(), metric);
  if (!place) return;
  const std::string& text = place->Status ? status : notice;
  const picture::Rect& card = place->Card;
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  const float pad = static_cast<float>(metric.Dp(kStatusCardPaddingDp));
  // The text width inside the padding: a card 320 wide with a padding of 12 wraps at 296. It is
  // kept at 1 or more, as ImGui takes a wrap width of 0 or less as no wrapping.
  const float wrap = std::max(static_cast<float>(card.Dx()) - 2 * pad, 1.0f);

  // The font goes on before measuring, because CalcTextSize uses the current one; size and drawing
  // have to agree.
  ImGui::PushFont(toolkit::FontFor(toolkit::FontRole::kSmall));
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap);
  // The card shrinks to its text but not past the room it was given: a text 30 high with a padding
  // of 10 makes 50, cut to 40 if the card allows no more.
  const int height = std::min(static_cast<int>(text_size.y + 2 * pad), std::max(card.Dy(), 1));
  const picture::Rect shown =
      picture::MakeRect(card.Min.X, card.Min.Y, card.Max.X, card.Min.Y + std::max(height, 1));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const auto radius = static_cast<float>(metric.Dp(kStatusCardRadiusDp));
  draw->AddRectFilled(vec(shown.Min.X, shown.Min.Y), vec(shown.Max.X, shown.Max.Y),
                      toolkit::ToImColor(palette.Surface), radius);
  draw->AddRect(vec(shown.Min.X, shown.Min.Y), vec(shown.Max.X, shown.Max.Y),
                toolkit::ToImColor(palette.Line), radius, 0, static_cast<float>(metric.Dp(1)));
  // Centred line by line.
  draw->PushClipRect(vec(shown.Min.X, shown.Min.Y), vec(shown.Max.X, shown.Max.Y), true);
  ImFont* font = ImGui::GetFont();
  const float font_size = ImGui::GetFontSize();
  float y = static_cast<float>(shown.Min.Y) + pad;
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    const char* line_end = font->CalcWordWrapPositionA(1.0f, p, end, wrap);
    // When not even one character fits the width, the break may come back at p itself. Moving on
    // by one keeps the loop from running forever.
    if (line_end == p) line_end = p + 1;
    // Trailing blanks and breaks are left out of the measured line; counted in, they would push
    // the visible text off centre.
    const char* cut = line_end;
    while (cut > p && (cut[-1] == ' ' || cut[-1] == '\n')) --cut;
    const float w = font->CalcTextSizeA(font_size, FLT_MAX, 0, p, cut).x;
    const float x = static_cast<float>(shown.Min.X) + (static_cast<float>(shown.Dx()) - w) / 2;
    draw->AddText(font, font_size, ImVec2(x, y), toolkit::ToImColor(palette.Text), p, cut);
    y += font_size;
    p = line_end;
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
  }
  // Clip and font are taken off again in the reverse order of their pushes; ImGui's stacks must be
  // balanced at the end of the frame.
  draw->PopClipRect();
  ImGui::PopFont();
  // Pointer input over the card is not sent to the remote.
  v_.Viewport.Exclude.push_back(shown);
}

}  // namespace quarn::remote_client
