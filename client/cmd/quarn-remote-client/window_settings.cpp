#include "client/cmd/quarn-remote-client/window_settings.h"

#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "client/cmd/quarn-remote-client/logs.h"
#include "client/cmd/quarn-remote-client/settings_home.h"
#include "client/cmd/quarn-remote-client/window_texts.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/picture/rect.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/input_messages.h"
#include "internal/transport/fingerprint.h"

namespace quarn::remote_client {

namespace {

inline constexpr std::string_view kChoicesNotSaved = i18n::Mark("Could not save display settings.");
inline constexpr std::string_view kColourModeNotSaved =
    i18n::Mark("Could not save this computer’s colour mode.");
inline constexpr std::string_view kBitrateNotSaved =
    i18n::Mark("Could not save this computer’s bitrate.");
constexpr std::string_view kPointerPolicy =
    i18n::Mark("Zirare pointer moves depend on desktop policy.");
constexpr std::string_view kPointerNoWarp = i18n::Mark(
    "This desktop cannot reposition your local pointer; Local still follows your mouse "
    "immediately. Use Zirare to follow remote application moves.");

// How soon a failed save of the same choices is tried again.
inline constexpr std::chrono::seconds kChoicesRetry{1};

// A decimal screen number from 1; none for any other text.
std::optional<int> screenNumberOf(std::string_view text) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

}  // namespace

WindowSettings::WindowSettings(WindowContext& window, SettingsHost& host,
                               std::shared_ptr<preferences::WindowStore> store,
                               std::function<void()> redraw_all)
    : window_(window), host_(host), store_(std::move(store)), redraw_all_(std::move(redraw_all)) {}

void WindowSettings::Setup(const std::optional<base::tls::KeyPair>& identity) {
  if (store_) choices_ = store_->Snapshot();
  page_.Apply(choices_);
  if (identity && identity->Cert() != nullptr) {
    if (auto fp = transport::KeyFingerprint(identity->Cert())) page_.Fingerprint = std::move(*fp);
  }
}

void WindowSettings::SetupPIN(std::shared_ptr<viewerpin::Checker> pin, SecretDialogFunc dialog) {
  page_.Pin = std::move(pin);
  pin_.Dialog = std::move(dialog);
  // Every PIN flow waits for the person in a secret window.
  pin_.Post = window_.Waiting();
  pin_.Reply = window_.MainThread();
  pin_.Lifetime = window_.Lifetime();
}

void WindowSettings::SetupSections(relay::Links* links, lanaccess::Gate* lan,
                                   ViewerApplication* app, SecretDialogFunc dialog) {
  page_.Links = links;
  page_.Lan = lan;
  page_.Home.Application = app;
  relay_.Dialog = std::move(dialog);
  relay_.Lifetime = window_.Lifetime();
  if (app != nullptr) relay_.Lasting = app->Done();
  relay_.Post = window_.Background();
  relay_.Wait = window_.Waiting();
  relay_.Reply = window_.MainThread();
}

StoreLane& WindowSettings::Writes() {
  if (!writes_) writes_ = std::make_unique<StoreLane>(window_.Background(), window_.MainThread());
  return *writes_;
}

void WindowSettings::Sync() {
  // A save under way brings its own record back.
  if (!store_ || saving_) return;
  preferences::Viewer stored = store_->Snapshot();
  if (stored == choices_) return;
  // The page's controls change it while drawn, after this frame's save: a
  // choice not saved yet (or whose save failed) stays on the page.
  page_.Rebase(stored, choices_);
  choices_ = std::move(stored);
}

void WindowSettings::SaveChoices() {
  if (!store_ || saving_) return;
  preferences::Viewer after = page_.Values();
  if (after == choices_) return;
  // A save that failed at once (a value the store refuses) is not tried
  // again on every frame its failure causes.
  if (failed_ && after == *failed_ && window_.Now() < retry_at_) return;
  saving_ = true;
  Writes().Post([this, store = store_, before = choices_, after]() -> std::function<void()> {
    auto saved = store->Update(before, after);
    return [this, after, saved = std::move(saved)] {
      saving_ = false;
      if (!saved) {
        kSettingsLog.Printf("{}", saved.error());
        // The difference stays, so a later frame tries again.
        page_.ErrorText = std::string(kChoicesNotSaved);
        failed_ = after;
        retry_at_ = window_.Now() + kChoicesRetry;
        return;
      }
      failed_.reset();
      choices_ = *saved;
      page_.ErrorText.clear();
      // The page shows what the store kept (normalised, and merged with
      // other windows' changes); choices made while the save ran stay on
      // it and are saved next.
      page_.Rebase(*saved, after);
      if (redraw_all_) redraw_all_();
    };
  });
}

void WindowSettings::Leave(const std::shared_ptr<viewer::Connection>& connection,
                           std::function<void()> leave) {
  page_.HelvoSession = host_.HelvoTarget();
  lock_.Update(page_, connection, store_, host_.Peer(), Writes());
  lock_.Leaving();
  // The lane runs the leave itself (a worker it hands it to could be
  // refused while the application ends), so later writes wait for it.
  Writes().Post([leave = std::move(leave)]() -> std::function<void()> {
    leave();
    return {};
  });
}

void WindowSettings::SetVideoChoices(std::string_view bitrate, bool hq) {
  page_.Bitrate = std::string(bitrate);
  page_.Quality = hq ? "hq" : "fast";
}

void WindowSettings::sendVideoMode() {
  viewer::Connection* connection = host_.SettingsSession();
  control::Sender* sender = host_.SettingsSender();
  if (connection == nullptr || sender == nullptr) return;
  sender->Enqueue(connection->ModeHQ(
      page_.HQ(), static_cast<proto::BitrateLevel>(BitrateLevel(page_.Bitrate))));
}

void WindowSettings::Exchange() {
  viewer::Connection* connection = host_.SettingsSession();
  const bool connected = connection != nullptr;
  const viewer::Stats& stats = host_.SettingsStats();
  ViewerSettings& page = page_;
  // 1.
  if (page.ScreenChanged()) {
    if (auto n = screenNumberOf(page.Screen)) host_.ChooseScreen(*n);
  }
  // 2.
  page.ScreenCount = 0;
  if (connected) {
    const viewer::Screens screens = connection->Screens();
    page.ScreenCount = static_cast<int>(screens.Count());
    page.Screen = std::to_string(screens.List.Shown);
  }
  // 3. and 4.
  page.HQReason = stats.Config.HQReason;
  page.HelvoSession = connected && host_.HelvoTarget();
  // 5.
  if (page.CopyFingerprint.Clicked()) host_.CopyLocal(page.Fingerprint);
  // 6. The relay, home and PIN sections, then the page's own controls.
  UpdateRelay(page, relay_);
  // A password wiped for its log-in leaves the drawn editor now.
  view_.Relays().Take(page);
  UpdateHome(page.Home);
  UpdatePIN(page, pin_);
  page.Update();
  const std::string& peer = host_.Peer();
  // 7. The choice holds for the session even when it cannot be saved.
  if (page.QualityChanged() && connected) {
    if (store_ && !peer.empty()) {
      Writes().Post([this, store = store_, peer, hq = page.HQ()]() -> std::function<void()> {
        auto st = store->SaveHQ(peer, hq);
        if (st) return {};
        kSettingsLog.Printf("{}", st.error());
        return [this] { page_.ErrorText = std::string(kColourModeNotSaved); };
      });
    }
    sendVideoMode();
  }
  // 8.
  if (page.BitrateChanged() && BitrateChangeApplies(connected, stats.Version)) {
    if (store_ && !peer.empty()) {
      const int level = BitrateLevel(page.Bitrate);
      Writes().Post([this, store = store_, peer, level]() -> std::function<void()> {
        base::Status st = base::Ok();
        if (auto db = store->Database()) {
          st = db->SetSettings("bitrate:" + peer, {{"level", level}});
        }
        if (st) return {};
        kSettingsLog.Printf("{}", st.error());
        return [this] { page_.ErrorText = std::string(kBitrateNotSaved); };
      });
    }
    sendVideoMode();
  }
  // 9.
  lock_.Update(page, host_.SettingsConnection(), store_, peer, Writes());
  // 10.
  SaveChoices();
  control::Sender* sender = host_.SettingsSender();
  // 11.
  if (keyframe_.Clicked() && connected && sender != nullptr) {
    auto req = std::make_unique<proto::KeyframeReq>();
    req->Generation = stats.Config.Generation;
    req->ForceKeyframe = true;
    sender->Enqueue(std::move(req));
  }
  // 12.
  if (page.SecureAttention.Clicked() && connected && !host_.ViewOnly() && sender != nullptr) {
    sender->Enqueue(std::make_unique<proto::SecureAttention>());
  }
  // 13.
  if (page.AdminRights.Clicked()) host_.AskAdminRights();
}

void WindowSettings::Show(bool shown) {
  if (shown_ && !shown) WipeRelayPasswords(page_, view_.Relays());
  shown_ = shown;
}

void WindowSettings::Panel(const PanelFrame& frame) {
  rect_ = {};
  if (!shown_) return;
  page_.PointerWarning = host_.WarpSupported() ? kPointerPolicy : kPointerNoWarp;
  const toolkit::Metric& m = frame.Metric;
  const PanelPlace place = SettingsPlace(frame);
  const toolkit::Palette& palette = toolkit::CurrentPalette();
  SettingsPageFrame page;
  page.Metric = m;
  page.Connected = host_.SettingsSession() != nullptr;
  page.MayControl = page.Connected && !host_.ViewOnly();
  page.Keyframe = &keyframe_;
  const auto width = static_cast<float>(place.Width);
  ImGui::SetCursorPos(ImVec2(static_cast<float>(place.X), static_cast<float>(place.Y)));
  const ImVec2 size = toolkit::Panel(
      m, palette.Surface, palette.Line, kSettingsCornerDp,
      ImVec2(width, static_cast<float>(place.MinHeight)),
      [&] { return view_.Layout(page_, page, width, static_cast<float>(place.MaxHeight)); });
  const int height = std::clamp(static_cast<int>(size.y), place.MinHeight, place.MaxHeight);
  rect_ = toolkit::Rect{place.X, place.Y, place.X + place.Width, place.Y + height};
  // A theme or language picked now shows in every window's next frame.
  if (view_.Changed() && redraw_all_) redraw_all_();
}

}  // namespace quarn::remote_client
