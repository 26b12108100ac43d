// FFmpeg's ffprobe run on a file, for tests that read back what one of our
// writers made with an outside reader.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testkit {

// Whether ffprobe is on the PATH (scripts/setup installs ffmpeg).
bool HaveFFprobe();

// ffprobe's output lines, standard error included, for
// `ffprobe -v error ARGS 'PATH'`.
std::vector<std::string> FFprobeLines(std::string_view args, const std::string& path);

// The key=value lines of `ffprobe -v error ARGS -of default=noprint_wrappers=1
// 'PATH'`; whatever else it said is joined under "error".
std::map<std::string, std::string> FFprobeValues(std::string_view args, const std::string& path);

}  // namespace quarn::testkit
