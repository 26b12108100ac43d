#include "client/internal/toolkit/toolkit.h"
#include "client/internal/toolkit/headless_test_util.h"

#include <GLES3/gl3.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client-core.h>

#include <glob.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/toolkit/widgets.h"

namespace quarn::toolkit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ToolkitTest, RefusesEveryOtherVideoDriver) {
  for (const char* driver : {"dummy", "offscreen", "x11"}) {
    SCOPED_TRACE(driver);
    ScopedEnv env("SDL_VIDEODRIVER", driver);
    auto toolkit = Toolkit::Start();
    ASSERT_FALSE(toolkit);
    EXPECT_EQ(toolkit.error().Message(), "the Linux viewer requires a Wayland desktop");
  }
}

// The window tests below need a compositor; this one runs them inside the
// headless one of scripts/with-wayland.
TEST(ToolkitTest, WindowTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ToolkitWindowTest.*", 7});
}

Color readPixel(const FrameInfo& frame, int x, int y) {
  unsigned char p[4] = {};
  glReadPixels(x, frame.Height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
  return Color{p[0], p[1], p[2], p[3]};
}

// Screenshots for a person to look at, when QUARN_UI_SCREENSHOTS names a folder.
void screenshot(const char* name) {
  const char* dir = std::getenv("QUARN_UI_SCREENSHOTS");
  if (dir == nullptr) return;
  const std::string command = std::string("grim ") + dir + "/" + name + ".png";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// What the demo windows show: the title bar, a card with texts in every
// script and symbol, the buttons and the monitor glyph.
void demoLayout(Window& window, const FrameInfo& frame) {
  const Metric& m = frame.Scale;
  int top = 0;
  if (window.Undecorated()) {
    top = window.Bar().Layout(window, window.Title(), window.Maximized(), frame.Width, m);
  }
  const auto dp = [&](float v) { return static_cast<float>(m.Dp(v)); };
  ImGui::SetCursorScreenPos(ImVec2(dp(24), static_cast<float>(top) + dp(24)));
  const Palette& p = CurrentPalette();
  Panel(m, UiOverlay(), p.Line, 12, ImVec2(dp(360), 0), [&] {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(origin.x + dp(20), origin.y + dp(20)));
    ImGui::BeginGroup();
    ImGui::PushFont(FontFor(FontRole::kHeading));
    ImGui::TextUnformatted("Квартира · Zoë · Łódź");
    ImGui::PopFont();
    ImGui::TextUnformatted("→ ← ↑ ↓ ≤ ● ‹ › − – — … ’ ×");
    ImGui::PushFont(FontFor(FontRole::kCaption));
    ImGui::TextColored(ToImVec4(p.MutedText), "Frames drawn: %llu",
                       static_cast<unsigned long long>(window.Frames() + 1));
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, dp(8)));
    MonitorIcon(m, p.Accent, 24);
    ImGui::SameLine(0, dp(12));
    ActionButton(m, "connect", "Connect", true, true);
    ImGui::SameLine(0, dp(8));
    ActionButton(m, "cancel", "Cancel", false, true);
    ImGui::SameLine(0, dp(8));
    ActionButton(m, "off", "Disabled", false, false);
    ImGui::EndGroup();
    const ImVec2 size = ImGui::GetItemRectSize();
    return ImVec2(size.x + dp(40), size.y + dp(40));
  });
}

class ToolkitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a Wayland compositor; ToolkitTest.WindowTestsInAHeadlessCompositor "
                      "runs these inside scripts/with-wayland";
    }
    auto toolkit = Toolkit::Start();
    ASSERT_TRUE(toolkit) << toolkit.error().Message();
    toolkit_ = std::move(*toolkit);
  }
  void TearDown() override {
    toolkit_.reset();
    SetThemeChoice(0);
    UsePalette(nullptr);
  }

  Window* open(const std::string& title) {
    // A small minimum size lets the compositor tile two windows side by side.
    auto window = toolkit_->Open(WindowOptions{
        .Title = title, .WidthDp = 800, .HeightDp = 560, .MinWidthDp = 320, .MinHeightDp = 240});
    EXPECT_TRUE(window) << window.error().Message();
    if (!window) return nullptr;
    (*window)->SetLayout(demoLayout);
    return *window;
  }

  // Steps, asking `w` for a frame each time, until it is in `mode`; at most
  // `limit`.
  bool reachesMode(Window* w, WindowMode mode, steady_clock::duration limit) {
    return toolkit_->RunUntil(
        [&] {
          w->Invalidate();
          return w->Mode() == mode;
        },
        steady_clock::now() + limit);
  }

  // Steps until nothing draws for two seconds (the compositor's first
  // configure events settle), at most `limit`. The wait is the figure itself.
  bool idleForTwoSeconds(steady_clock::duration limit) {
    const auto give_up = steady_clock::now() + limit;
    auto frames = [&] {
      std::uint64_t n = 0;
      for (const auto& w : toolkit_->Windows()) n += w->Frames();
      return n;
    };
    while (steady_clock::now() < give_up) {
      const std::uint64_t before = frames();
      const auto quiet_until = steady_clock::now() + seconds(2);
      toolkit_->RunUntil([&] { return frames() != before; }, quiet_until);
      if (frames() == before) return true;
    }
    return false;
  }

  std::unique_ptr<Toolkit> toolkit_;
};

TEST_F(ToolkitWindowTest, DrawsOnlyTheWindowAskedAndSleepsWhenIdle) {
  Window* a = open("Quarn Zirare — Computers");
  Window* b = open("Quarn Zirare — Helvo 123-456 · office-pc");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(toolkit_->RunUntil([&] { return a->Frames() > 0 && b->Frames() > 0; },
                                 steady_clock::now() + seconds(10)));
  // An idle window draws no frame for 2 s.
  ASSERT_TRUE(idleForTwoSeconds(seconds(20)));
  screenshot("two-windows");

  // An invalidation from a third thread wakes the wait and redraws only B.
  const std::uint64_t a_frames = a->Frames();
  const std::uint64_t b_frames = b->Frames();
  const auto started = steady_clock::now();
  std::jthread other([&] {
    std::this_thread::sleep_for(milliseconds(100));  // lets the main thread block in its wait
    b->Invalidate();
  });
  ASSERT_TRUE(toolkit_->RunUntil([&] { return b->Frames() > b_frames; }, started + seconds(20)));
  EXPECT_LT(steady_clock::now() - started, seconds(5));  // woken, not timed out
  EXPECT_EQ(b->Frames(), b_frames + 1);
  EXPECT_EQ(a->Frames(), a_frames);
  other.join();

  // A redraw-at-time request draws once, at that time.
  const auto at = steady_clock::now() + milliseconds(300);
  a->RedrawAt(at);
  toolkit_->RunUntil([] { return false; }, at + milliseconds(1500));
  EXPECT_EQ(a->Frames(), a_frames + 1);
  EXPECT_GE(a->LastFrame(), at);
  EXPECT_EQ(b->Frames(), b_frames + 1);
}

TEST_F(ToolkitWindowTest, ThemeBackgroundsAndTheHoveredCloseButton) {
  SetThemeChoice(1);
  Window* w = open("Quarn Zirare — Computers");
  ASSERT_TRUE(w);
  Color background;
  Color close;
  int width = 0;
  w->SetAfterRender([&](Window&, const FrameInfo& f) {
    width = f.Width;
    background = readPixel(f, f.Width / 2, f.Height - 5);
    close = readPixel(f, f.Width - 3, 3);  // a corner of the close button, clear of its X
  });
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return w->Frames() > 0; }, steady_clock::now() + seconds(10)));
  EXPECT_EQ(background, (Color{0xF2, 0xF5, 0xF8, 255}));
  // The compositor shows a new window after its first frame: draw a second
  // one before the screenshot.
  w->Invalidate();
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return w->Frames() > 1; }, steady_clock::now() + seconds(10)));
  screenshot("light");

  for (const std::int32_t choice : {0, 2}) {
    SCOPED_TRACE(choice);
    SetThemeChoice(choice);
    const std::uint64_t frames = w->Frames();
    w->Invalidate();
    ASSERT_TRUE(toolkit_->RunUntil([&] { return w->Frames() > frames; },
                                   steady_clock::now() + seconds(10)));
    EXPECT_EQ(background, (Color{0x0C, 0x13, 0x1C, 255}));
  }
  EXPECT_EQ(UiOverlay().A, 235);

  // Pointer input goes through SDL's queue like the compositor's.
  int window_w = 0;
  int window_h = 0;
  SDL_GetWindowSize(SDL_GetWindowFromID(w->ID()), &window_w, &window_h);
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.windowID = w->ID();
  motion.motion.x = window_w - 10;
  motion.motion.y = 10;
  SDL_PushEvent(&motion);
  // A frame already due when the motion arrived may still show the button
  // unhovered (a busy machine makes that likely): wait for the hovered one.
  const Color hovered{196, 43, 28, 255};
  toolkit_->RunUntil([&] { return close == hovered; }, steady_clock::now() + seconds(10));
  EXPECT_EQ(close, hovered);
  EXPECT_GT(width, 0);
  screenshot("close-hovered");
}

// Two windows at once, which share their atlas: each draws its glyphs from
// its own texture.
TEST_F(ToolkitWindowTest, SymbolsAndCyrillicDrawAsGlyphs) {
  struct Probe {
    const char* Text;
    ImWchar Code;
    ImVec2 Pos;
    Color Centre;
    Color Corner;
  };
  using Probes = std::array<Probe, 3>;
  const Probes shown = {{
      {"●", 0x25CF, {}, {}, {}},
      {"Ф", 0x0424, {}, {}, {}},
      {"→", 0x2192, {}, {}, {}},
  }};
  const Color ink{255, 255, 255, 255};
  const auto watch = [&](Window* w, Probes& probes) {
    w->SetLayout([&](Window&, const FrameInfo& f) {
      ImFont* font = FontFor(FontRole::kHeading);
      for (size_t i = 0; i < probes.size(); ++i) {
        probes[i].Pos = ImVec2(static_cast<float>(f.Scale.Dp(40 + 60 * static_cast<float>(i))),
                               static_cast<float>(f.Scale.Dp(100)));
        ImGui::GetWindowDrawList()->AddText(font, font->FontSize, probes[i].Pos, ToImColor(ink),
                                            probes[i].Text);
      }
    });
    w->SetAfterRender([&](Window&, const FrameInfo& f) {
      ImFont* font = FontFor(FontRole::kHeading);
      for (Probe& p : probes) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(p.Code);
        if (g == nullptr) continue;
        p.Centre = readPixel(f, static_cast<int>(p.Pos.x + (g->X0 + g->X1) / 2),
                             static_cast<int>(p.Pos.y + (g->Y0 + g->Y1) / 2));
        p.Corner = readPixel(f, static_cast<int>(p.Pos.x + g->X0 + 1),
                             static_cast<int>(p.Pos.y + g->Y0 + 1));
      }
    });
  };
  Window* first = open("Quarn Zirare — Computers");
  ASSERT_TRUE(first);
  Probes first_probes = shown;
  watch(first, first_probes);
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return first->Frames() > 0; }, steady_clock::now() + seconds(10)));
  Window* second = open("Quarn Zirare — Computers");
  ASSERT_TRUE(second);
  Probes second_probes = shown;
  watch(second, second_probes);
  // Both draw again once the second is there, one after the other.
  const std::uint64_t drawn = first->Frames();
  ASSERT_TRUE(toolkit_->RunUntil(
      [&] {
        first->Invalidate();
        second->Invalidate();
        return first->Frames() > drawn + 1 && second->Frames() > 1;
      },
      steady_clock::now() + seconds(10)));
  screenshot("glyphs");
  for (const Probes* probes : {&first_probes, &second_probes}) {
    SCOPED_TRACE(probes == &first_probes ? "first window" : "second window");
    for (const Probe& p : *probes) {
      SCOPED_TRACE(p.Text);
      // A real glyph inks its middle and leaves its box's corner empty; a
      // missing-glyph box would outline the corner.
      EXPECT_GT(p.Centre.R, 160) << int(p.Centre.R);
      EXPECT_LT(p.Corner.R, 60) << int(p.Corner.R);
    }
  }
}

// Runs a sway command in the test's compositor.
bool sway(const std::string& command) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  glob_t found{};
  const std::string pattern = std::string(runtime) + "/sway-ipc.*.sock";
  if (glob(pattern.c_str(), 0, nullptr, &found) != 0 || found.gl_pathc == 0) {
    globfree(&found);
    return false;
  }
  const std::string line =
      std::string("swaymsg -s ") + found.gl_pathv[0] + " " + command + " >/dev/null";
  globfree(&found);
  return std::system(line.c_str()) == 0;
}

// A window whose output changes its scale draws its text at the new scale;
// its bar's handle and its full-screen mode follow each frame.
TEST_F(ToolkitWindowTest, FollowsTheScaleFullScreenAndTheBarOfEachFrame) {
  Window* w = open("Quarn Zirare — Computers");
  ASSERT_TRUE(w);
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return w->Frames() > 0; }, steady_clock::now() + seconds(10)));
  ASSERT_TRUE(sway("output '*' scale 2"));
  struct Restore {
    ~Restore() { sway("output '*' scale 1"); }
  } restore;
  float scale = 0;
  float body = 0;
  float title = 0;
  bool bar = true;
  w->SetLayout([&](Window& window, const FrameInfo& f) {
    scale = f.Scale.PxPerDp;
    body = FontFor(FontRole::kBody)->FontSize;
    title = FontFor(FontRole::kSmall)->FontSize;
    if (bar) window.Bar().Layout(window, window.Title(), window.Maximized(), f.Width, f.Scale);
  });
  ASSERT_TRUE(toolkit_->RunUntil(
      [&] {
        if (scale != 2) w->Invalidate();
        return scale == 2;
      },
      steady_clock::now() + seconds(10)));
  EXPECT_EQ(body, 32);
  EXPECT_EQ(title, 28);
  ASSERT_TRUE(w->MoveHandle());
  EXPECT_EQ(w->MoveHandle()->Y1, 72);

  // A frame without the bar leaves no move handle behind.
  bar = false;
  std::uint64_t frames = w->Frames();
  w->Invalidate();
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return w->Frames() > frames; }, steady_clock::now() + seconds(10)));
  EXPECT_FALSE(w->MoveHandle());

  for (const bool full : {true, false}) {
    SCOPED_TRACE(full);
    w->SetFullscreen(full);
    const WindowMode want = full ? WindowMode::kFullscreen : WindowMode::kWindowed;
    EXPECT_TRUE(reachesMode(w, want, seconds(10)));
  }
}

// Full screen asked as the window maps and left again before the compositor
// answered (a double F11 on a busy desktop): SDL's flag shows neither yet,
// so it takes the second request as already met, then sets its flag from the
// compositor's late answer to the first.
TEST_F(ToolkitWindowTest, FullScreenAskedAndLeftBeforeTheAnswerEndsWindowed) {
  Window* w = open("Quarn Zirare — Computers");
  ASSERT_TRUE(w);
  w->SetFullscreen(true);
  w->SetFullscreen(false);
  std::vector<WindowMode> modes;
  (void)toolkit_->RunUntil(
      [&] {
        w->Invalidate();
        if (modes.empty() || modes.back() != w->Mode()) modes.push_back(w->Mode());
        return false;
      },
      steady_clock::now() + kFullscreenSettle + seconds(1));
  EXPECT_EQ(w->Mode(), WindowMode::kWindowed) << ::testing::PrintToString(modes);
}

// Once a request has settled, the desktop's own change (its full-screen key)
// stands: the window does not ask again.
TEST_F(ToolkitWindowTest, TheDesktopLeavingFullScreenLaterStands) {
  Window* w = open("Quarn Zirare — Computers");
  ASSERT_TRUE(w);
  w->SetFullscreen(true);
  ASSERT_TRUE(reachesMode(w, WindowMode::kFullscreen, seconds(10)));
  (void)reachesMode(w, WindowMode::kWindowed, kFullscreenSettle + milliseconds(200));
  ASSERT_TRUE(sway("fullscreen disable"));
  ASSERT_TRUE(reachesMode(w, WindowMode::kWindowed, seconds(10)));
  EXPECT_FALSE(reachesMode(w, WindowMode::kFullscreen, seconds(1)));
}

TEST_F(ToolkitWindowTest, PointerEventsArriveInOrderEvenWithinOneFrame) {
  Window* w = open("Quarn Zirare — Computers");
  ASSERT_TRUE(w);
  std::vector<PointerEvent> seen;
  Metric scale;
  w->SetLayout([&](Window& window, const FrameInfo& frame) {
    scale = frame.Scale;
    for (const PointerEvent& e : window.PointerEvents()) seen.push_back(e);
  });
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return w->Frames() > 0; }, steady_clock::now() + seconds(10)));

  // A press and its release, and a back press, between two frames: ImGui
  // alone would see one state per frame.
  std::vector<SDL_Event> events;
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = w->ID();
  e.motion.x = 100;
  e.motion.y = 80;
  events.push_back(e);
  for (const auto& [type, button] : {std::pair{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT},
                                     std::pair{SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT},
                                     std::pair{SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1}}) {
    e = SDL_Event{};
    e.type = type;
    e.button.windowID = w->ID();
    e.button.button = static_cast<std::uint8_t>(button);
    e.button.x = 100;
    e.button.y = 80;
    events.push_back(e);
  }
  // A tenth of a notch down.
  e = SDL_Event{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.windowID = w->ID();
  e.wheel.preciseY = -0.1f;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  events.push_back(e);
  for (SDL_Event& each : events) SDL_PushEvent(&each);
  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return seen.size() >= 5; }, steady_clock::now() + seconds(10)));

  ASSERT_EQ(seen.size(), 5u);
  const std::pair<PointerKind, std::uint8_t> want[] = {
      {PointerKind::kMove, 0},
      {PointerKind::kPress, kPrimaryButton},
      {PointerKind::kRelease, 0},
      {PointerKind::kPress, kBackButton},
      {PointerKind::kScroll, kBackButton},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Kind, want[i].first) << i;
    EXPECT_EQ(seen[i].Buttons, want[i].second) << i;
    EXPECT_FLOAT_EQ(seen[i].X, 100 * scale.PxPerDp) << i;
  }
  EXPECT_NEAR(seen[4].ScrollY, 0.1f * static_cast<float>(scale.Dp(kScrollNotchDp)), 1e-4);
  EXPECT_EQ(seen[4].ScrollX, 0);

  // Read during the frame, gone after it.
  EXPECT_TRUE(w->PointerEvents().empty());
}

// A lost display ends the process's windows; it runs in a compositor of its
// own, since the toolkit that lost its display is stopped with it.
TEST(ToolkitTest, LostDisplayInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"ToolkitLostDisplayTest.*", 1});
}

// The process's CPU time, user and system.
steady_clock::duration processCPU() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class ToolkitLostDisplayTest : public ToolkitWindowTest {};

TEST_F(ToolkitLostDisplayTest, AQuitEventIsToldAndALostDisplayEndsEveryWindow) {
  int quits = 0;
  toolkit_->SetOnQuit([&] { ++quits; });
  Window* a = open("a");
  Window* b = open("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(toolkit_->RunUntil([&] { return a->Frames() > 0 && b->Frames() > 0; },
                                 steady_clock::now() + seconds(10)));
  std::vector<std::string> lost;
  for (Window* w : {a, b}) {
    w->SetOnDisplayLost([&](Window& gone) {
      lost.push_back(gone.Title());
      toolkit_->Destroy(&gone);
    });
  }

  // SDL's quit event (a session manager's, say) is told once; the windows
  // stay.
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  toolkit_->RunUntil([&] { return quits > 0; }, steady_clock::now() + seconds(5));
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(toolkit_->DisplayLost());
  EXPECT_EQ(toolkit_->Windows().size(), 2u);

  // The display socket breaks, as when the compositor ends.
  auto* display = static_cast<wl_display*>(a->View().Display);
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(::shutdown(wl_display_get_fd(display), SHUT_RDWR), 0);
  a->Invalidate();
  ASSERT_TRUE(toolkit_->RunUntil([&] { return toolkit_->DisplayLost(); },
                                 steady_clock::now() + seconds(10)));
  EXPECT_THAT(lost, ::testing::UnorderedElementsAre("a", "b"));
  EXPECT_TRUE(toolkit_->Windows().empty());
  EXPECT_EQ(quits, 1) << "a lost display is not a quit request";
  auto again = toolkit_->Open(WindowOptions{.Title = "c"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrDisplayLost)) << again.error().Message();

  // The dead connection no longer wakes the wait: stepping sleeps.
  const auto cpu = processCPU();
  const auto started = steady_clock::now();
  toolkit_->RunUntil([] { return false; }, started + milliseconds(500));
  EXPECT_GE(steady_clock::now() - started, milliseconds(500));
  EXPECT_LT(processCPU() - cpu, milliseconds(100));
}

}  // namespace
}  // namespace quarn::toolkit
