/*
 * Turns typed text into a Helvo ID, words the result of a lookup for the user, and keeps one
 * lookup at a time current for a window. An attempt number travels out with each lookup and back
 * in its result, so a late answer can be told from the current one. The stored cancel function
 * marks a lookup as running, and both must agree before a result is taken.
 */
#include "client/cmd/quarn-remote-client/helvo.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "client/internal/i18n/i18n.h"
#include "internal/base/text.h"

namespace quarn::remote_client {

namespace {

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The old context is cancelled before the new one replaces its cancel function, which would
// otherwise be lost while that lookup ran on.
std::pair<base::Context, std::uint64_t> HelvoLookups::Begin(const base::Context& window) {
  ++attempt_;
  if (stop_) (*stop_)();
  auto [ctx, cancel] = base::WithCancel(window);
  stop_ = std::move(cancel);
  return {ctx, attempt_};
}

void HelvoLookups::Cancel() {
  ++attempt_;
  if (stop_) (*stop_)();
  stop_.reset();
}

bool HelvoLookups::Accept(const HelvoFound& found) {
  // The number alone is not enough: a fresh object and a default HelvoFound both hold attempt 0,
  // so a running lookup is required too.
  if (!stop_ || found.Attempt != attempt_) return false;
  (*stop_)();
  stop_.reset();
  return true;
}

std::optional<std::string> HelvoID(std::string_view text) {
  std::string id = base::text::ToLower(base::text::TrimSpace(text));
  // Spaces go before the dash is looked for, so "0F0 - 9aB" becomes "0f0-9ab", loses its dash and
  // comes back as "0f0-9ab".
  std::erase(id, ' ');
  // ^[0-9a-f]{3}-?[0-9a-f]{3}$
  if (id.size() == 7 && id[3] == '-') id.erase(3, 1);
  if (id.size() != 6 || !std::ranges::all_of(id, lowerHex)) return std::nullopt;
  return id.substr(0, 3) + "-" + id.substr(3);
}

std::string HelvoLabel(std::string_view id, const relay::AgentInfo& agent) {
  std::string label = "Helvo " + std::string(id) + ": " + agent.Name;
  if (!agent.System.LoggedInUser.empty()) label += " · " + agent.System.LoggedInUser;
  return label;
}

std::string HelvoMessage(std::string_view id, const base::Error& err) {
  // As() also finds a refusal inside a wrapped error; other errors and other codes fall through to
  // the general sentence.
  if (const auto* refusal = err.As<relay::Error>()) {
    if (refusal->Code == "not_found") {
      return i18n::F(
          "No Helvo computer {id} is online, or you are not a Helvo supporter at your relays.",
          "id", id);
    }
    if (refusal->Code == "throttled") {
      if (refusal->RetryAfter > refusal->RetryAfter.zero()) {
        // Seconds rounded half up.
        const auto n = static_cast<std::int64_t>(
            std::floor(std::chrono::duration<double>(refusal->RetryAfter).count() + 0.5));
        return i18n::N(n, "Too many lookups; try again in {n} second.",
                       "Too many lookups; try again in {n} seconds.");
      }
      return i18n::T("Too many lookups; try again shortly.");
    }
  }
  return i18n::F("Helvo lookup failed: {error}", "error", err.Message());
}

}  // namespace quarn::remote_client
