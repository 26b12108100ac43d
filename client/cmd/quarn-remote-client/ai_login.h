// The AI login approval window: one small window per pending AI login
// request, with the AI's name, the device it says it comes from, the relay
// that carries it and the approval code; Accept or Deny goes back to the
// relay. The window is driven by its toolkit window's events (the GUI host
// in the program, a fake in tests) on one thread at a time; only Invalidate
// of its window is called from elsewhere (its context's end).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/ai_log.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/hosted_window.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/title_bar.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

inline constexpr int kAILoginWidthDp = 440;
inline constexpr int kAILoginHeightDp = 340;
inline constexpr int kAILoginMinWidthDp = 360;
inline constexpr int kAILoginMinHeightDp = 320;

// One text of the window's column, below a gap.
struct PromptLine {
  std::string Text;
  toolkit::FontRole Role = toolkit::FontRole::kSmall;
  toolkit::Color Colour;
  int MaxLines = 1;
  float GapAboveDp = 0;
};

// The content of one window.
struct AILoginPrompt {
  AIRelay Link;
  relay::AILoginRequest Request;
  Clickable Accept;
  Clickable Deny;
  // Where the buttons were drawn last, in window pixels.
  toolkit::Rect AcceptDrawn;
  toolkit::Rect DenyDrawn;

  struct Answer {
    bool Answered = false;
    bool Accept = false;
  };
  // The texts from the top: heading, relay line (only with a label), device
  // line, code and hint; the buttons follow 20 dp below.
  std::vector<PromptLine> Lines() const;
  // Takes the clicks since the last frame: Deny wins over Accept. Without
  // an answer it draws the content at the cursor, `width` x `height` px.
  Answer Layout(const toolkit::Metric& m, float width, float height);
};

// The title bar of an undecorated approval window.
struct PromptChrome {
  toolkit::TitleBar Bar;
  bool Decorated = false;  // the window system draws the decorations
  bool Maximized = false;

  // Centres and raises, once per window (the caller's view event).
  void View(PromptWindowActions& window);
  // The bar's height; 0 and nothing drawn when decorated.
  int Layout(PromptWindowActions& window, std::string_view title, int width,
             const toolkit::Metric& m);
  // Nothing to release on this platform.
  void Close() {}
};

// Runs a short task (the application's workers).
using TaskPoster = std::function<void(std::function<void()>)>;
// Records the person's answer (the AI log's Answered).
using AnsweredFunc = std::function<void(const std::string& id, bool accept)>;

// One approval window's state and event handling (showAILogin).
class AILoginWindow final : public HostedWindow {
 public:
  AILoginWindow(base::Context ctx, AIRelay link, AnsweredFunc answered,
                relay::AILoginRequest request, TaskPoster post);
  ~AILoginWindow() override;
  AILoginWindow(const AILoginWindow&) = delete;
  AILoginWindow& operator=(const AILoginWindow&) = delete;

  // The options of its OS window: undecorated, 440 x 340 dp, at least
  // 360 x 320 dp.
  toolkit::WindowOptions Options() const override;
  // The OS window is open: `redraw` (thread-safe) is asked when the context
  // ends, so an idle window wakes up and closes.
  void Opened(std::function<void()> redraw);
  void Opened(std::function<void()> redraw, std::function<void(toolkit::TimePoint)>) override {
    Opened(std::move(redraw));
  }
  void Configured(const toolkit::Configuration& c) override;
  void Viewed(const toolkit::ViewEvent& view, PromptWindowActions& window) override;
  // One frame, drawn into the current full-window ImGui window. Asks the
  // window to close once answered or once the context has ended.
  void Frame(PromptWindowActions& window, const toolkit::FrameInfo& frame);
  void Step(const HostedFrame& frame) override { Frame(frame.Window, frame.Info); }
  // The OS window is gone; `err` when it ended with one.
  void Destroyed(const std::optional<base::Error>& err) override;

  AILoginPrompt& Prompt() { return prompt_; }
  const PromptChrome& Chrome() const { return chrome_; }
  bool Answered() const { return answered_; }
  // The height the title bar took in the last frame.
  int BarHeight() const { return bar_height_; }

 private:
  base::Context ctx_;
  AnsweredFunc on_answer_;
  TaskPoster post_;
  AILoginPrompt prompt_;
  PromptChrome chrome_;
  toolkit::Theme theme_;
  std::function<void()> redraw_;
  std::unique_ptr<base::OnDoneGuard> watch_;
  bool viewed_ = false;
  bool answered_ = false;
  int bar_height_ = 0;
};

// Opens approval windows: the GUI host in the program, a fake in tests.
// Any thread; returns at once. The runner steps the window on its thread
// until the window is destroyed.
class PromptWindowRunner {
 public:
  virtual ~PromptWindowRunner() = default;
  virtual void RunAILogin(std::shared_ptr<AILoginWindow> window) = 0;
};

}  // namespace quarn::remote_client
