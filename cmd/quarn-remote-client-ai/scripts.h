// Finding and listing the scripts a profile can run: a file path, the work
// folder's scripts folder, then the scripts built into the program.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include <map>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "cmd/quarn-remote-client-ai/shell_run.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proto/script.h"
#include "internal/qvtscript/script.h"
#include "internal/relay/wire.h"

namespace quarn::remote_client_ai {

// What ReadLimited reads at most; Parse then takes at most 252 KiB.
inline constexpr std::size_t kMaxScriptRead = 262144;

// Reads a script file of at most kMaxScriptRead bytes.
base::Result<std::string> ReadLimited(const fs::path& path);

// Which arguments FindScript reads as file paths.
enum class ScriptPaths {
  // Any path to an existing file (the client, in its own directory).
  kAny,
  // Absolute paths only: the broker's working directory is whichever
  // client's started it, so a relative argument is a name there.
  kAbsolute,
};

// The script an argument names: an existing file, else NAME.qvtscript in
// the work folder's scripts folder, else a built-in script. A file that
// cannot be read or parsed ends the search with its error.
base::Result<qvtscript::Script> FindScript(const Profile& p, std::string_view argument,
                                           ScriptPaths paths = ScriptPaths::kAny);

// Writes the summary of every script of the scripts folder (marked
// "(yours)", or its error) and of every built-in script no file of the
// folder replaces.
base::Status ListScripts(const Profile& p, std::ostream& out);

// The system a script runs as on this computer: "windows", "mac" or
// "linux", from the operating system its relay listing reports.
base::Result<std::string> ScriptSystem(const relay::AgentInfo& computer);

// The message that runs `script` on `computer` with these parameter values,
// or why it cannot run there.
base::Result<proto::ScriptExec> ScriptMessage(const qvtscript::Script& script,
                                              const std::map<std::string, std::string>& values,
                                              const relay::AgentInfo& computer);

// script run, in the broker: the script the request's Local names, run on
// the request's computer.
Response RunScript(const base::Context& ctx, const Profile& p, const Request& req,
                   const ShellSettings& settings = {});

}  // namespace quarn::remote_client_ai
