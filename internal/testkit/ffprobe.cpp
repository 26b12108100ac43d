/*
 * Runs ffprobe through the shell and returns what it printed, as plain lines or as a map of keys
 * to values. The map form adds an output format to the arguments and parses the lines of the plain
 * form.
 */
#include "internal/testkit/ffprobe.h"

#include <cstdio>
#include <cstdlib>

namespace quarn::testkit {
namespace {

// The path as one shell word.
std::string shellQuoted(const std::string& path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      // A single quote can't stand inside single quotes, so the word is closed, an escaped quote
      // added and the word reopened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool HaveFFprobe() { return std::system("command -v ffprobe >/dev/null 2>&1") == 0; }

std::vector<std::string> FFprobeLines(std::string_view args, const std::string& path) {
  const std::string command =
      "ffprobe -v error " + std::string(args) + " " + shellQuoted(path) + " 2>&1";
  std::vector<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  // fgets takes at most 511 bytes at a time, so a longer line comes back as several entries.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    out.push_back(std::move(text));
  }
  ::pclose(pipe);
  return out;
}

std::map<std::string, std::string> FFprobeValues(std::string_view args, const std::string& path) {
  std::map<std::string, std::string> out;
  for (const auto& line :
       FFprobeLines(std::string(args) + " -of default=noprint_wrappers=1", path)) {
    // Only the first '=' splits the line: a=b=c is stored as key a with value b=c.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      out["error"] += line;
    } else {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace quarn::testkit
