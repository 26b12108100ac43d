/*
 * Turns session state into the texts a window shows of itself and the place of its reconnect card.
 * A StatusLine is built by Of, Failed or Text, holds its material untranslated, and goes through
 * the catalog when Shown is called. Apart from ControllerName, which reads the environment, the
 * functions work from their arguments and objects alone and share no state.
 */
#include "client/cmd/quarn-remote-client/window_texts.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "client/cmd/quarn-remote-client/errors.h"
#include "internal/base/text.h"

namespace quarn::remote_client {

namespace {

constexpr float kCardWidthDp = 520;
constexpr float kCardHalfHeightDp = 140;
constexpr int kCardMarginPx = 16;

}  // namespace

std::string SessionTitle(std::string_view helvo_id, std::string_view name) {
  std::string title = "Quarn Zirare — ";
  if (!helvo_id.empty()) {
    title += "Helvo ";
    title += helvo_id;
    title += " · ";
  }
  title += name;
  return title;
}

std::string_view ModeName(toolkit::WindowMode mode) {
  switch (mode) {
    case toolkit::WindowMode::kWindowed:
      return "windowed";
    case toolkit::WindowMode::kFullscreen:
      return "fullscreen";
    case toolkit::WindowMode::kMinimized:
      return "minimized";
    case toolkit::WindowMode::kMaximized:
      return "maximized";
  }
  // The switch has no default label, so a compiler can warn when an enumerator is added; a value
  // outside the list ends here.
  return "";
}

std::optional<FreshText> FreshMessage(const std::string& text, base::SteadyTime time,
                                      base::SteadyTime now) {
  if (text.empty()) return std::nullopt;
  // Tested before the sum below: a zero time plus five seconds would long be past, and the text
  // would vanish at once.
  if (time == base::SteadyTime{}) return FreshText{text, std::nullopt};
  const base::SteadyTime expiry = time + kFreshFor;
  // With a time of 10 s, the text still shows at exactly 15 s and is gone just after.
  if (now > expiry) return std::nullopt;
  return FreshText{text, expiry};
}

int BitrateLevel(std::string_view choice) {
  if (choice == "low") return 2;
  if (choice == "medium") return 1;
  return 0;
}

StatusLine StatusLine::Of(std::string_view key, std::string_view computer) {
  // An empty key still makes a list of one entry, so Empty() is then false.
  return Of(std::vector<std::string>{std::string(key)}, computer);
}

StatusLine StatusLine::Of(std::vector<std::string> keys, std::string_view computer) {
  StatusLine s;
  s.Keys = std::move(keys);
  s.Computer = std::string(computer);
  return s;
}

StatusLine StatusLine::Failed(base::Error err) {
  StatusLine s;
  s.Failure = std::move(err);
  return s;
}

StatusLine StatusLine::Text(std::string text) {
  StatusLine s;
  s.Plain = std::move(text);
  return s;
}

std::string StatusLine::Shown() const {
  // A failure wins over Plain, and Plain over the keys.
  if (Failure) return ConnectionMessage(*Failure);
  if (!Plain.empty()) return i18n::Known(Plain);
  std::string out;
  for (const std::string& key : Keys) {
    // Tests the text built so far, not the key's position, so a key that comes out empty leaves no
    // leading space.
    if (!out.empty()) out += ' ';
    out += i18n::KnownF(key, "computer", Computer);
  }
  return out;
}

std::string ControllerName(std::string_view name) {
  const std::string trimmed(base::text::TrimSpace(name));
  if (!trimmed.empty()) return trimmed;
  const char* user = std::getenv("USER");
  // Building a string from a null pointer is undefined, so an unset USER becomes an empty name.
  return user != nullptr ? user : "";
}

CardPlace ReconnectCardPlace(int width, int height, int top, float px_per_dp) {
  const toolkit::Metric m{px_per_dp, px_per_dp};
  CardPlace p;
  // At 1 px per dp a 400 px window gives min(520, 368) = 368 and X = 16; a 20 px window would give
  // -12, which the outer max lifts to 1.
  p.Width = std::max(std::min(m.Dp(kCardWidthDp), width - 2 * kCardMarginPx), 1);
  p.X = (width - p.Width) / 2;
  // With top 72 at 1 px per dp, height 600 gives max(88, 230) = 230, while height 300 gives
  // max(88, 80) = 88, clear of the band.
  p.Y = std::max(top + kCardMarginPx, (height - m.Dp(kCardHalfHeightDp)) / 2);
  p.MaxHeight = std::max(height - top - 2 * kCardMarginPx, 1);
  return p;
}

std::array<std::string, 3> ReconnectCardLines(std::string_view caption, std::string_view target) {
  return {i18n::Known(caption.empty() ? kReconnecting : caption), std::string(target),
          i18n::Known(kWaitingForComputer)};
}

}  // namespace quarn::remote_client
