// The AI client's words for an agent update: one progress line per step and
// one sentence per failure, naming the computer and, where the refusal is
// about rights, the AI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agentupdate/updater.h"
#include "internal/base/error.h"

namespace quarn::agentupdate {

// The progress text of one event; a failed step (or a step outside the
// flow) gives the failure text of its error.
std::string Line(const Event& event, std::string_view computer, std::string_view ai_name);

// The failure text of an update error; no error at all is "The update
// failed.".
std::string Failure(const std::optional<base::Error>& err, std::string_view computer,
                    std::string_view ai_name);

}  // namespace quarn::agentupdate
