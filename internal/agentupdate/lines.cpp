/*
 * Turns an update's events and errors into the sentences a person reads. Line picks the text by
 * step and hands any step it has no words for to Failure, which looks for known kinds of error
 * first and falls back on the error's own message. A refusal goes on from there to refusalLine,
 * which chooses by its code. Nothing is kept between calls, so the text depends on the arguments
 * alone.
 */
#include "internal/agentupdate/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "internal/transport/dial.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::agentupdate {

namespace {

// Only not_newer, signature and unlisted codes show the refusal's own text; the other sentences
// are fixed and drop it. A code without a branch here still gets a usable sentence from the last
// return.
std::string refusalLine(const updatewire::Refusal& refusal, std::string_view computer,
                        std::string_view ai_name) {
  const std::string& code = refusal.Code;
  if (code == "dnd") return fmt::format("Do not disturb is on at {}, so no update.", computer);
  if (code == "busy") return fmt::format("An update of {} is already running.", computer);
  if (code == "hash") {
    return fmt::format("{} refused the package: it failed its signed size or SHA-256 check.",
                       computer);
  }
  if (code == "no_right") return fmt::format("{} has no update right on {}.", ai_name, computer);
  if (code == "not_newer") return fmt::format("{} refused: {}", computer, refusal.Text);
  if (code == "signature") {
    return fmt::format("{} refused the release signature: {}", computer, refusal.Text);
  }
  if (code == "no_control") {
    return fmt::format("{} has no control rights on {}.", ai_name, computer);
  }
  if (code == "not_installed") {
    return fmt::format("{} is not an installed Windows agent, so it can't be updated from here.",
                       computer);
  }
  return fmt::format("{} refused the update: {}", computer, refusal.Text);
}

// Done × 100 / Total rounded down, without overflow for any counts.
std::int64_t percent(std::int64_t done, std::int64_t total) {
  // The total must be above zero, which Line checks before it calls: clamp needs ordered bounds,
  // and both divisions need a divisor.
  done = std::clamp<std::int64_t>(done, 0, total);
  if (total <= std::numeric_limits<std::int64_t>::max() / 100) return done * 100 / total;
  // Here done * 100 could overflow, so the total is divided instead. With the largest total,
  // 9223372036854775807, one percent is 92233720368547758, and half the total divided by that
  // gives 50.
  return done / (total / 100);
}

}  // namespace

std::string Line(const Event& event, std::string_view computer, std::string_view ai_name) {
  switch (event.Step) {
    case Step::kChecking:
      return fmt::format("Checking {} and the current release", computer);
    case Step::kDownloading:
      return fmt::format("Downloading Quarn Zirare {}", event.Target);
    case Step::kVerified:
      return fmt::format("Signature checked: Quarn Zirare {}", event.Target);
    case Step::kSending:
      // Without a known size there is no percentage to show, and percent would divide by zero.
      if (event.Total <= 0)
        return fmt::format("Sending Quarn Zirare {} to {}", event.Target, computer);
      return fmt::format("Sending Quarn Zirare {} to {} \u00b7 {}%", event.Target, computer,
                         percent(event.Done, event.Total));
    case Step::kInstalling:
      return fmt::format("Installing Quarn Zirare {} on {}", event.Target, computer);
    case Step::kWaiting:
      return fmt::format("Waiting for {} to come back on {}", computer, event.Target);
    case Step::kBack:
      return fmt::format("{} is back online on Quarn Zirare {}", computer, event.Version);
    default:
      return Failure(event.Err, computer, ai_name);
  }
}

std::string Failure(const std::optional<base::Error>& err, std::string_view computer,
                    std::string_view ai_name) {
  if (!err) return "The update failed.";
  if (const auto* not_newer = err->As<NotNewer>()) {
    return fmt::format("{} already runs Quarn Zirare {}; {} is not newer, so no update.", computer,
                       not_newer->Version, not_newer->Target);
  }
  if (base::Is(*err, transport::ErrUpdateTooOld)) {
    return fmt::format(
        "{} runs an agent too old to be updated from here. Update it by hand once; later updates "
        "can come from here.",
        computer);
  }
  if (base::Is(*err, ErrNotBackInTime)) {
    return fmt::format("{} did not come back on the new version in time. Check it, or try again.",
                       computer);
  }
  // The refusal is found inside a wrapped error too, and the wrapping text is then left out of the
  // sentence.
  if (const auto* refusal = err->As<updatewire::Refusal>()) {
    return refusalLine(*refusal, computer, ai_name);
  }
  return err->Message();
}

}  // namespace quarn::agentupdate
