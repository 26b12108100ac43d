// Starting programs that outlive us.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarn::base {

// Starts argv[0] (a path) with argv, our environment and the null device as
// its standard streams, as the leader of a session of its own (no
// controlling terminal, so Ctrl+C on ours never reaches it), and returns once
// it has started or failed to: an exec failure comes back as "fork/exec
// <path>: <reason>". The process in between exits at once and is reaped
// here, so the started program is never our child and nothing waits for it.
Status StartDetached(const std::vector<std::string>& argv);

// The path of the running executable.
Result<std::filesystem::path> SelfExecutable();

}  // namespace quarn::base
