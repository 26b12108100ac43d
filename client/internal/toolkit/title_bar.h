// The title bar the viewer draws itself when the desktop decorates nothing:
// the title at the left, minimise, maximise or restore and close at the
// right, and the rest of the bar as the handle that moves the window.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::toolkit {

// What the bar asks of its window. Main thread only.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  virtual void Minimize() = 0;
  // Asks for the maximised mode or back to the normal windowed mode; the
  // window reports the new mode in a later configuration event.
  virtual void SetMaximized(bool maximized) = 0;
  // Closes the window as if the user had closed it from the desktop.
  virtual void Close() = 0;
  // The area that moves the window when pressed and dragged; none clears it.
  virtual void SetMoveHandle(std::optional<Rect> area) = 0;
};

inline constexpr Color kCloseHover{196, 43, 28, 255};

// Where everything of the bar goes for a bar `width` px wide.
struct TitleBarGeometry {
  int Height = 0;                  // 36 dp
  int ButtonWidth = 0;             // 46 dp
  int ButtonHeight = 0;            // Height - 1: the last row stays the separator
  int TitleArea = 0;               // width - 3 buttons, may be negative
  std::optional<Rect> MoveHandle;  // none when no title area is left
  int TitleX = 0;                  // 16 dp
  int TitleMaxWidth = 0;           // TitleArea - 32 dp, at least 0
  int MinimizeX = 0;
  int MaximizeX = 0;
  int CloseX = 0;
  float GlyphBox = 0;  // 10 dp
};
TitleBarGeometry LayTitleBar(int width, const Metric& metric);

// One stroke of a glyph, relative to the glyph box's top-left corner.
struct Stroke {
  std::vector<ImVec2> Points;
  bool Closed = false;
};
std::vector<Stroke> MinimizeGlyph(float s);
std::vector<Stroke> MaximizeGlyph(float s);
std::vector<Stroke> RestoreGlyph(float s);
std::vector<Stroke> CloseGlyph(float s);

// One bar per window; its three buttons' states live as long as the window.
class TitleBar {
 public:
  // Draws the bar across the top of the current ImGui window, `width` px
  // wide, and acts on the clicks its buttons got: minimise, then maximise or
  // restore, then close. `maximized` comes from the window's configuration
  // events. Returns the bar's height in pixels.
  int Layout(WindowActions& window, std::string_view title, bool maximized, int width,
             const Metric& metric);
};

}  // namespace quarn::toolkit
