// The Computers page of a window: in the Computers window the list of
// computers, and in every window the trust notice of an agent whose
// identity changed. Each frame the page is laid out where it stands
// (Layout), and the window acts on what it hands back: a computer to open,
// a computer to open a shell on, a trusted identity to connect to again.
// The Computers window's list of recent computers is drawn over it.
//
// The page record is the one holder of a pending identity change: the
// window puts a failed dial's change there and a new dial takes it away;
// Cancel and a successful trust take it away too, and the window then lets
// go of its own.
//
// Threading: main thread, inside the window's frames.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/picture/rect.h"
#include "internal/base/error.h"
#include "internal/discovery/service.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

// One frame of the page (Layout's form).
using PageLayoutFunc = std::function<std::optional<discovery::Service>(
    DiscoveryUI& page, const toolkit::Metric& m, const PageArea& area, const std::string& status,
    std::string_view search)>;

// What the page acts on in its window.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual void SetStatus(StatusLine status) = 0;
  // Puts `text` into the address field.
  virtual void SetAddress(std::string_view text) = 0;
  // Connects from the address field: a session window dials its computer
  // again, the Computers window opens the field's computer.
  virtual void ConnectFromField() = 0;
  // Opens a session window for a listed computer and says so in the status
  // line.
  virtual void OpenComputer(const discovery::Service& computer) = 0;
  // Starts the shell program for a computer.
  virtual void LaunchShell(std::string_view address, std::string_view identity) = 0;
  // The identity change of the window's last failed dial: whether it holds
  // one, and letting go of it.
  virtual bool HoldsIdentityChange() const = 0;
  virtual void DropIdentityChange() = 0;
};

class ComputersPage {
 public:
  // `layout` lays one frame of the page out (Layout when empty);
  // `settings` gives the recent computers.
  ComputersPage(WindowContext& window, PageHost& host,
                std::shared_ptr<preferences::WindowStore> settings, PageLayoutFunc layout = {});

  // Window set-up: the page record, with the window's store writes; the
  // whole page shows in the Computers window, only the identity warning in
  // a session window.
  void Setup(ViewerApplication& app, StoreLane& writes, bool computers_window);
  // When the window's loop ends: waits for a running note save.
  void Close() {
    if (record_) record_->Close();
  }
  // The page record; null before set-up.
  DiscoveryUI* Record() { return record_.get(); }
  const DiscoveryUI* Record() const { return record_.get(); }
  // The address field's search over the listed computers.
  SearchHit SearchTarget(std::string_view text) {
    return record_ ? record_->SearchTarget(text) : SearchHit{};
  }

  // The page's frame step, while the page is shown or the window holds an
  // identity change: the page in its place (ComputersPagePlace), then what
  // it handed back. `status` is the window's status line, translated;
  // `search` the address field's text while it serves as the search field,
  // else empty; `recent` shows the recent list (the Computers window's
  // Recent button). Returns what the page covers.
  picture::Rect Step(const PanelFrame& frame, const std::string& status, std::string_view search,
                     bool recent);

  // A failed dial's identity change, with the address dialled: the page
  // shows its warning. Clicks on an earlier warning not yet taken are
  // dropped, so they never trust this one.
  void SetIdentityChange(const base::Error& change, std::string address);
  // A new dial: the warning goes.
  void ClearIdentityChange();

  // An open details view of a computer, and closing it (Escape).
  bool DetailsOpen() const { return record_ && !record_->DetailID.empty(); }
  void CloseDetails() {
    if (record_) record_->DetailID.clear();
  }

  // The Recent button's list is open.
  bool ShowRecent() const { return show_recent_; }
  void ToggleRecent() { show_recent_ = !show_recent_; }
  void SetRecentShown(bool shown) { show_recent_ = shown; }

 private:
  // What the page handed back in this frame.
  void act(std::optional<discovery::Service> chosen);
  void recentList(const PanelFrame& frame);
  // Drops the warning's clicks not taken, and a trust's error a session
  // window's page showed on it.
  void forgetWarning();

  WindowContext& window_;
  PageHost& host_;
  const std::shared_ptr<preferences::WindowStore> settings_;
  PageLayoutFunc layout_;
  std::unique_ptr<DiscoveryUI> record_;
  bool show_recent_ = false;
};

}  // namespace quarn::remote_client
