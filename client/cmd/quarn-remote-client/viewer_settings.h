// The settings page's model as a window reads and writes it: the page's
// switches and choices, its buttons, and the exchange with the viewer's
// preferences record. The page's drawing comes with the settings pages; the
// window's actions and the saving of choices work on this model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "internal/base/error.h"
#include "internal/preferences/preferences.h"

namespace quarn::viewerpin {
class Checker;
}
namespace quarn::lanaccess {
class Gate;
}
namespace quarn::relay {
class Links;
}

namespace quarn::remote_client {

class ViewerApplication;

// Values of the page's choices.
inline constexpr std::string_view kQualityFast = "fast";
inline constexpr std::string_view kQualityHQ = "hq";
inline constexpr std::string_view kBitrateHigh = "high";
inline constexpr std::string_view kBitrateMedium = "medium";
inline constexpr std::string_view kBitrateLow = "low";
inline constexpr std::string_view kPointerLocal = "local";
inline constexpr std::string_view kPointerRemote = "remote";
inline constexpr std::string_view kScaleAuto = "auto";
inline constexpr std::string_view kScaleExact = "exact";
inline constexpr std::string_view kScaleFit = "fit";
inline constexpr std::string_view kThemeDark = "dark";
inline constexpr std::string_view kThemeLight = "light";
inline constexpr std::string_view kThemeSystem = "system";
inline constexpr std::string_view kLanguageSystem = "system";

// The stored scale (0 auto, 1 exact, 2 fit) and the page's choice; any
// other choice stores 0.
std::string_view ScaleKey(int scale);
int ScaleValue(std::string_view key);
// The stored theme (0 dark, 1 light, 2 system; above 2 counts as dark) and
// the page's choice; any other choice stores 0.
std::string_view ThemeKey(int theme);
int ThemeValue(std::string_view key);
// The stored language (a catalogue tag; empty or any other text follows
// the system) and the page's choice, "system" or a catalogue tag.
std::string LanguageKey(std::string_view stored);
std::string LanguageValue(std::string_view key);
// The longest controller name, in characters.
inline constexpr std::size_t kMaxControllerNameChars = 80;

// The page's rows (what each shows is the page's drawing).
enum class SettingsRow : int {
  kTabs = 0,
  kName = 1,
  kPicture = 2,
  kStatistics = 3,
  kInputHint = 4,
  kFullscreen = 5,
  kScalingHeading = 6,
  kScaleAndPointer = 7,
  kSeparator = 8,
  kRefresh = 9,
  kSecureAttention = 10,
  kSavedNote = 11,
  kFingerprint = 12,
  kBuild = 13,
  kRelays = 14,
  kViewerPIN = 15,
  kHomeGroup = 16,
  kAppearance = 17,
  kError = 18,
  kLanguage = 19,
};

// The tabs of the page.
inline constexpr int kSettingsTab = 0;
inline constexpr int kSecurityTab = 1;

// The rows of `tab` in order: without the language row while connected,
// without the separator, "Refresh picture" and the Ctrl+Alt+Del row while
// not. An unknown tab shows nothing.
std::vector<SettingsRow> ShownRows(int tab, bool connected);

// One single-line editor of a section: its text and properties, and what
// the drawn editor reported since the section last handled it.
struct FormEditor {
  std::string Text;
  std::size_t MaxChars = 0;  // characters, not bytes; 0: no limit
  bool EnterSubmits = false;
  bool Masked = false;  // every character shown as "•"

  // Events of the drawn editor, taken by the section's update.
  bool Changed = false;
  bool Submitted = false;
  // The section replaced Text: the drawn editor takes it at its next draw.
  bool Reload = false;

  FormEditor() = default;
  FormEditor(const FormEditor&) = default;
  FormEditor& operator=(const FormEditor&) = default;
  // A masked editor's text is wiped when it goes.
  ~FormEditor();

  // Replaces the text (the old one wiped).
  void Set(std::string text);
  // Wipes the text's bytes and empties it.
  void Wipe();
};

// One running task of a relay form, present from its start until the
// window applied its result. The task runs on the application's workers
// and never holds this record: its result, posted to the window's inbox,
// finds the record only while the form still holds it.
struct RelayWork {
  // Shown when the task succeeds (empty for log-in and log-out).
  std::string Success;
};

// The account form of one relay tab.
struct RelayForm {
  FormEditor Text;      // host, port and pin
  FormEditor Email;     // the account's e-mail address
  FormEditor Password;  // cleared when a log-in starts
  FormEditor Short;     // the relay's short name, saved at every change
  std::string ShortError;
  Clickable Login;
  Clickable Logout;
  Clickable Retry;
  bool Loaded = false;  // the editors were filled from the link once
  std::string Err;      // result of the last finished task
  std::shared_ptr<RelayWork> Work;

  // The editors' limits and behaviour.
  void Init();
};

// The home-group section of one page.
struct HomeSettings {
  ViewerApplication* Application = nullptr;  // set by the window
  FormEditor Path;                           // Enter does not submit
  Clickable Load;
  Clickable Leave;
  std::string Message;  // the last join or leave, an English catalogue key
};

// The number of relay tabs and the language menu's entries.
inline constexpr std::size_t kRelayTabs = 5;
inline constexpr std::size_t kLanguageChoices = 12;

// One window's settings page. Owned by the window's task; not thread-safe.
//
// Plain assignments to the fields are the window's (a stored choice loaded
// at attach, the screen shown); the Pick* operations are the user's, through
// the page's controls, and are reported once by the matching *Changed().
class ViewerSettings {
 public:
  // A page with the defaults of an empty store. The process's theme and
  // language stay as they are: a page made for another window must not
  // undo what the first one applied.
  ViewerSettings();
  // A page showing `viewer`, whose theme and language become the
  // process's (as Apply).
  explicit ViewerSettings(const preferences::Viewer& viewer);

  HomeSettings Home;
  bool ListView = false;  // carried: the computers page's table mode

  // Switches and values saved with the preferences.
  bool Pinned = false;                    // "Pin fullscreen controls"
  bool Statistics = false;                // the statistics panel is shown
  bool InputHint = true;                  // "Show input status"
  bool ScreenShortcuts = true;            // "Screen shortcuts (F11, Alt+Shift+F1–F4)"
  bool CommandControl = true;             // carried: Command acts as Control
  bool SyncPanel = false;                 // the sync panel is open
  bool SyncHigh = false;                  // sync transfers have high priority
  int Position = 0;                       // the full-screen bar's offset, -5000..5000
  std::string Name;                       // the controller name shown to the remote person
  std::string Pointer{kPointerLocal};     // "local" follows the remote cursor locally
  std::string Scale{kScaleAuto};          // "auto", "exact" or "fit"
  std::string Theme{kThemeDark};          // "dark", "light" or "system"
  std::string Language{kLanguageSystem};  // "system" or a catalogue tag

  // Per session, not saved with the preferences.
  std::string Screen;                   // the remote screen, a decimal number from 1
  int ScreenCount = 0;                  // screens of the connection; 0 without one
  std::string Quality{kQualityFast};    // colour mode "fast" or "hq"
  std::string Bitrate{kBitrateMedium};  // "high", "medium" or "low"
  std::string HQReason;                 // why the agent keeps or refused high quality
  bool HelvoSession = false;            // connected to a computer reached by Helvo ID
  std::string Fingerprint;              // the viewer's identity fingerprint, shown
  std::string PointerWarning;
  // The page's error line (a failed save): an English catalogue key,
  // translated when drawn, so a language switch translates it again.
  std::string ErrorText;
  // The lock-on-disconnect choice is offered now, and its value.
  bool LockOffered = false;
  bool LockOnEnd = false;
  // The stored choice is being read: the check box waits for it.
  bool LockLoading = false;

  // The language menu.
  bool LanguageOpen = false;
  Clickable LanguageToggle;
  std::array<Clickable, kLanguageChoices> LanguageChoices;

  // The shown tab and its buttons; the row list's scroll position.
  int Tab = kSettingsTab;
  std::array<Clickable, 2> Tabs;
  bool Connected = false;  // written by the page's drawing each frame
  struct ListPosition {
    int First = 0;  // first shown row
    float Offset = 0;
    bool operator==(const ListPosition&) const = default;
  };
  ListPosition List;
  // A scroll asked for by the page's logic, applied at the next draw.
  std::optional<ListPosition> ScrollTo;

  // The relay accounts; set by the window.
  relay::Links* Links = nullptr;
  int RelayTab = 0;
  std::array<Clickable, kRelayTabs> RelayTabs;
  std::array<RelayForm, kRelayTabs> Relays;
  lanaccess::Gate* Lan = nullptr;
  Clickable OfflineSave;

  // The viewer PIN section: the process's one checker (none: no section),
  // the switch mirroring the PIN file, "Change PIN", the running task
  // (present exactly while one runs, until its text is taken: the task's
  // report, posted to the window's inbox, is applied only while this very
  // record is here) and the last result, an English catalogue key.
  std::shared_ptr<viewerpin::Checker> Pin;
  bool PinOn = false;
  Clickable PinOnToggle;
  Clickable PinChange;
  struct PINTask {};
  std::shared_ptr<PINTask> PinWork;
  std::string PinMessage;

  // The rows shown now, and the place of the viewer PIN row among the
  // Security tab's rows (-1 when absent).
  std::vector<SettingsRow> Rows() const { return ShownRows(Tab, Connected); }
  int SecurityPINIndex() const;

  // The page's buttons the window polls.
  Clickable CopyFingerprint;
  Clickable SecureAttention;
  Clickable AdminRights;

  // Loads `viewer` into the page and remembers it; the saved theme becomes
  // the process-wide theme choice and the saved language the process's
  // catalogue.
  void Apply(const preferences::Viewer& viewer);
  // The page's choices: the applied record overwritten with the page's
  // current values.
  preferences::Viewer Values() const;
  // Loads `stored` but keeps the page's choices that differ from `base`, the
  // record they were made against: a record saved meanwhile by another
  // window neither undoes a choice not saved yet nor is undone by its save.
  void Rebase(const preferences::Viewer& stored, const preferences::Viewer& base);
  // The colour mode is high quality.
  bool HQ() const { return Quality == kQualityHQ; }
  void SetHQ(bool hq) { Quality = std::string(hq ? kQualityHQ : kQualityFast); }
  // The bitrate's level: "low" 2, "medium" 1, any other 0 (high).
  int BitrateLevel() const;
  // Sets the language choice ("system" for any text that is not a
  // catalogue tag) and makes its catalogue the process's.
  void SetLanguage(std::string_view tag);
  // One frame of the page's own controls, after the relay, home and PIN
  // sections: a theme picked becomes the process-wide theme choice at
  // once; the language menu opens, closes and switches the language; a
  // click on the other tab shows it from the top of its rows. True when
  // the theme or the language changed.
  bool Update();

  // The user's picks through the page's controls.
  void PickScreen(std::string screen);
  void PickQuality(std::string quality);
  void PickBitrate(std::string bitrate);
  void PickTheme(std::string theme);
  void PickLockOnEnd(bool lock);
  // Whether the user picked a different value since the last call.
  bool ScreenChanged() { return take(screen_changed_); }
  bool QualityChanged() { return take(quality_changed_); }
  bool BitrateChanged() { return take(bitrate_changed_); }
  bool LockOnEndChanged() { return take(lock_changed_); }

 private:
  // The record's choices onto the page, without touching the process's
  // theme or language.
  void load(const preferences::Viewer& viewer);
  static bool take(bool& flag) {
    const bool was = flag;
    flag = false;
    return was;
  }

  preferences::Viewer applied_;
  bool screen_changed_ = false;
  bool quality_changed_ = false;
  bool bitrate_changed_ = false;
  bool theme_changed_ = false;
  bool lock_changed_ = false;
};

}  // namespace quarn::remote_client
