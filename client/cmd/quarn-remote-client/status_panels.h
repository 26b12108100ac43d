// The texts and cards a window draws over its picture: the reconnect card,
// the status panel of a window without a session or, in its place while a
// session is attached and the statistics switch is on, the statistics
// panel; the input status box; and the centred notice (the full-screen hint,
// or a screen notice over it).
//
// Threading: main thread, inside the window's frames. Each step takes what
// it shows from its window; what a card covers is handed back so the
// window keeps it from the picture's pointer input.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/statistics_panel.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/geometry.h"

namespace quarn::remote_client {

// What the input status box reads, messages already checked for freshness.
struct InputStatusFacts {
  bool Connected = false;
  bool Hint = false;  // the page's input hint switch
  bool ViewOnly = false;
  bool Captured = false;
  bool Inhibited = false;
  bool NoMouseConnected = false;
  std::string AgentMessage;  // the agent's input message, when fresh
  std::string LocalStatus;   // the local input status, fresh and translated
  // The phone or Point mode's text, when the agent reported that mode.
  std::optional<std::string> ModeText;
  // The mode has something to say (a control text, or pointing unavailable
  // with a reason).
  bool ModeShows = false;
};
// The box's text, lines joined by line breaks; nothing when no box is shown.
std::optional<std::string> InputStatusText(const InputStatusFacts& f);
// 28 dp for one line; with n line breaks, 20 n + 40 dp.
float InputStatusHeightDp(std::string_view text);

class StatusPanels {
 public:
  explicit StatusPanels(WindowContext& window) : window_(window) {}

  // Over the last picture while the window reconnects: the caption
  // ("Reconnecting…" when empty), the target and the waiting line.
  void ReconnectCard(const FrameFacts& f, std::string_view caption, std::string_view target);
  // While a session is attached and the statistics are on, the statistics
  // of `inputs`; otherwise, without a session and outside the Computers
  // page, the status line (and the waiting line while the plan waits).
  // Returns what it covers.
  std::optional<picture::Rect> StatusOrStatistics(const FrameFacts& f, bool statistics_on,
                                                  const std::function<StatisticsInputs()>& inputs,
                                                  const std::string& status, bool waiting);
  // The input status box (not kept from the pointer: a click through it
  // reaches the picture).
  void InputStatus(const InputStatusFacts& facts, const InputBoxFrame& frame);
  // The centred notice of this frame; an empty text draws none.
  void Notice(const std::string& text, const FrameFacts& f);

  StatisticsPanel& Statistics() { return statistics_; }
  // The statistics panel's Copy button's clicks.
  Clickable& CopyStatistics() { return copy_; }
  // What the steps drew in the last frame (empty: not drawn).
  const std::string& StatusPanelText() const { return status_text_; }
  const toolkit::Rect& InputStatusRect() const { return input_rect_; }
  const toolkit::Rect& NoticeRect() const { return notice_rect_; }
  const std::string& NoticeText() const { return notice_text_; }

 private:
  WindowContext& window_;
  StatisticsPanel statistics_;
  Clickable copy_;
  std::string status_text_;
  toolkit::Rect input_rect_;
  toolkit::Rect notice_rect_;
  std::string notice_text_;
};

}  // namespace quarn::remote_client
