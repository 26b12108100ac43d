/*
 * Shows one AI login request in its own window and passes on a single answer. Each Frame draws the
 * title bar and the prompt; a click on a button is only recorded there and becomes the answer when
 * the next frame lays the prompt out. Frame then tells the answer callback, posts the call to the
 * relay as a task and closes the window. A finished context closes the window without an answer.
 * Sizes are given in dp and scaled by the frame's Metric.
 */
#include "client/cmd/quarn-remote-client/ai_login.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {

namespace {

constexpr float kPromptInsetDp = 20;
constexpr float kPromptHeadingGapDp = 6;
constexpr float kPromptCodeGapDp = 12;
constexpr float kPromptButtonsGapDp = 20;
constexpr float kPromptButtonSpaceDp = 12;

// A wrapped text of at most `lines` lines at the cursor, `width` px wide.
void promptText(toolkit::FontRole role, toolkit::Color color, const std::string& text, float width,
                int lines) {
  ImGui::PushFont(toolkit::FontFor(role));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::ToImVec4(color));
  const float line = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorPos();
  // The wrapped height, but no more than the allowed lines: a text that wraps to four lines with a
  // limit of two takes the height of two.
  const float height = std::min(ImGui::CalcTextSize(text.c_str(), nullptr, false, width).y,
                                line * static_cast<float>(lines));
  // Clipped to its lines: a long name or device label cannot push the code
  // and the buttons out of the window.
  ImGui::PushClipRect(
      ImGui::GetCursorScreenPos(),
      ImVec2(ImGui::GetCursorScreenPos().x + width, ImGui::GetCursorScreenPos().y + height), true);
  // The wrap position is relative to the window, while the clip rectangle above is in screen
  // coordinates; hence the two different cursor calls.
  ImGui::PushTextWrapPos(at.x + width);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopClipRect();
  // Moves on by the limited height, not by that of the whole text, so hidden lines leave no empty
  // space. ImGui does not grow a group on a cursor move alone, so an empty item follows.
  ImGui::SetCursorPos(ImVec2(at.x, at.y + height));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void promptGap(const toolkit::Metric& m, float dp) {
  if (dp > 0) ImGui::Dummy(ImVec2(0, m.Px(dp)));
}

}  // namespace

std::vector<PromptLine> AILoginPrompt::Lines() const {
  const toolkit::Palette& p = toolkit::CurrentPalette();
  std::vector<PromptLine> out;
  out.push_back({i18n::F("{name} (AI) wants to log in", "name", Request.Name),
                 toolkit::FontRole::kHeading, p.Text, 2, 0});
  float gap = kPromptHeadingGapDp;
  if (!Link.Label.empty()) {
    out.push_back({i18n::F("Relay: {relay}", "relay", Link.Label), toolkit::FontRole::kSmall,
                   p.MutedText, 1, gap});
    gap = 0;
  }
  // The device name is the requester's own claim, so it is shown as unverified, and a missing one
  // is stated instead of leaving the line blank.
  const std::string device =
      Request.From.empty() ? i18n::T("No device name reported") : Request.From;
  out.push_back({i18n::F("Reports (unverified) · {device}", "device", device),
                 toolkit::FontRole::kSmall, p.MutedText, 2, gap});
  out.push_back({Request.Code, toolkit::FontRole::kCode, p.Accent, 1, kPromptCodeGapDp});
  out.push_back({i18n::T("Match this code with the AI's terminal."), toolkit::FontRole::kSmall,
                 p.MutedText, 2, 0});
  return out;
}

// Takes the clicks recorded by the previous call before drawing anything. With an answer it
// returns at once and draws no prompt; otherwise it draws and returns an Answer whose Answered is
// false.
AILoginPrompt::Answer AILoginPrompt::Layout(const toolkit::Metric& m, float width, float height) {
  // Both buttons are read before either is cleared, so clicks on both in one frame are seen
  // together and none is left over.
  const bool accept = Accept.Clicked();
  const bool deny = Deny.Clicked();
  Accept.Clear();
  Deny.Clear();
  // Deny is tested first: if both were clicked, the login is refused.
  if (deny) return {true, false};
  if (accept) return {true, true};

  const float inset = m.Px(kPromptInsetDp);
  const ImVec2 origin = ImGui::GetCursorPos();
  // Kept at 1 px or more in a window narrower than its two insets, because ImGui does not wrap
  // text at a width of zero or less.
  const float inner = std::max(width - 2 * inset, 1.0f);
  ImGui::PushClipRect(
      ImGui::GetCursorScreenPos(),
      ImVec2(ImGui::GetCursorScreenPos().x + width, ImGui::GetCursorScreenPos().y + height), true);
  // The column's gaps are the ones given, not ImGui's item spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::SetCursorPos(ImVec2(origin.x + inset, origin.y + inset));
  ImGui::BeginGroup();
  for (const PromptLine& line : Lines()) {
    promptGap(m, line.GapAboveDp);
    promptText(line.Role, line.Colour, line.Text, inner, line.MaxLines);
  }
  promptGap(m, kPromptButtonsGapDp);
  // Gives the rectangle of the item submitted last, relative to the window, so it must be called
  // straight after each button.
  auto drawn = [] {
    const ImVec2 at = ImGui::GetItemRectMin();
    const ImVec2 to = ImGui::GetItemRectMax();
    const ImVec2 window = ImGui::GetWindowPos();
    return toolkit::Rect{static_cast<int>(at.x - window.x), static_cast<int>(at.y - window.y),
                         static_cast<int>(to.x - window.x), static_cast<int>(to.y - window.y)};
  };
  if (toolkit::ActionButton(m, "accept", i18n::T("Accept"), true, true).Clicked) Accept.Click();
  AcceptDrawn = drawn();
  ImGui::SameLine(0, m.Px(kPromptButtonSpaceDp));
  if (toolkit::ActionButton(m, "deny", i18n::T("Deny"), false, true).Clicked) Deny.Click();
  DenyDrawn = drawn();
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  ImGui::PopClipRect();
  return {};
}

void PromptChrome::View(PromptWindowActions& window) {
  window.Centre();
  window.Raise();
}

// Returns the height in pixels that the prompt must leave free at the top: that of the bar drawn
// here, or 0 when the desktop draws the title bar.
int PromptChrome::Layout(PromptWindowActions& window, std::string_view title, int width,
                         const toolkit::Metric& m) {
  if (Decorated) {
    // No bar of our own is drawn in this case, so there is no area to move the window by.
    window.SetMoveHandle(std::nullopt);
    return 0;
  }
  ImGui::SetCursorPos(ImVec2(0, 0));
  return Bar.Layout(window, title, Maximized, width, m);
}

AILoginWindow::AILoginWindow(base::Context ctx, AIRelay link, AnsweredFunc answered,
                             relay::AILoginRequest request, TaskPoster post)
    : ctx_(std::move(ctx)), on_answer_(std::move(answered)), post_(std::move(post)) {
  prompt_.Link = std::move(link);
  prompt_.Request = std::move(request);
  toolkit::UsePalette(&theme_);
}

AILoginWindow::~AILoginWindow() = default;

toolkit::WindowOptions AILoginWindow::Options() const {
  toolkit::WindowOptions o;
  o.Title = i18n::T("Quarn Zirare — AI login");
  o.WidthDp = kAILoginWidthDp;
  o.HeightDp = kAILoginHeightDp;
  o.MinWidthDp = kAILoginMinWidthDp;
  o.MinHeightDp = kAILoginMinHeightDp;
  // Only a request: Configured takes over what the desktop reports, and a desktop title bar then
  // replaces the one drawn here.
  o.Decorated = false;
  return o;
}

void AILoginWindow::Opened(std::function<void()> redraw) {
  // Copied before the original is moved into the guard. Both are needed: Frame asks for a redraw
  // after a click, and the guard does so for the context, because only a frame notices that it is
  // done and closes the window.
  redraw_ = redraw;
  watch_ = std::make_unique<base::OnDoneGuard>(ctx_, std::move(redraw));
}

void AILoginWindow::Configured(const toolkit::Configuration& c) {
  chrome_.Decorated = c.DesktopTitleBar;
  chrome_.Maximized = c.Mode == toolkit::WindowMode::kMaximized;
}

void AILoginWindow::Viewed(const toolkit::ViewEvent& view, PromptWindowActions& window) {
  // Only the first event with a surface centres and raises the window; doing so again would pull
  // back a window the person has moved.
  if (viewed_ || view.Surface == nullptr) return;
  viewed_ = true;
  chrome_.View(window);
}

void AILoginWindow::Frame(PromptWindowActions& window, const toolkit::FrameInfo& frame) {
  bar_height_ = 0;
  // answered_ guards against a further frame after Close: the answer is neither logged nor sent
  // twice.
  if (ctx_.Done() || answered_) {
    window.Close();
    return;
  }
  // Set before anything is drawn, as the background and the prompt's lines take their colours from
  // the current palette.
  toolkit::UsePalette(&theme_);
  const toolkit::Metric& m = frame.Scale;
  const auto width = static_cast<float>(frame.Width);
  const auto height = static_cast<float>(frame.Height);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetWindowPos();
  draw->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + height),
                      toolkit::ToImColor(toolkit::CurrentPalette().Background));
  bar_height_ = chrome_.Layout(window, Options().Title, frame.Width, m);
  const auto h = static_cast<float>(bar_height_);
  ImGui::SetCursorPos(ImVec2(0, h));
  // The prompt gets what the bar leaves: 400 px with a bar of 32 gives 368. A window shorter than
  // its bar gives 0, not a negative height.
  const AILoginPrompt::Answer answer = prompt_.Layout(m, width, std::max(height - h, 0.0f));
  if (!answer.Answered) {
    // A click is taken at the next frame, which nothing else may ask for.
    if ((prompt_.Accept.Pending > 0 || prompt_.Deny.Pending > 0) && redraw_) redraw_();
    return;
  }
  answered_ = true;
  // The log knows the answer before the request leaves the pending set.
  if (on_answer_) on_answer_(prompt_.Request.ID, answer.Accept);
  // The task holds its own copies and shares the viewer, so it does not depend on this window,
  // which may be gone when it runs.
  post_([viewer = prompt_.Link.Viewer, id = prompt_.Request.ID, accept = answer.Accept] {
    if (!viewer) return;
    // The window is closing by now, so a failed answer is only written to kAILog.
    if (auto st = viewer->AnswerAILogin(id, accept); !st) {
      kAILog.Printf("answer: {}", st.error().Message());
    }
  });
  window.Close();
}

void AILoginWindow::Destroyed(const std::optional<base::Error>& err) {
  if (err) kAILog.Printf("window: {}", err->Message());
  chrome_.Close();
  // The guard is dropped with the window, so the context's end no longer asks for a redraw of it.
  watch_.reset();
}

}  // namespace quarn::remote_client
