// Asking an installed program for its version: "<program> --version" must
// print the version as its first word.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::remote_updater {

// How long one program may take to answer.
inline constexpr std::chrono::seconds kVersionProbeLimit{12};

// Runs the program with "--version" within kVersionProbeLimit of `ctx`
// (`limit` in tests), its output captured, and reads the version word.
// Fails with "<name> could not start: <its standard error>" when it ran,
// failed and said why, else "<name> could not start: <cause>".
base::Result<std::string> ExecutableVersion(const base::Context& ctx,
                                            const std::filesystem::path& program,
                                            std::chrono::nanoseconds limit = kVersionProbeLimit);

// The first word of the output, "+dev" removed from a word of four or more
// characters; it must be a version. "The program did not report a
// version." when there is no word.
base::Result<std::string> VersionField(std::string_view output);

// "<path> must be a regular file." for anything but a regular file (links
// are not followed).
base::Status RegularFile(const std::filesystem::path& path);

}  // namespace quarn::remote_updater
