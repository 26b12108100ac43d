// The AI Team panel of a session window: per relay the AI accounts with
// their state and a Log out button each, and below them the AI event log,
// newest line first. One panel per window, drawn on the main thread in the
// window's frame; its log-outs run on the application's workers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "client/cmd/quarn-remote-client/ai_log.h"
#include "client/cmd/quarn-remote-client/ai_login.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/window_tools.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/geometry.h"
#include "internal/base/clock.h"

namespace quarn::remote_client {

// The Log out button at the cursor: 13 sp, radius 7 dp, insets 7 and 12 dp;
// the text colour on the background (on the surface when floating);
// disabled, transparent with the muted colour and no input. Returns its
// size; a click is recorded in `button`.
ImVec2 AILogoutButton(const toolkit::Metric& m, Clickable& button, bool enabled, bool floating,
                      std::string_view id);

// One item of the panel's list, from top to bottom.
struct TeamItem {
  enum class Kind { kRelay, kAccount, kNoAccounts, kLogHeading, kNothingYet, kLine };
  Kind What = Kind::kLine;
  std::string Text;
  toolkit::FontRole Role = toolkit::FontRole::kTiny;
  toolkit::Color Colour;
  float SpaceAboveDp = 0;  // beyond the 3 dp every list item has
  float SpaceBelowDp = 0;
  // kAccount: its Log out button, enabled while it is logged in.
  Clickable* Button = nullptr;
  bool Enabled = false;
  // kLine: "HH:MM" in local time.
  std::string Time;
};

// The panel's content and state (aiPanel).
class AITeamPanel {
 public:
  // `post` runs the log-outs; `clock` stamps the lines of failed ones.
  AITeamPanel(AILog& log, TaskPoster post, base::Clock& clock);

  // Lays the panel out at the cursor, `width` px wide: floating, it takes
  // exactly `max_height`; else it is as tall as its content up to that.
  // Returns its size.
  ImVec2 Layout(const toolkit::Metric& m, const std::vector<AIRelay>& relays, bool floating,
                float width, float max_height);

  // The list's items for this frame: takes the Log out clicks since the
  // last frame (starting the log-outs of logged-in accounts) and drops the
  // buttons of accounts no longer listed. Layout calls it.
  std::vector<TeamItem> Items(const std::vector<AIRelay>& relays, bool floating);

  // A Log out click waits for the next frame.
  bool ClicksPending() const;

  // The Log out button of an account, while it is listed.
  Clickable* Button(const AIRelay& relay, const std::string& account);

 private:
  using Key = std::pair<const void*, std::string>;
  struct LogoutState {
    std::shared_ptr<const void> Owner;  // keeps the key's address unique
    Clickable Click;
  };

  void draw(const toolkit::Metric& m, const std::vector<TeamItem>& items, bool floating,
            float width);
  void logout(const AIRelay& relay, const relay::AIAccount& account);

  AILog& log_;
  TaskPoster post_;
  base::Clock& clock_;
  std::map<Key, LogoutState> buttons_;
  float list_height_ = 0;  // the list's content in the last frame
};

// The window's AI seam filled in: the AI button and the panel at its place.
class AIWindowPanel final : public AIPanel {
 public:
  // `redraw` asks the window for another frame (a list that changed size).
  AIWindowPanel(ViewerApplication& app, std::function<void()> redraw);

  Clickable* Toolbar(Clickable& button) override { return app_.AIToolbar(button); }
  bool LoggedIn() const override { return app_.AILoggedIn(); }
  toolkit::Rect Panel(const PanelFrame& frame, bool computers_page) override;

  AITeamPanel& Team() { return team_; }

 private:
  ViewerApplication& app_;
  std::function<void()> redraw_;
  AITeamPanel team_;
  float last_height_ = -1;
};

}  // namespace quarn::remote_client
