// The settings of a window: its settings page (the choices shared by all
// windows in the viewer's preferences, and the session's own colour mode,
// bitrate and screen), the page's exchange with the window, saving the
// choices and the per-computer ones, and the settings panel.
//
// Threading: main thread. Store writes run one after another on the
// application's workers; their outcomes come back through the window's
// inbox.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "client/cmd/quarn-remote-client/frame_layout.h"
#include "client/cmd/quarn-remote-client/lock_setting.h"
#include "client/cmd/quarn-remote-client/panel_place.h"
#include "client/cmd/quarn-remote-client/settings_page_view.h"
#include "client/cmd/quarn-remote-client/settings_pin.h"
#include "client/cmd/quarn-remote-client/settings_relay.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/cmd/quarn-remote-client/viewer_settings.h"
#include "client/cmd/quarn-remote-client/window_context.h"
#include "client/internal/control/sender.h"
#include "client/internal/toolkit/geometry.h"
#include "client/internal/viewer/connection.h"
#include "internal/base/tls.h"
#include "internal/preferences/window_store.h"

namespace quarn::remote_client {

// What the settings page acts on in its window.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  // The attached session and its sender; null without one.
  virtual viewer::Connection* SettingsSession() = 0;
  virtual std::shared_ptr<viewer::Connection> SettingsConnection() = 0;
  virtual control::Sender* SettingsSender() = 0;
  virtual const viewer::Stats& SettingsStats() const = 0;
  // The session identity the per-computer choices are saved under.
  virtual const std::string& Peer() const = 0;
  // The session window was reached by a Helvo ID.
  virtual bool HelvoTarget() const = 0;
  virtual void ChooseScreen(int n) = 0;
  virtual void CopyLocal(std::string_view text) = 0;
  virtual void AskAdminRights() = 0;
  virtual bool ViewOnly() const = 0;
  // The desktop lets the window move the local pointer.
  virtual bool WarpSupported() = 0;
};

class WindowSettings {
 public:
  // `redraw_all` asks every window for a new frame: after a save, and
  // when the theme or the language was picked.
  WindowSettings(WindowContext& window, SettingsHost& host,
                 std::shared_ptr<preferences::WindowStore> store, std::function<void()> redraw_all);
  WindowSettings(const WindowSettings&) = delete;
  WindowSettings& operator=(const WindowSettings&) = delete;

  // Window set-up: the page from the stored preferences, with the viewer's
  // identity fingerprint.
  void Setup(const std::optional<base::tls::KeyPair>& identity);
  // Window set-up: the viewer PIN section with the process's checker (none:
  // no section) and the secret window its tasks ask in.
  void SetupPIN(std::shared_ptr<viewerpin::Checker> pin, SecretDialogFunc dialog);
  // Window set-up: the relay section with the application's relay links and
  // LAN-access gate (either may be null), and the home-group section.
  void SetupSections(relay::Links* links, lanaccess::Gate* lan, ViewerApplication* app,
                     SecretDialogFunc dialog);
  // The relay forms' services (tests watch the log-in through them).
  RelayServices& Relays() { return relay_; }
  // Frame step 1: choices another window saved come onto the page (a
  // choice not saved yet stays).
  void Sync();
  // The actions' last step: the page's exchange with the window, then the
  // choices are saved.
  void Exchange();
  // Writes the page's changed choices to the window store.
  void SaveChoices();
  // The window leaves `connection`: `leave` runs on the store lane behind
  // the lock choice's read, store and send, a toggle or offer no frame
  // has handled yet included, so leaving never sends an older choice.
  void Leave(const std::shared_ptr<viewer::Connection>& connection, std::function<void()> leave);
  // The settings panel's frame step.
  void Panel(const PanelFrame& frame);
  // The session's bitrate and colour mode on the page.
  void SetVideoChoices(std::string_view bitrate, bool hq);

  ViewerSettings& Page() { return page_; }
  const ViewerSettings& Page() const { return page_; }
  const preferences::Viewer& Choices() const { return choices_; }
  bool Saving() const { return saving_; }
  // The page's panel is open, and where it was drawn last (empty: not
  // drawn).
  bool Shown() const { return shown_; }
  // Closing the panel wipes the relay passwords typed and not used.
  void Show(bool shown);
  const toolkit::Rect& Rect() const { return rect_; }
  SettingsPageView& View() { return view_; }
  // The "Refresh picture" button of the page.
  Clickable& Keyframe() { return keyframe_; }
  // The window's store writes, one after another off the main thread; made
  // at the first use.
  StoreLane& Writes();

 private:
  void sendVideoMode();

  WindowContext& window_;
  SettingsHost& host_;
  const std::shared_ptr<preferences::WindowStore> store_;
  const std::function<void()> redraw_all_;
  ViewerSettings page_;
  // The stored preferences as this window last saw them: the base its
  // page's changes are saved against.
  preferences::Viewer choices_;
  // The window's store writes, made at the first write; a choices save is
  // under way.
  std::unique_ptr<StoreLane> writes_;
  bool saving_ = false;
  // The choices whose save failed last, tried again from retry_at_.
  std::optional<preferences::Viewer> failed_;
  base::SteadyTime retry_at_{};
  SettingsPageView view_;
  bool shown_ = false;
  toolkit::Rect rect_;
  Clickable keyframe_;
  PINServices pin_;
  RelayServices relay_;
  LockSetting lock_;
};

}  // namespace quarn::remote_client
