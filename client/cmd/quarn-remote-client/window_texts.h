// The texts a window shows of itself and how they are worded: the window
// title, the status line kept in English until it is drawn, the freshness
// of timed messages, the reconnect card's place and lines, the name shown
// at the remote computer and the bitrate levels.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

inline constexpr std::string_view kChooseComputer =
    i18n::Mark("Choose a computer or enter an address.");
inline constexpr std::string_view kComputersTitle = "Quarn Zirare — Computers";
// A timed status line stays this long.
inline constexpr std::chrono::seconds kFreshFor{5};

// The reconnect card's captions and last line, and the two-part text of the
// agent's refusal with code 1.
inline constexpr std::string_view kReconnecting = i18n::Mark("Reconnecting…");
inline constexpr std::string_view kChangingSession = i18n::Mark("Changing session…");
inline constexpr std::string_view kWaitingForComputer =
    i18n::Mark("Waiting for the computer · Cancel to stop");
inline constexpr std::string_view kPlacesInUse = i18n::Mark(
    "Both viewer places on this computer are in use. Disconnect one of them to connect.");
inline constexpr std::string_view kTryingAgain = i18n::Mark("Trying again · Cancel to stop");

// "Quarn Zirare — " + name; with a Helvo ID, "Quarn Zirare — Helvo " + the
// ID + " · " + name. Not translated.
std::string SessionTitle(std::string_view helvo_id, std::string_view name);

// The log name of a window mode: "windowed", "fullscreen", "minimized",
// "maximized"; empty for any other value.
std::string_view ModeName(toolkit::WindowMode mode);

// A status line to show, and when it stops (none: it stays).
struct FreshText {
  std::string Text;
  std::optional<base::SteadyTime> Expiry;
};
// The freshness rule of timed status lines: an empty text gives nothing; a
// zero time is shown without expiry; otherwise shown until time + 5 s
// (inclusive) and nothing after.
std::optional<FreshText> FreshMessage(const std::string& text, base::SteadyTime time,
                                      base::SteadyTime now);

// The level of a bitrate choice: "low" 2, "medium" 1, anything else 0.
int BitrateLevel(std::string_view choice);

// A bitrate picked on the settings page is stored for the computer and
// sent only while connected to an agent of version 17 or later (older
// agents keep no level per viewer).
inline constexpr int kBitrateVersion = 17;
inline bool BitrateChangeApplies(bool connected, int agent_version) {
  return connected && agent_version >= kBitrateVersion;
}

// A status line kept in English and translated when it is drawn, so a
// language change translates the current line again.
struct StatusLine {
  // English catalog keys, each translated and joined with a space; {computer}
  // is replaced by Computer.
  std::vector<std::string> Keys;
  std::string Computer;
  // A failure, shown as its user sentence.
  std::optional<base::Error> Failure;
  // A text from elsewhere (a store's error), shown as it is known.
  std::string Plain;

  static StatusLine Of(std::string_view key, std::string_view computer = {});
  static StatusLine Of(std::vector<std::string> keys, std::string_view computer = {});
  static StatusLine Failed(base::Error err);
  static StatusLine Text(std::string text);
  // The line in the active language; empty when there is none.
  std::string Shown() const;
  bool Empty() const { return Keys.empty() && !Failure && Plain.empty(); }
};

// The name shown at the remote computer: `name` without surrounding white
// space, else the environment's USER.
std::string ControllerName(std::string_view name);

// Where the reconnect card goes, in window pixels: 520 dp wide but at most
// width - 32 px (at least 1 px), centred; its top at the larger of top + 16
// px and (height - 140 dp) / 2; at most height - top - 32 px high (at least
// 1 px).
struct CardPlace {
  int X = 0;
  int Y = 0;
  int Width = 0;
  int MaxHeight = 0;
};
CardPlace ReconnectCardPlace(int width, int height, int top, float px_per_dp);
// The card's three lines in the active language: the caption ("Reconnecting…"
// when empty), the target, "Waiting for the computer · Cancel to stop".
std::array<std::string, 3> ReconnectCardLines(std::string_view caption, std::string_view target);

}  // namespace quarn::remote_client
