// The settings page's model as a window reads and writes it: the page's
// switches and choices, its buttons, and the exchange with the viewer's
// preferences record. The page's drawing comes with the settings pages; the
// window's actions and the saving of choices work on this model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/clickable.h"
#include "internal/preferences/preferences.h"

namespace quarn::remote_client {

// Values of the page's choices.
inline constexpr std::string_view kQualityFast = "fast";
inline constexpr std::string_view kQualityHQ = "hq";
inline constexpr std::string_view kBitrateHigh = "high";
inline constexpr std::string_view kBitrateMedium = "medium";
inline constexpr std::string_view kBitrateLow = "low";
inline constexpr std::string_view kPointerLocal = "local";
inline constexpr std::string_view kPointerRemote = "remote";

// One window's settings page. Owned by the window's task; not thread-safe.
//
// Plain assignments to the fields are the window's (a stored choice loaded
// at attach, the screen shown); the Pick* operations are the user's, through
// the page's controls, and are reported once by the matching *Changed().
class ViewerSettings {
 public:
  // A page showing `viewer`.
  explicit ViewerSettings(const preferences::Viewer& viewer = {});

  // Switches and values saved with the preferences.
  bool Pinned = false;                 // "Pin fullscreen controls"
  bool Statistics = false;             // the statistics panel is shown
  bool InputHint = true;               // "Show input status"
  bool ScreenShortcuts = true;         // "Screen shortcuts (F11, Alt+Shift+F1–F4)"
  bool SyncPanel = false;              // the sync panel is open
  bool SyncHigh = false;               // sync transfers have high priority
  int Position = 0;                    // the full-screen bar's offset, -5000..5000
  std::string Name;                    // the controller name shown to the remote person
  std::string Pointer{kPointerLocal};  // "local" follows the remote cursor locally
  int Scale = 0;                       // 0 auto, 1 exact, 2 fit
  int Theme = 0;                       // 0 dark, 1 light, 2 system
  std::string Language;                // a catalogue tag; empty follows the system

  // Per session, not saved with the preferences.
  std::string Screen;                   // the remote screen, a decimal number from 1
  int ScreenCount = 0;                  // screens of the connection; 0 without one
  std::string Quality{kQualityFast};    // colour mode "fast" or "hq"
  std::string Bitrate{kBitrateMedium};  // "high", "medium" or "low"
  std::string HQReason;                 // why the agent keeps or refused high quality
  bool HelvoSession = false;            // connected to a computer reached by Helvo ID
  std::string Fingerprint;              // the viewer's identity fingerprint, shown
  std::string PointerWarning;
  // The page's error line (a failed save).
  std::string ErrorText;

  // The page's buttons the window polls.
  Clickable CopyFingerprint;
  Clickable SecureAttention;
  Clickable AdminRights;

  // Loads `viewer` into the page and remembers it; the saved theme becomes
  // the process-wide theme choice.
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
  // One frame of the page's own controls: a theme picked this frame becomes
  // the process-wide theme choice.
  void Update();

  // The user's picks through the page's controls.
  void PickScreen(std::string screen);
  void PickQuality(std::string quality);
  void PickBitrate(std::string bitrate);
  void PickTheme(int theme);
  // Whether the user picked a different value since the last call.
  bool ScreenChanged() { return take(screen_changed_); }
  bool QualityChanged() { return take(quality_changed_); }
  bool BitrateChanged() { return take(bitrate_changed_); }

 private:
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
};

}  // namespace quarn::remote_client
