// The Computers page of a window: in the Computers window the list of
// computers, and in every window the trust notice of an agent whose
// identity changed. The page itself is built later; until then it shows
// the window's status line where its own status text will stand, and the
// Computers window's list of recent computers. This class is where the
// page goes in.
//
// Threading: main thread, inside the window's frames.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/internal/picture/rect.h"
#include "internal/base/error.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

class ComputersPage {
 public:
  // `settings` gives the recent computers; `status` shows a failed read;
  // `chosen` puts a recent computer's address into the field.
  ComputersPage(WindowContext& window, std::shared_ptr<preferences::WindowStore> settings,
                std::function<void(std::string_view key)> status,
                std::function<void(const std::string& address)> chosen);
  virtual ~ComputersPage() = default;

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
  // The address field's search over the listed computers.
  SearchHit SearchTarget(std::string_view text) {
    return record_ ? record_->SearchTarget(text) : SearchHit{};
  }

  // The page's frame step while it is shown: `status` is the window's
  // status line; `recent` shows the recent list (the Computers window's
  // Recent button). Returns what the page covers.
  virtual picture::Rect Step(const PanelFrame& frame, const std::string& status, bool recent);

  // The trust notice of an agent whose identity changed, with the address
  // dialled; cleared when a new dial starts.
  void SetIdentityChange(const base::Error& change, std::string address) {
    change_ = change;
    change_address_ = std::move(address);
  }
  void ClearIdentityChange() {
    change_.reset();
    change_address_.clear();
  }
  const std::optional<base::Error>& Change() const { return change_; }
  const std::string& ChangeAddress() const { return change_address_; }

  // The Recent button's list is open.
  bool ShowRecent() const { return show_recent_; }
  void ToggleRecent() { show_recent_ = !show_recent_; }
  void SetRecentShown(bool shown) { show_recent_ = shown; }

 private:
  void recentList(const PanelFrame& frame);

  WindowContext& window_;
  const std::shared_ptr<preferences::WindowStore> settings_;
  std::function<void(std::string_view key)> status_;
  std::function<void(const std::string& address)> chosen_;
  std::unique_ptr<DiscoveryUI> record_;
  std::optional<base::Error> change_;
  std::string change_address_;
  bool show_recent_ = false;
};

}  // namespace quarn::remote_client
