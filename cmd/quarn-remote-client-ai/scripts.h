// Finding and listing the scripts a profile can run: a file path, the work
// folder's scripts folder, then the scripts built into the program.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "cmd/quarn-remote-client-ai/profile.h"
#include "internal/base/error.h"
#include "internal/qvtscript/script.h"

namespace quarn::remote_client_ai {

// What ReadLimited reads at most; Parse then takes at most 252 KiB.
inline constexpr std::size_t kMaxScriptRead = 262144;

// Reads a script file of at most kMaxScriptRead bytes.
base::Result<std::string> ReadLimited(const fs::path& path);

// The script an argument names: an existing file, else NAME.qvtscript in
// the work folder's scripts folder, else a built-in script. A file that
// cannot be read or parsed ends the search with its error.
base::Result<qvtscript::Script> FindScript(const Profile& p, std::string_view argument);

// Writes the summary of every script of the scripts folder (marked
// "(yours)", or its error) and of every built-in script no file of the
// folder replaces.
base::Status ListScripts(const Profile& p, std::ostream& out);

}  // namespace quarn::remote_client_ai
