// The window's actions at the start of a frame: the clicks of the last
// frame, the exchange with the settings page, saving the choices.
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/cmd/quarn-remote-client/fullscreen_bar.h"
#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/record_button.h"
#include "client/cmd/quarn-remote-client/window.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "internal/base/log.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"

namespace quarn::remote_client {

namespace {

inline constexpr std::string_view kDisconnected = i18n::Mark("Disconnected");
inline constexpr std::string_view kChoicesNotSaved = i18n::Mark("Could not save display settings.");
inline constexpr std::string_view kColourModeNotSaved =
    i18n::Mark("Could not save this computer’s colour mode.");
inline constexpr std::string_view kBitrateNotSaved =
    i18n::Mark("Could not save this computer’s bitrate.");

// How soon a failed save of the same choices is tried again.
inline constexpr std::chrono::seconds kChoicesRetry{1};

// A decimal screen number from 1; none for any other text.
std::optional<int> screenNumber(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

}  // namespace

StoreLane& WindowLoop::storeWrites() {
  if (!v_.StoreWrites) {
    ViewerApplication* app = v_.Application;
    v_.StoreWrites =
        std::make_unique<StoreLane>([app](std::function<void()> fn) { app->Post(std::move(fn)); },
                                    [waker = waker_] {
                                      if (waker) waker->Wake();
                                    });
  }
  return *v_.StoreWrites;
}

void WindowLoop::SyncSettings() {
  if (v_.StoreWrites) v_.StoreWrites->RunFinished();
  const std::shared_ptr<preferences::WindowStore>& store = v_.Application->Services().Settings;
  // A save under way brings its own record back.
  if (!store || v_.SavingChoices) return;
  preferences::Viewer stored = store->Snapshot();
  if (stored == v_.Choices) return;
  // The page's controls change it while drawn, after this frame's save: a
  // choice not saved yet (or whose save failed) stays on the page.
  v_.Cfg.Rebase(stored, v_.Choices);
  v_.Choices = std::move(stored);
}

void WindowLoop::saveChoices() {
  const std::shared_ptr<preferences::WindowStore>& store = v_.Application->Services().Settings;
  if (!store || v_.SavingChoices) return;
  preferences::Viewer after = v_.Cfg.Values();
  if (after == v_.Choices) return;
  // A save that failed at once (a value the store refuses) is not tried
  // again on every frame its failure causes.
  if (v_.FailedChoices && after == *v_.FailedChoices && now() < v_.RetryChoicesAt) return;
  v_.SavingChoices = true;
  storeWrites().Post([this, store, before = v_.Choices, after]() -> std::function<void()> {
    auto saved = store->Update(before, after);
    return [this, after, saved = std::move(saved)] {
      v_.SavingChoices = false;
      if (!saved) {
        kSettingsLog.Printf("{}", saved.error());
        // The difference stays, so a later frame tries again.
        v_.Cfg.ErrorText = i18n::Known(kChoicesNotSaved);
        v_.FailedChoices = after;
        v_.RetryChoicesAt = now() + kChoicesRetry;
        return;
      }
      v_.FailedChoices.reset();
      v_.Choices = *saved;
      v_.Cfg.ErrorText.clear();
      // The page shows what the store kept (normalised, and merged with
      // other windows' changes); choices made while the save ran stay on
      // it and are saved next.
      v_.Cfg.Rebase(*saved, after);
      v_.Application->Invalidate();
    };
  });
}

void WindowLoop::sendVideoMode() {
  if (!v_.Connection || !v_.Sender) return;
  v_.Sender->Enqueue(v_.Connection->ModeHQ(
      v_.Cfg.HQ(), static_cast<proto::BitrateLevel>(BitrateLevel(v_.Cfg.Bitrate))));
}

void WindowLoop::Buttons() {
  ViewerApplication& app = *v_.Application;
  const ViewerWindow& record = *v_.Window;
  const FrameFacts f = facts();
  const bool connected = Connected(f);

  // 1.
  if (v_.CloseButton.Clicked()) closeWindow();
  // 2.
  if (v_.Connect.Clicked()) {
    if (connected || Busy(f)) {
      setStatus(StatusLine::Of(kDisconnected));
      if (std::string saved = EndSession(); !saved.empty()) {
        setStatus(StatusLine::Text(i18n::F("Disconnected · {recording}", "recording", saved)));
      }
      v_.ShowSettings = false;
      if (v_.Fullscreen) ToggleFullscreen();
    } else {
      ConnectFromField();
    }
  }
  // The rest reads the state after a disconnect.
  const bool attached = v_.Connection != nullptr;
  // 3.
  if (v_.SettingsButton.Clicked()) {
    release();
    v_.ShowSettings = !v_.ShowSettings;
    v_.ShowAI = false;
  }
  // 4. No relay lists AI accounts to this viewer yet: no AI button.
  v_.AIOffered = false;
  v_.AIButton.Clear();
  v_.ShowAI = false;
  v_.AILoggedIn = false;
  // 5.
  v_.PostitAvailable = attached && v_.Stats.Postit.States != 0;
  if (v_.PostitButton.Clicked() && attached && !v_.Options.ViewOnly &&
      v_.Stats.Postit.Supported()) {
    (void)v_.Connection->ShowPostit(!v_.Stats.Postit.Note.Shown);
  }
  // 6. The click brings the sync panel forward over an open panel.
  if (v_.SyncButton.Clicked()) {
    release();
    v_.Cfg.SyncPanel = !v_.Cfg.SyncPanel || v_.ShowSettings || v_.ShowAI;
    v_.ShowSettings = false;
    v_.ShowAI = false;
  }
  // 7.
  v_.PostitShown = v_.PostitAvailable && v_.Stats.Postit.Note.Shown;
  // 8. A recording that ended without the button says so once.
  v_.Recording = {};
  if (attached) {
    if (v_.RecordButton.Clicked()) {
      setStatus(StatusLine::Text(ToggleRecording(*v_.Connection)));
      v_.RecordingWas = v_.Connection->Recording().On;
    }
    v_.Recording = v_.Connection->Recording();
    if (v_.RecordingWas && !v_.Recording.On &&
        (!v_.Recording.Err.empty() || v_.Recording.Files > 0)) {
      setStatus(StatusLine::Text(RecordingSaved(v_.Recording)));
    }
  } else {
    v_.RecordButton.Clear();
  }
  v_.RecordingWas = v_.Recording.On;
  // 9. The room the translated labels of the full-screen bar need.
  v_.FullscreenLabelsExtra = FullscreenLabelsExtra(
      frame_.Scale, fullscreenButtons(), [](std::string_view s) { return i18n::Known(s); },
      [](std::string_view s) { return toolkit::TextSize(toolkit::FontRole::kTiny, s).x; });
  // 10.
  if (v_.FullButton.Clicked()) ToggleFullscreen();
  // 11.
  if (v_.PinButton.Clicked()) {
    v_.Cfg.Pinned = !v_.Cfg.Pinned;
    v_.LastReveal = now();
  }
  // 12.
  if (v_.ComputersButton.Clicked()) {
    release();
    app.ShowComputers();
    if (record.Computers()) SetAddress("");
  }
  // 13.
  for (int i = 0; i < static_cast<int>(v_.MobileButtons.size()); ++i) {
    if (v_.MobileButtons[static_cast<std::size_t>(i)].Clicked()) PhoneAction(i);
  }
  // 14.
  if (v_.ShellButton.Clicked() && !v_.Target.empty()) {
    const std::string& identity = record.Target().Identity;
    LaunchShell(v_.Target, identity.empty() ? v_.Target : identity);
  }
  // 15.
  if (v_.RecentButton.Clicked()) v_.ShowRecent = !v_.ShowRecent;
  // 16. The statistics are the viewer's own text, never offered remotely.
  if (v_.CopyStatistics.Clicked()) CopyLocal(v_.Statistics.Plain());
  // 17. Every queued click counts.
  for (int i = 0; i < static_cast<int>(v_.ScreenButtons.size()); ++i) {
    while (v_.ScreenButtons[static_cast<std::size_t>(i)].Clicked()) chooseScreen(i + 1);
  }
  // 18. comes with the assist tool.
  // 19. F1's toggle counts once.
  v_.Help.Update(v_.HelpToggle);
  v_.HelpToggle = false;
  // 20.
  settingsExchange();
}

void WindowLoop::settingsExchange() {
  const bool connected = v_.Connection != nullptr;
  ViewerSettings& page = v_.Cfg;
  // 1.
  if (page.ScreenChanged()) {
    if (auto n = screenNumber(page.Screen)) chooseScreen(*n);
  }
  // 2.
  page.ScreenCount = 0;
  if (connected) {
    const viewer::Screens screens = v_.Connection->Screens();
    page.ScreenCount = static_cast<int>(screens.Count());
    page.Screen = std::to_string(screens.List.Shown);
  }
  // 3. and 4.
  page.HQReason = v_.Stats.Config.HQReason;
  page.HelvoSession = connected && !v_.Window->Target().HelvoID.empty();
  // 5.
  if (page.CopyFingerprint.Clicked()) CopyLocal(page.Fingerprint);
  // 6.
  page.Update();
  const std::shared_ptr<preferences::WindowStore> store = v_.Application->Services().Settings;
  // 7. The choice holds for the session even when it cannot be saved.
  if (page.QualityChanged() && connected) {
    if (store && !v_.Peer.empty()) {
      storeWrites().Post([this, store, peer = v_.Peer, hq = page.HQ()]() -> std::function<void()> {
        auto st = store->SaveHQ(peer, hq);
        if (st) return {};
        kSettingsLog.Printf("{}", st.error());
        return [this] { v_.Cfg.ErrorText = i18n::Known(kColourModeNotSaved); };
      });
    }
    sendVideoMode();
  }
  // 8.
  if (page.BitrateChanged() && BitrateChangeApplies(connected, v_.Stats.Version)) {
    if (store && !v_.Peer.empty()) {
      const int level = BitrateLevel(page.Bitrate);
      storeWrites().Post([this, store, peer = v_.Peer, level]() -> std::function<void()> {
        base::Status st = base::Ok();
        if (auto db = store->Database()) {
          st = db->SetSettings("bitrate:" + peer, {{"level", level}});
        }
        if (st) return {};
        kSettingsLog.Printf("{}", st.error());
        return [this] { v_.Cfg.ErrorText = i18n::Known(kBitrateNotSaved); };
      });
    }
    sendVideoMode();
  }
  // 9. The lock choice comes with the settings page.
  // 10.
  saveChoices();
  // 11.
  if (v_.KeyframeButton.Clicked() && connected && v_.Sender) {
    auto req = std::make_unique<proto::KeyframeReq>();
    req->Generation = v_.Stats.Config.Generation;
    req->ForceKeyframe = true;
    v_.Sender->Enqueue(std::move(req));
  }
  // 12.
  if (page.SecureAttention.Clicked() && connected && !v_.Options.ViewOnly && v_.Sender) {
    v_.Sender->Enqueue(std::make_unique<proto::SecureAttention>());
  }
  // 13.
  if (page.AdminRights.Clicked()) AskAdminRights();
}

}  // namespace quarn::remote_client
