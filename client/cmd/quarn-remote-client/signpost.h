// The line that points AI agents from the human viewer to their own program.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/flags.h"

namespace quarn::remote_client {

inline constexpr std::string_view kSignpost =
    "This is the human viewer. AIs use quarn-remote-client-ai (run `quarn-remote-client-ai "
    "guide`).";

// Makes the usage of `flags` begin with the signpost line, and writes the
// line once to the set's output when that is a terminal, unless `args` ask
// for help (the usage then shows it).
void Signpost(base::FlagSet& flags, const std::string& program, std::span<const std::string> args,
              bool output_is_terminal);

}  // namespace quarn::remote_client
