// The AI client's command line: one scan of the arguments into the
// invocation and the request that the profile's broker carries out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/presentation/options.h"
#include "internal/proto/ai.h"
#include "internal/proto/ai_workflow.h"

namespace quarn::remote_client_ai {

inline constexpr std::string_view kProgramName = "quarn-remote-client-ai";

inline const base::Error ErrProfileName{
    "use a profile name with 1\u201332 lowercase letters, digits, underscores or hyphens"};

// A profile name: 1 to 32 lower-case letters, digits, "_" or "-", starting
// with a letter or digit, and not a Windows device name (con, com3, ...).
bool ValidProfileName(std::string_view name);

// What share asks for: the local screen (1 is the primary) and the bitrate
// level (0 high, 1 medium, 2 low).
struct ShareRequest {
  std::uint8_t Screen = 0;
  std::uint8_t Level = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("Screen", &ShareRequest::Screen),
                      base::json::Field("Level", &ShareRequest::Level));
};

// The command as the broker receives it. Its JSON keeps every key at this
// level (an empty list or map is null); only the nested records leave out
// what their own rules say.
struct Request {
  std::string Operation;
  std::string Target;
  std::string Via;
  std::string LAN;
  std::string Text;
  // The file name on the remote side of get and put.
  std::string Zirare;
  std::string Local;
  std::uint64_t Base = 0;
  std::vector<std::string> Locals;
  std::optional<std::map<std::string, std::string>> ScriptParams;
  proto::AIRequest Action;
  proto::AIWorkflow Workflow;
  presentation::Options Presentation;
  ShareRequest Share;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Operation", &Request::Operation),
      base::json::Field("Target", &Request::Target), base::json::Field("Via", &Request::Via),
      base::json::Field("LAN", &Request::LAN), base::json::Field("Text", &Request::Text),
      base::json::Field("Zirare", &Request::Zirare), base::json::Field("Local", &Request::Local),
      base::json::Field("Base", &Request::Base), base::json::Field("Locals", &Request::Locals),
      base::json::Field("ScriptParams", &Request::ScriptParams),
      base::json::Field("Action", &Request::Action),
      base::json::Field("Workflow", &Request::Workflow),
      base::json::Field("Presentation", &Request::Presentation),
      base::json::Field("Share", &Request::Share));
};

struct Invocation {
  std::string Profile = "default";
  bool ProfileGiven = false;
  bool JSON = false;
  // skill install: --target (claude, codex, all or empty), --dir and --print.
  std::string SkillTarget;
  std::string SkillDir;
  bool SkillPrint = false;
  // --param NAME=VALUE; absent until the first --param.
  std::optional<std::map<std::string, std::string>> Params;
  remote_client_ai::Request Request;
  // The positional arguments after the command word and its sub-word.
  std::vector<std::string> Args;
};

// Reads the arguments (without the program name) into `out`. On failure
// `out` holds what was read before the fault, so that its JSON flag and
// operation still shape the report. Opens nothing; only the current
// directory is read, to make paths absolute.
base::Status Parse(std::span<const std::string> args, Invocation& out);

// The key codes of a key or chord such as "Ctrl+Shift+S", in the order
// written.
base::Result<std::vector<std::uint16_t>> KeyChord(std::string_view text);

// The fixed text that --help prints.
std::string_view Usage();

}  // namespace quarn::remote_client_ai
