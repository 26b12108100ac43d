// The shared note of a computer, the post-it, as people read and write it:
// its line ends and the line that says who changed it last.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/proto/script.h"

namespace quarn::postit {

// Every CR LF, then every remaining CR, becomes LF.
std::string Clean(std::string_view text);

// "last edited 3 Feb 09:05" in the local time zone; empty without an edit
// record.
std::string EditedLine(const std::optional<proto::PostitEdited>& edited);

}  // namespace quarn::postit
