// The post-it commands: read the computer's note, append a line or replace
// it on the version read, and leave a script's "postit: " lines on it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/context.h"
#include "internal/proto/script.h"

namespace quarn::remote_client_ai {

inline constexpr std::string_view kNoPostit =
    "This computer has no post-it (Mac Helvo and Android have none).";
inline constexpr std::string_view kPostitTooLong =
    "The post-it holds up to 4,000 characters of text.";
inline constexpr std::string_view kPostitNoAnswer =
    "The computer did not answer the post-it change.";

// The note as a command's result: its record and its text.
Response PostitResponse(std::string_view computer, const proto::PostitState& state);
// "Post-it on PC1 (shown, pinned on its screen), version 7:" and the lines.
std::string PostitText(std::string_view computer, const proto::PostitState& state);
// An edit time as RFC 3339 in the local time zone, whole seconds, "Z" for a
// zero offset.
std::string PostitTime(std::int64_t at_millis);

// The rests of a script's output lines that begin with "postit: ", trimmed,
// one per line; blank ones are left out.
std::string ScriptPostit(std::string_view output);
// Appends a script's post-it lines to the computer's note through the
// broker, connecting the computer when no desktop is open.
Response LeavePostit(const base::Context& ctx, const Profile& p, const std::string& computer,
                     const std::string& gateway, std::string_view text);

}  // namespace quarn::remote_client_ai
