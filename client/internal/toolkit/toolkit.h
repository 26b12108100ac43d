// The window toolkit: SDL2 windows on Wayland, each with its own ImGui
// context and OpenGL ES 3 context, stepped on the main thread. A window draws
// only when asked: input, an invalidation from any thread, or a redraw time.
//
// Threading: everything runs on the main thread except Invalidate and
// RedrawAt, which any thread may call while the Toolkit lives. They touch
// only the wake-up table under the toolkit's lock and SDL's thread-safe
// event queue; no callback runs under that lock.
#pragma once

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/internal/toolkit/display.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/gles_renderer.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/title_bar.h"
#include "internal/base/error.h"

struct ImGuiContext;

namespace quarn::toolkit {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr const char* kNeedsWayland = "the Linux viewer requires a Wayland desktop";

// The shortest time between two frames of one window. Swaps do not wait for
// the display (a blocking swap per window would divide the rate by the
// number of windows); this spacing paces the frames instead.
inline constexpr std::chrono::microseconds kFrameInterval{16'667};

// For this long after the window asks for full screen or back, a change the
// compositor reports away from it is taken as the answer to an earlier
// request or a configuration sent before this one, and the request is made
// again, at most kFullscreenReasks times. Later changes are the desktop's
// own (its key for full screen) and stand.
inline constexpr std::chrono::seconds kFullscreenSettle{3};
inline constexpr int kFullscreenReasks = 3;

struct WindowOptions {
  std::string Title;
  int WidthDp = 1200;
  int HeightDp = 800;
  int MinWidthDp = 760;
  int MinHeightDp = 520;
  // No desktop decorations are requested; the window draws its title bar.
  bool Decorated = false;
};

enum class WindowMode { kWindowed = 0, kFullscreen = 1, kMinimized = 2, kMaximized = 3 };

class Toolkit;

// What a frame knows: the window's size in device pixels, its metric and the
// frame's time. The layout draws into a full-window ImGui window.
struct FrameInfo {
  int Width = 0;
  int Height = 0;
  Metric Scale;
  TimePoint Now;
};

// A change of the window's mode or size as the desktop reports it.
struct Configuration {
  WindowMode Mode = WindowMode::kWindowed;
  int Width = 0;  // device pixels
  int Height = 0;
  // The desktop draws a title bar for the window.
  bool DesktopTitleBar = false;
  bool operator==(const Configuration&) const = default;
};

// The window's native view: Wayland's display, surface and toplevel, all
// null when the view is gone; kX11 when the window is not on Wayland.
struct ViewEvent {
  enum class Kind { kWayland, kX11 };
  ViewEvent::Kind Platform = Kind::kWayland;
  void* Display = nullptr;   // wl_display*
  void* Surface = nullptr;   // wl_surface*
  void* Toplevel = nullptr;  // xdg_toplevel*
};

// The window's EGL objects (EGLDisplay, EGLSurface, EGLContext), owned by
// the toolkit; SDL keeps its context current between calls.
struct WindowEGL {
  void* Display = nullptr;
  void* Surface = nullptr;
  void* Context = nullptr;
};

// One pointer event of a window, as the toolkit saw it. ImGui keeps only
// the state of a frame, so a press and its release between two frames would
// be lost: the picture reads these instead, in arrival order.
enum class PointerKind { kPress, kRelease, kMove, kDrag, kScroll, kCancel };
// Button bits of PointerEvent::Buttons.
inline constexpr std::uint8_t kPrimaryButton = 1;
inline constexpr std::uint8_t kSecondaryButton = 2;
inline constexpr std::uint8_t kTertiaryButton = 4;
inline constexpr std::uint8_t kBackButton = 8;
inline constexpr std::uint8_t kForwardButton = 16;
// One wheel notch scrolls this far.
inline constexpr float kScrollNotchDp = 48;
struct PointerEvent {
  PointerKind Kind = PointerKind::kMove;
  // Device pixels of the window.
  float X = 0;
  float Y = 0;
  // The buttons held after the event.
  std::uint8_t Buttons = 0;
  // Device pixels, right and down positive (a notch is kScrollNotchDp).
  float ScrollX = 0;
  float ScrollY = 0;
  std::uint32_t PointerID = 0;
};
// Beyond this many events between two frames, moves and scrolls are
// dropped; beyond twice as many, every event.
inline constexpr std::size_t kMaxPointerEvents = 4096;

// One key press or release of a window as SDL delivered it, with the
// modifiers of the event itself. ImGui keeps only the keys' state at each
// frame, so a press released before the next frame would be lost.
struct KeyEvent {
  SDL_Scancode Scancode = SDL_SCANCODE_UNKNOWN;
  SDL_Keycode Key = SDLK_UNKNOWN;  // the key as the layout names it
  std::uint16_t Mods = 0;          // SDL's KMOD_ bits
  bool Down = false;
  bool Repeat = false;
  // How many characters ImGui had queued in this frame when the key came:
  // keys and typed text arrive in two queues, and this puts them in order.
  std::uint32_t TextBefore = 0;
};
// Beyond this many key events between two frames, the rest are dropped.
inline constexpr std::size_t kMaxKeyEvents = 256;

// Draws the frame's interface into the current framebuffer of the window
// size, over whatever is there.
using DrawUI = std::function<void()>;

class Window final : public WindowActions {
 public:
  using LayoutFn = std::function<void(Window&, const FrameInfo&)>;
  // Presents the frame instead of the toolkit: draws the picture, calls
  // draw_ui and swaps. False leaves the frame to the toolkit (clear, the
  // interface, swap).
  using PresentFn = std::function<bool(Window&, const FrameInfo&, const DrawUI& draw_ui)>;

  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  std::uint32_t ID() const { return id_; }
  void SetLayout(LayoutFn layout) { layout_ = std::move(layout); }
  // Called after each render with the window's GL context current and the
  // frame not yet swapped (tests read pixels here).
  void SetAfterRender(std::function<void(Window&, const FrameInfo&)> hook) {
    after_render_ = std::move(hook);
  }
  // Called on a close request, from the desktop or from Close.
  void SetOnClose(std::function<void(Window&)> on_close) { on_close_ = std::move(on_close); }
  // Called when the mode, the size or the decoration changes (also once
  // before the first frame).
  void SetOnConfigure(std::function<void(Window&, const Configuration&)> fn) {
    on_configure_ = std::move(fn);
  }
  // Called with the native view before the first frame.
  void SetOnView(std::function<void(Window&, const ViewEvent&)> fn) { on_view_ = std::move(fn); }
  // Called once when the connection to the desktop is lost (ErrDisplayLost):
  // the window never draws again; the handler may destroy it.
  void SetOnDisplayLost(std::function<void(Window&)> fn) { on_display_lost_ = std::move(fn); }
  void SetPresent(PresentFn present) { present_ = std::move(present); }
  // The native view now.
  ViewEvent View() const;
  // The window's EGL objects; its GL context is made current first, also
  // after another party released it behind SDL's back.
  WindowEGL EGL();
  Configuration CurrentConfiguration() const;

  // The pointer events that arrived since the previous frame, in order;
  // valid during the layout of a frame, emptied once it is drawn.
  const std::vector<PointerEvent>& PointerEvents() const { return pointer_events_; }

  // The key events that arrived since the previous frame, in order; valid
  // during the layout of a frame, emptied once it is drawn.
  const std::vector<KeyEvent>& KeyEvents() const { return key_events_; }

  // Writes `text` to the desktop's clipboard. ImGui's own editors never
  // read the clipboard (their Ctrl+V does nothing): the window pastes
  // through its own path. SDL takes the clipboard with the serial of the
  // last character typed or click in its windows: before the first one the
  // write waits for it, and the desktop refuses, silently, a serial older
  // than that of a later owner (a program the user copied in since).
  base::Status WriteClipboard(const std::string& text);

  // Frames drawn so far.
  std::uint64_t Frames() const { return frames_; }
  TimePoint LastFrame() const { return last_frame_; }
  WindowMode Mode() const { return mode_; }
  bool Maximized() const { return mode_ == WindowMode::kMaximized; }
  bool Undecorated() const { return !options_.Decorated; }
  bool CloseRequested() const { return close_requested_; }
  const std::string& Title() const { return options_.Title; }
  void SetTitle(std::string title);
  Theme& ToolkitTheme() { return theme_; }
  TitleBar& Bar() { return title_bar_; }

  // Thread-safe: asks for one redraw now, or at `at`.
  void Invalidate();
  void RedrawAt(TimePoint at);

  // WindowActions, main thread.
  void Minimize() override;
  void SetMaximized(bool maximized) override;
  void Close() override;
  // Asks for full screen on the window's output or back; Mode follows when
  // the window reports the change. Two requests in a row end in the state
  // of the second when the compositor answers within kFullscreenSettle.
  void SetFullscreen(bool fullscreen);
  // Resizes the windowed window, in dp.
  void SetSize(int width_dp, int height_dp);
  void SetMoveHandle(std::optional<Rect> area) override { move_handle_ = area; }
  std::optional<Rect> MoveHandle() const { return move_handle_; }

 private:
  friend class Toolkit;
  Window(Toolkit& toolkit, WindowOptions options)
      : toolkit_(toolkit), options_(std::move(options)) {}

  base::Status open();
  void handle(const SDL_Event& event);
  void draw(TimePoint now);
  // Builds the fonts and their texture anew for `scale`; keeps the old ones
  // when that fails. The window's GL and ImGui contexts are current.
  void refreshFonts(float scale);
  // SDL reports full screen only through the window's flags.
  void syncFullscreen();
  bool flaggedFullscreen() const;
  void askFullscreen(bool fullscreen);
  // Reports the view once and the configuration when it changed.
  void report();
  float pixelScale() const;
  static SDL_HitTestResult hitTest(SDL_Window* window, const SDL_Point* area, void* data);

  Toolkit& toolkit_;
  WindowOptions options_;
  SDL_Window* sdl_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  bool platform_ready_ = false;
  std::shared_ptr<Fonts> fonts_;  // shared with the other windows of its scale
  float fonts_failed_at_ = 0;     // a scale whose fonts failed: not tried every frame
  std::unique_ptr<GlesRenderer> renderer_;
  std::uint32_t id_ = 0;
  Theme theme_;
  TitleBar title_bar_;
  LayoutFn layout_;
  std::function<void(Window&, const FrameInfo&)> after_render_;
  std::function<void(Window&)> on_close_;
  std::function<void(Window&, const Configuration&)> on_configure_;
  std::function<void(Window&, const ViewEvent&)> on_view_;
  std::function<void(Window&)> on_display_lost_;
  PresentFn present_;
  std::optional<Configuration> configured_;  // the last one reported
  bool view_reported_ = false;
  std::optional<Rect> move_handle_;
  WindowMode mode_ = WindowMode::kWindowed;
  // The last full-screen request while it settles (kFullscreenSettle). SDL
  // sets its flag from each configuration the compositor sends, and takes a
  // request for the state its flag already shows as met: a request to leave
  // made before the compositor answered the request to enter would be lost.
  std::optional<bool> wanted_fullscreen_;
  std::chrono::steady_clock::time_point wanted_until_{};
  bool flagged_seen_ = false;  // SDL's flag when last looked at
  int reasks_left_ = 0;
  bool close_requested_ = false;
  // The pointer as this window's events report it, in window units; the
  // packaged backend reads SDL's global state, which pushed events and a
  // second window do not keep apart.
  float pointer_x_ = -1;
  float pointer_y_ = -1;
  bool pointer_inside_ = false;
  bool held_[3] = {};
  bool pressed_[3] = {};
  // Queued for the next frame; the buttons held as this window saw them.
  void queuePointer(PointerEvent event);
  std::vector<PointerEvent> pointer_events_;
  std::vector<KeyEvent> key_events_;
  std::uint8_t pointer_buttons_ = 0;
  std::uint64_t frames_ = 0;
  TimePoint last_frame_{};
};

class Toolkit {
 public:
  // Starts SDL's video on Wayland; one toolkit per process at a time. Another video driver (forced
  // through SDL_VIDEODRIVER or chosen by SDL) is refused with kNeedsWayland.
  // SDL installs no signal handlers: the program decides what SIGINT and
  // SIGTERM do.
  static base::Result<std::unique_ptr<Toolkit>> Start();
  // Closes the remaining windows and stops SDL's video.
  ~Toolkit();
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // Opens a window; it draws its first frame on the next step.
  base::Result<Window*> Open(WindowOptions options);
  // Destroys a window (main thread).
  void Destroy(Window* window);
  const std::vector<std::unique_ptr<Window>>& Windows() const { return windows_; }

  // Thread-safe: one redraw of the window with this ID, now or at `at`.
  void Invalidate(std::uint32_t window_id);
  void RedrawAt(std::uint32_t window_id, TimePoint at);

  // Main thread: waits for events until the earliest redraw time, `until` or
  // an event, whichever comes first; routes the events to their windows by
  // window ID and draws each window that is due. Once the display is lost
  // it tells each window (SetOnDisplayLost) and afterwards only sleeps
  // until `until`: the dead connection would wake every wait at once.
  void Step(TimePoint until);
  // Steps until `done` is true or `deadline` passes; returns `done()`.
  bool RunUntil(const std::function<bool()>& done, TimePoint deadline);

  // Called on the main thread for a quit request that is not the loss of
  // the display (SDL's quit event, from a session manager or a test).
  void SetOnQuit(std::function<void()> on_quit) { on_quit_ = std::move(on_quit); }
  // The connection to the desktop has ended; no window can be opened or
  // drawn any more.
  bool DisplayLost() const { return display_lost_; }

 private:
  Toolkit() = default;
  Window* find(std::uint32_t id) const;
  void wake();
  // Records a redraw time without waking the wait (main thread's own use).
  void schedule(std::uint32_t window_id, TimePoint at);
  std::optional<TimePoint> earliestWake();
  void dispatch(const SDL_Event& event);
  // The Wayland display's connection has failed (native_view.cpp).
  bool displayFailed();
  void loseDisplay();

  std::uint32_t wake_event_ = 0;
  std::vector<std::unique_ptr<Window>> windows_;
  std::function<void()> on_quit_;
  // The display connection of the first window (wl_display*), and whether
  // it was lost.
  void* display_ = nullptr;
  bool display_lost_ = false;

  std::mutex mu_;  // guards the two tables below
  std::set<std::uint32_t> dirty_;
  std::map<std::uint32_t, TimePoint> wake_at_;
};

}  // namespace quarn::toolkit
