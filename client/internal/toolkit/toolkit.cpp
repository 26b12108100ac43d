#include "client/internal/toolkit/toolkit.h"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>
#include <thread>

#include "client/internal/toolkit/deferred.h"
#include "internal/base/log.h"

namespace quarn::toolkit {
namespace {

const base::Logger kToolkitLog{"WINDOW"};

std::uint32_t windowOf(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return e.key.windowID;
    case SDL_TEXTINPUT:
      return e.text.windowID;
    case SDL_TEXTEDITING:
      return e.edit.windowID;
    case SDL_MOUSEMOTION:
      return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return e.button.windowID;
    case SDL_MOUSEWHEEL:
      return e.wheel.windowID;
    default:
      return 0;
  }
}

int buttonIndex(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return 0;
    case SDL_BUTTON_RIGHT:
      return 1;
    case SDL_BUTTON_MIDDLE:
      return 2;
    default:
      return -1;
  }
}

// SDL's buttons as PointerEvent bits; 0 for others.
std::uint8_t buttonBit(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return kPrimaryButton;
    case SDL_BUTTON_RIGHT:
      return kSecondaryButton;
    case SDL_BUTTON_MIDDLE:
      return kTertiaryButton;
    case SDL_BUTTON_X1:
      return kBackButton;
    case SDL_BUTTON_X2:
      return kForwardButton;
    default:
      return 0;
  }
}

void applyTheme(const Theme& theme) {
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.Colors[ImGuiCol_WindowBg] = ToImVec4(theme.Background);
  style.Colors[ImGuiCol_Text] = ToImVec4(theme.Foreground);
  style.Colors[ImGuiCol_TextSelectedBg] = ToImVec4(theme.ContrastBackground);
  style.Colors[ImGuiCol_ScrollbarGrab] = ToImVec4(theme.ContrastBackground);
}

}  // namespace

// Window

Window::~Window() {
  if (sdl_ != nullptr && gl_ != nullptr) SDL_GL_MakeCurrent(sdl_, gl_);
  renderer_.reset();
  if (imgui_ != nullptr) {
    ImGui::SetCurrentContext(imgui_);
    if (platform_ready_) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(imgui_);
  }
  fonts_.reset();
  if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
  if (sdl_ != nullptr) SDL_DestroyWindow(sdl_);
}

base::Status Window::open() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (!options_.Decorated) flags |= SDL_WINDOW_BORDERLESS;
  sdl_ = SDL_CreateWindow(options_.Title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                          options_.WidthDp, options_.HeightDp, flags);
  if (sdl_ == nullptr) return base::Fail(base::Errorf("window: {}", SDL_GetError()));
  SDL_SetWindowMinimumSize(sdl_, options_.MinWidthDp, options_.MinHeightDp);
  id_ = SDL_GetWindowID(sdl_);
  gl_ = SDL_GL_CreateContext(sdl_);
  if (gl_ == nullptr) return base::Fail(base::Errorf("OpenGL ES 3 context: {}", SDL_GetError()));
  SDL_GL_MakeCurrent(sdl_, gl_);
  SDL_GL_SetSwapInterval(0);

  const float scale = pixelScale();
  QUARN_ASSIGN_OR_RETURN(fonts_, Fonts::Shared(Metric{scale, scale}));
  imgui_ = ImGui::CreateContext(fonts_->Atlas());
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.UserData = fonts_.get();
  io.FontDefault = fonts_->Get(FontRole::kBody);
  if (!ImGui_ImplSDL2_InitForOpenGL(sdl_, gl_)) return base::Fail("window: no input backend");
  platform_ready_ = true;
  // The editors' own paste would bypass the window's paste path (its size
  // cap, its time-out, its messages): they see an empty clipboard.
  io.GetClipboardTextFn = [](void*) -> const char* { return ""; };
  QUARN_ASSIGN_OR_RETURN(renderer_, GlesRenderer::Create(fonts_->Atlas()));
  SDL_SetWindowHitTest(sdl_, &Window::hitTest, this);
  UsePalette(&theme_);
  return base::Ok();
}

float Window::pixelScale() const {
  int w = 0;
  int h = 0;
  int dw = 0;
  int dh = 0;
  SDL_GetWindowSize(sdl_, &w, &h);
  SDL_GL_GetDrawableSize(sdl_, &dw, &dh);
  if (w <= 0 || dw <= 0) return 1;
  return static_cast<float>(dw) / static_cast<float>(w);
}

SDL_HitTestResult Window::hitTest(SDL_Window* /*window*/, const SDL_Point* area, void* data) {
  const auto* self = static_cast<const Window*>(data);
  if (!self->move_handle_) return SDL_HITTEST_NORMAL;
  const float s = self->pixelScale();
  const int x = static_cast<int>(static_cast<float>(area->x) * s);
  const int y = static_cast<int>(static_cast<float>(area->y) * s);
  return self->move_handle_->Contains(x, y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

void Window::SetTitle(std::string title) {
  options_.Title = std::move(title);
  SDL_SetWindowTitle(sdl_, options_.Title.c_str());
}

void Window::Invalidate() { toolkit_.Invalidate(id_); }

void Window::RedrawAt(TimePoint at) { toolkit_.RedrawAt(id_, at); }

void Window::Minimize() { SDL_MinimizeWindow(sdl_); }

void Window::SetMaximized(bool maximized) {
  if (maximized) {
    SDL_MaximizeWindow(sdl_);
  } else {
    SDL_RestoreWindow(sdl_);
  }
}

bool Window::flaggedFullscreen() const {
  return (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_FULLSCREEN) != 0;
}

void Window::syncFullscreen() {
  if (wanted_fullscreen_ && std::chrono::steady_clock::now() >= wanted_until_) {
    wanted_fullscreen_.reset();
  }
  if (const bool flagged = flaggedFullscreen(); flagged != flagged_seen_) {
    flagged_seen_ = flagged;
    if (wanted_fullscreen_ && flagged != *wanted_fullscreen_ && reasks_left_ > 0) {
      --reasks_left_;
      askFullscreen(*wanted_fullscreen_);
    }
  }
  const Uint32 flags = SDL_GetWindowFlags(sdl_);
  if ((flags & SDL_WINDOW_FULLSCREEN) != 0) {
    mode_ = WindowMode::kFullscreen;
  } else if (mode_ == WindowMode::kFullscreen) {
    mode_ = (flags & SDL_WINDOW_MAXIMIZED) != 0 ? WindowMode::kMaximized : WindowMode::kWindowed;
  }
}

void Window::SetFullscreen(bool fullscreen) {
  wanted_fullscreen_ = fullscreen;
  wanted_until_ = std::chrono::steady_clock::now() + kFullscreenSettle;
  reasks_left_ = kFullscreenReasks;
  askFullscreen(fullscreen);
}

void Window::askFullscreen(bool fullscreen) {
  if (SDL_SetWindowFullscreen(sdl_, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
    kToolkitLog.Printf("full screen: {}", SDL_GetError());
  }
  flagged_seen_ = flaggedFullscreen();
}

void Window::SetSize(int width_dp, int height_dp) { SDL_SetWindowSize(sdl_, width_dp, height_dp); }

void Window::Close() {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  e.window.windowID = id_;
  SDL_PushEvent(&e);
}

void Window::queuePointer(PointerEvent event) {
  // Past the bound moves and scrolls are dropped first: a lost release
  // would leave a button held on the remote. The queue still stays bounded.
  const bool minor = event.Kind == PointerKind::kMove || event.Kind == PointerKind::kDrag ||
                     event.Kind == PointerKind::kScroll;
  if (pointer_events_.size() >= kMaxPointerEvents && minor) return;
  if (pointer_events_.size() >= 2 * kMaxPointerEvents) return;
  pointer_events_.push_back(event);
}

void Window::handle(const SDL_Event& e) {
  ImGui::SetCurrentContext(imgui_);
  const float s = pixelScale();
  switch (e.type) {
    case SDL_MOUSEMOTION:
      pointer_x_ = static_cast<float>(e.motion.x);
      pointer_y_ = static_cast<float>(e.motion.y);
      pointer_inside_ = true;
      queuePointer(PointerEvent{
          .Kind = pointer_buttons_ != 0 ? PointerKind::kDrag : PointerKind::kMove,
          .X = pointer_x_ * s,
          .Y = pointer_y_ * s,
          .Buttons = pointer_buttons_,
          .PointerID = e.motion.which,
      });
      return;
    case SDL_MOUSEWHEEL: {
      // SDL counts notches with up and right positive; the events carry
      // pixels with down and right positive.
      const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      const auto notch = static_cast<float>(Metric{s, s}.Dp(kScrollNotchDp));
      queuePointer(PointerEvent{
          .Kind = PointerKind::kScroll,
          .X = pointer_x_ * s,
          .Y = pointer_y_ * s,
          .Buttons = pointer_buttons_,
          .ScrollX = flip * e.wheel.preciseX * notch,
          .ScrollY = -flip * e.wheel.preciseY * notch,
          .PointerID = e.wheel.which,
      });
      ImGui_ImplSDL2_ProcessEvent(&e);
      return;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      pointer_x_ = static_cast<float>(e.button.x);
      pointer_y_ = static_cast<float>(e.button.y);
      pointer_inside_ = true;
      if (const std::uint8_t bit = buttonBit(e.button.button); bit != 0) {
        const bool down = e.type == SDL_MOUSEBUTTONDOWN;
        pointer_buttons_ = down ? (pointer_buttons_ | bit) : (pointer_buttons_ & ~bit);
        queuePointer(PointerEvent{
            .Kind = down ? PointerKind::kPress : PointerKind::kRelease,
            .X = pointer_x_ * s,
            .Y = pointer_y_ * s,
            .Buttons = pointer_buttons_,
            .PointerID = e.button.which,
        });
      }
      const int i = buttonIndex(e.button.button);
      if (i < 0) return;
      held_[i] = e.type == SDL_MOUSEBUTTONDOWN;
      if (held_[i]) pressed_[i] = true;
      return;
    }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      if (key_events_.size() < kMaxKeyEvents) {
        key_events_.push_back(KeyEvent{
            .Scancode = e.key.keysym.scancode,
            .Key = e.key.keysym.sym,
            .Mods = e.key.keysym.mod,
            .Down = e.type == SDL_KEYDOWN,
            .Repeat = e.key.repeat != 0,
            .TextBefore = static_cast<std::uint32_t>(ImGui::GetIO().InputQueueCharacters.Size),
        });
      }
      ImGui_ImplSDL2_ProcessEvent(&e);
      return;
    case SDL_WINDOWEVENT:
      syncFullscreen();
      switch (e.window.event) {
        case SDL_WINDOWEVENT_ENTER:
          pointer_inside_ = true;
          break;
        case SDL_WINDOWEVENT_LEAVE:
          pointer_inside_ = false;
          // The pointer left with buttons down: their releases will not come
          // here, so whoever holds the press lets go of it.
          if (pointer_buttons_ != 0) {
            pointer_buttons_ = 0;
            queuePointer(PointerEvent{
                .Kind = PointerKind::kCancel, .X = pointer_x_ * s, .Y = pointer_y_ * s});
          }
          break;
        case SDL_WINDOWEVENT_MAXIMIZED:
          mode_ = WindowMode::kMaximized;
          break;
        case SDL_WINDOWEVENT_MINIMIZED:
          mode_ = WindowMode::kMinimized;
          break;
        case SDL_WINDOWEVENT_RESTORED:
          mode_ = (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_FULLSCREEN) != 0 ? WindowMode::kFullscreen
                                                                          : WindowMode::kWindowed;
          break;
        case SDL_WINDOWEVENT_CLOSE: {
          close_requested_ = true;
          // The handler may destroy this window: nothing of it is touched after.
          auto on_close = on_close_;
          if (on_close) on_close(*this);
          return;
        }
        default:
          break;
      }
      ImGui_ImplSDL2_ProcessEvent(&e);
      // The view is reported first, before the first frame.
      if (view_reported_) report();
      return;
    default:
      ImGui_ImplSDL2_ProcessEvent(&e);
      return;
  }
}

base::Status Window::WriteClipboard(const std::string& text) {
  if (SDL_SetClipboardText(text.c_str()) != 0) {
    return base::Fail(base::Errorf("clipboard: {}", SDL_GetError()));
  }
  return base::Ok();
}

Configuration Window::CurrentConfiguration() const {
  Configuration c;
  c.Mode = mode_;
  SDL_GL_GetDrawableSize(sdl_, &c.Width, &c.Height);
  c.DesktopTitleBar = options_.Decorated;
  return c;
}

WindowEGL Window::EGL() {
  // SDL remembers which context it made current and skips a call that would
  // change nothing; the picture renderer releases the context when it is
  // closed, so SDL is told to let go first.
  SDL_GL_MakeCurrent(sdl_, nullptr);
  SDL_GL_MakeCurrent(sdl_, gl_);
  return WindowEGL{eglGetCurrentDisplay(), eglGetCurrentSurface(EGL_DRAW), eglGetCurrentContext()};
}

void Window::report() {
  if (!view_reported_) {
    view_reported_ = true;
    if (on_view_) on_view_(*this, View());
  }
  const Configuration c = CurrentConfiguration();
  if (configured_ && *configured_ == c) return;
  configured_ = c;
  if (on_configure_) on_configure_(*this, c);
}

void Window::draw(TimePoint now) {
  SDL_GL_MakeCurrent(sdl_, gl_);
  syncFullscreen();
  report();
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  // The pointer's cursor is shared by all windows: only the window under the
  // pointer sets it.
  if (pointer_inside_) {
    io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
  } else {
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  }
  ImGui_ImplSDL2_NewFrame();
  int dw = 0;
  int dh = 0;
  SDL_GL_GetDrawableSize(sdl_, &dw, &dh);
  const float s = pixelScale();
  // The scale is often known only once the surface is on an output, and it
  // changes when the window moves to another one: text follows it.
  if (s != fonts_->BuiltFor().PxPerDp && s != fonts_failed_at_) refreshFonts(s);
  // ImGui works in device pixels here, so dp and sp convert the same way in
  // the layout, the fonts and the renderer.
  io.DisplaySize = ImVec2(static_cast<float>(dw), static_cast<float>(dh));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  io.MousePos =
      pointer_inside_ ? ImVec2(pointer_x_ * s, pointer_y_ * s) : ImVec2(-FLT_MAX, -FLT_MAX);
  bool release_pending = false;
  for (int i = 0; i < 3; ++i) {
    // A press and release between two frames still counts as a click: the
    // press is shown in this frame and the release in one more.
    io.MouseDown[i] = pressed_[i] || held_[i];
    release_pending = release_pending || (pressed_[i] && !held_[i]);
    pressed_[i] = false;
  }
  UsePalette(&theme_);
  applyTheme(theme_);

  // The atlas may be shared with other windows: this frame's glyphs come
  // from this window's copy of its texture.
  fonts_->Atlas()->SetTexID(renderer_->FontTexture());
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav;
  // A presenting owner draws the picture first: the interface goes over it.
  if (present_) flags |= ImGuiWindowFlags_NoBackground;
  ImGui::Begin("##window", nullptr, flags);
  const FrameInfo info{dw, dh, Metric{s, s}, now};
  // The move handle is what this frame's title bar registers: none when the
  // layout draws no bar (full screen, a decorated window).
  move_handle_.reset();
  if (layout_) layout_(*this, info);
  ImGui::End();
  // Menus and tips the layout kept for last, above everything it drew.
  RunDeferred();
  ImGui::Render();

  const DrawUI draw_ui = [&] {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    renderer_->Render(ImGui::GetDrawData(), dw, dh);
  };
  // The present hook may close the window (a close request is queued), never
  // destroy it here.
  if (!present_ || !present_(*this, info, draw_ui)) {
    glViewport(0, 0, dw, dh);
    const ImVec4 bg = ToImVec4(theme_.Background);
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    draw_ui();
    if (after_render_) after_render_(*this, info);
    SDL_GL_SwapWindow(sdl_);
  }
  // Events the layout did not read are dropped with the frame.
  pointer_events_.clear();
  key_events_.clear();
  ++frames_;
  last_frame_ = now;
  if (release_pending) Invalidate();
}

void Window::refreshFonts(float scale) {
  auto fonts = Fonts::Shared(Metric{scale, scale});
  if (!fonts) {
    kToolkitLog.Printf("fonts for scale {}: {}", scale, fonts.error().Message());
    fonts_failed_at_ = scale;
    return;
  }
  auto renderer = GlesRenderer::Create((*fonts)->Atlas());
  if (!renderer) {
    kToolkitLog.Printf("fonts for scale {}: {}", scale, renderer.error().Message());
    fonts_failed_at_ = scale;
    return;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts = (*fonts)->Atlas();
  io.UserData = fonts->get();
  io.FontDefault = (*fonts)->Get(FontRole::kBody);
  renderer_ = std::move(*renderer);
  fonts_ = std::move(*fonts);
}

// Toolkit

base::Result<std::unique_ptr<Toolkit>> Toolkit::Start() {
  // Prefer Wayland; SDL_VIDEODRIVER in the environment still wins, and any
  // other driver is refused below.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // The program handles SIGINT and SIGTERM itself, and closing the last
  // window is that window's own business, not a request to quit.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    SDL_Quit();
    return base::Fail(kNeedsWayland);
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::strcmp(driver, "wayland") != 0) {
    SDL_Quit();
    return base::Fail(kNeedsWayland);
  }
  std::unique_ptr<Toolkit> toolkit(new Toolkit());
  toolkit->wake_event_ = SDL_RegisterEvents(1);
  if (toolkit->wake_event_ == static_cast<std::uint32_t>(-1)) {
    SDL_Quit();
    return base::Fail("toolkit: no user event left");
  }
  return toolkit;
}

Toolkit::~Toolkit() {
  windows_.clear();
  SDL_Quit();
}

base::Result<Window*> Toolkit::Open(WindowOptions options) {
  if (display_lost_) return base::Fail(ErrDisplayLost);
  std::unique_ptr<Window> window(new Window(*this, std::move(options)));
  QUARN_RETURN_IF_ERROR(window->open());
  Window* w = window.get();
  if (display_ == nullptr) display_ = w->View().Display;
  windows_.push_back(std::move(window));
  Invalidate(w->ID());
  return w;
}

void Toolkit::Destroy(Window* window) {
  const auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const auto& w) { return w.get() == window; });
  if (it == windows_.end()) return;
  const std::uint32_t id = window->ID();
  windows_.erase(it);
  std::lock_guard lock(mu_);
  dirty_.erase(id);
  wake_at_.erase(id);
}

Window* Toolkit::find(std::uint32_t id) const {
  for (const auto& w : windows_) {
    if (w->ID() == id) return w.get();
  }
  return nullptr;
}

void Toolkit::wake() {
  SDL_Event e{};
  e.type = wake_event_;
  SDL_PushEvent(&e);
}

void Toolkit::Invalidate(std::uint32_t window_id) {
  {
    std::lock_guard lock(mu_);
    dirty_.insert(window_id);
  }
  wake();
}

void Toolkit::RedrawAt(std::uint32_t window_id, TimePoint at) {
  schedule(window_id, at);
  wake();
}

void Toolkit::schedule(std::uint32_t window_id, TimePoint at) {
  std::lock_guard lock(mu_);
  auto [it, added] = wake_at_.emplace(window_id, at);
  if (!added && at < it->second) it->second = at;
}

std::optional<TimePoint> Toolkit::earliestWake() {
  std::lock_guard lock(mu_);
  if (!dirty_.empty()) return std::chrono::steady_clock::now();
  std::optional<TimePoint> earliest;
  for (const auto& [id, at] : wake_at_) {
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void Toolkit::dispatch(const SDL_Event& e) {
  if (e.type == wake_event_) return;  // only wakes the wait
  if (e.type == SDL_QUIT) {
    // SDL says a lost display with a quit event too; that one is told to
    // the windows after the events.
    if (!displayFailed() && on_quit_) on_quit_();
    return;
  }
  const std::uint32_t id = windowOf(e);
  Window* window = id == 0 ? nullptr : find(id);
  if (window == nullptr) return;
  window->handle(e);
  std::lock_guard lock(mu_);
  dirty_.insert(id);
}

void Toolkit::loseDisplay() {
  display_lost_ = true;
  {
    std::lock_guard lock(mu_);
    dirty_.clear();
    wake_at_.clear();
  }
  // A handler may destroy its window: each is looked up again by its ID.
  std::vector<std::uint32_t> ids;
  for (const auto& w : windows_) ids.push_back(w->ID());
  for (const std::uint32_t id : ids) {
    Window* w = find(id);
    if (w == nullptr) continue;
    auto on_lost = w->on_display_lost_;
    if (on_lost) on_lost(*w);
  }
}

void Toolkit::Step(TimePoint until) {
  if (display_lost_) {
    std::this_thread::sleep_until(until);
    return;
  }
  TimePoint wait_until = until;
  if (const auto wake_at = earliestWake()) wait_until = std::min(wait_until, *wake_at);
  const auto left = wait_until - std::chrono::steady_clock::now();
  // Round up so the wait never ends just before the deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
  SDL_Event e;
  if (SDL_WaitEventTimeout(&e, timeout) != 0) {
    dispatch(e);
    while (SDL_PollEvent(&e) != 0) dispatch(e);
  }
  if (displayFailed()) {
    loseDisplay();
    return;
  }

  const TimePoint now = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> due;
  {
    std::lock_guard lock(mu_);
    due.assign(dirty_.begin(), dirty_.end());
    dirty_.clear();
    for (auto it = wake_at_.begin(); it != wake_at_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = wake_at_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::sort(due.begin(), due.end());
  due.erase(std::unique(due.begin(), due.end()), due.end());
  for (const std::uint32_t id : due) {
    Window* w = find(id);
    if (w == nullptr) continue;
    if (w->Frames() > 0 && now - w->LastFrame() < kFrameInterval) {
      schedule(id, w->LastFrame() + kFrameInterval);
      continue;
    }
    w->draw(now);
  }
}

bool Toolkit::RunUntil(const std::function<bool()>& done, TimePoint deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    Step(deadline);
  }
  return true;
}

}  // namespace quarn::toolkit
