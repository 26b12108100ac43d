// Scripts in the ".qvtscript" language: a header that says what a script
// does, where and how it runs and which typed parameters it takes, then a
// body in the remote computer's shell (PowerShell on Windows, zsh on macOS
// and Linux). The header is a PowerShell block comment, so a Windows script
// is a plain PowerShell file as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::qvtscript {

inline constexpr std::string_view kExtension = ".qvtscript";
// The largest script file: 252 KiB.
inline constexpr std::size_t kMaxScriptSize = 258048;
// The largest string value of a parameter.
inline constexpr std::size_t kMaxStringValue = 4096;

// One declared parameter.
struct Param {
  std::string Name;
  // "int", "string" or "bool".
  std::string Type;
  // The default as written in the file (a string keeps its double quotes);
  // empty when there is none.
  std::string Default;
  bool Required = false;
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  bool Ranged = false;
  std::string Description;

  // `value` as a literal of the shell of `system` ("windows", "mac" or
  // "linux"). A value that begins with a double quote is first read as one
  // double-quoted literal with backslash escapes.
  base::Result<std::string> LiteralFor(std::string_view system, std::string_view value) const;
};

// A parsed script; only Parse makes one, and only whole.
class Script {
 public:
  // The file name without ".qvtscript".
  std::string Name;
  std::string Does;
  // "windows", "mac", "linux" or "any".
  std::string System = "windows";
  // "user" or "admin".
  std::string Context;
  // "nothing" or "computer".
  std::string Changes;
  std::chrono::nanoseconds Max = std::chrono::minutes(10);
  std::vector<Param> Params;
  // The file's bytes as read.
  std::string Source;

  // The summary of script list and script show: what it does, where and how
  // it runs, and one line per parameter.
  std::string Header() const;
  // Fails unless the script has a body for `system`; `computer` names the
  // computer in the message.
  base::Status For(std::string_view system, std::string_view computer) const;
  // The text to run on `system`: one assignment per parameter (the given
  // value, else the default) in the shell's syntax, then the body.
  base::Result<std::string> Body(std::string_view system,
                                 const std::map<std::string, std::string>& values) const;

 private:
  // The body per system word ("windows", "mac", "linux").
  std::map<std::string, std::string, std::less<>> bodies_;

  friend base::Result<Script> Parse(std::string_view name, std::string_view bytes);
};

// Parses the file `name`.qvtscript holding `bytes`. Errors read
// "<name>.qvtscript: <what is wrong>".
base::Result<Script> Parse(std::string_view name, std::string_view bytes);

// True when `name` may be a script's name: 1 to 64 lower-case letters,
// digits, "-" and "_", starting with a letter or digit.
bool ValidScriptName(std::string_view name);

}  // namespace quarn::qvtscript
