// Helvo lookups: a six-character Helvo ID typed into the address field is
// looked up at the viewer's relays; a window takes only the result of its
// latest lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client {

// The result of one lookup.
struct HelvoFound {
  std::string QuarnID;  // the ID looked up, as HelvoID returns it
  relay::AgentInfo Agent;
  std::string Via;  // the relay that found it
  std::optional<base::Error> Err;
  std::uint64_t Attempt = 0;  // HelvoLookups::Attempt() when the lookup began
};

// The lookups of one window. Belongs to the window's task: not thread-safe.
class HelvoLookups {
 public:
  // Starts a lookup: the attempt grows by one, a running lookup is cancelled,
  // and the new one runs in a cancellable child of `window`.
  std::pair<base::Context, std::uint64_t> Begin(const base::Context& window);
  // Abandons any lookup, so a late result of an older one is ignored. Every
  // action that opens a target, sets the address field or connects calls it.
  void Cancel();
  // Whether `found` is the answer of the running lookup; if so the lookup
  // ends. Results of superseded or abandoned lookups are refused.
  bool Accept(const HelvoFound& found);

  std::uint64_t Attempt() const { return attempt_; }
  bool Running() const { return stop_.has_value(); }

 private:
  std::uint64_t attempt_ = 0;
  std::optional<base::CancelFunc> stop_;
};

// The Helvo ID in "abc-123" form when `text` is one (white space around and
// spaces inside removed, case ignored, one "-" after the third character
// allowed), else none.
std::optional<std::string> HelvoID(std::string_view text);

// "Helvo <id>: <name>", with " · " and the logged-in user when the agent
// reports one. Not translated.
std::string HelvoLabel(std::string_view id, const relay::AgentInfo& agent);

// The sentence for a failed lookup, by the relay's refusal code.
std::string HelvoMessage(std::string_view id, const base::Error& err);

}  // namespace quarn::remote_client
