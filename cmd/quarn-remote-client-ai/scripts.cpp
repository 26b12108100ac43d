/*
 * Turns a script argument into a parsed script, and that script into the message a computer's
 * agent executes. FindScript serves both the client and the broker; its ScriptPaths argument
 * decides whether a relative argument may be a file. RunScript finds the script first, then hands
 * RunOnShell a callback that builds the message through ScriptMessage once the target computer is
 * known. ListScripts resolves the work folder's files through FindScript too, then adds built-in
 * scripts. Failures come back as results, which RunScript turns into an error response.
 */
#include "cmd/quarn-remote-client-ai/scripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cmd/quarn-remote-client-ai/embedded_internal.h"

namespace quarn::remote_client_ai {

namespace {

// The script's name: the argument's last path element without a final
// ".qvtscript".
std::string scriptNameOf(std::string_view argument) {
  // For example, "tools/disk.qvtscript/" loses its final slash, then "tools/", then the extension,
  // and gives "disk". An argument of "/" stays "/", and an empty one becomes ".".
  std::string_view base = argument;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base.remove_prefix(slash + 1);
  }
  if (base.empty()) base = ".";
  const std::string_view ext = qvtscript::kExtension;
  if (base.size() >= ext.size() && base.substr(base.size() - ext.size()) == ext) {
    base.remove_suffix(ext.size());
  }
  return std::string(base);
}

// stat follows links, so a link to a regular file counts. Folders, devices and missing paths do
// not.
bool regularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<qvtscript::Script> parseFile(const fs::path& path, const std::string& name) {
  QUARN_ASSIGN_OR_RETURN(std::string bytes, ReadLimited(path));
  return qvtscript::Parse(name, bytes);
}

}  // namespace

base::Result<std::string> ReadLimited(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path.string(), errno));
  base::files::Fd file(fd);
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxScriptRead) {
    // Asks for up to one byte more than the limit, which tells a file of exactly 262144 bytes from
    // a longer one: after four full reads of 65536 bytes, the fifth asks for a single byte, and
    // getting it means the file is too big.
    const std::size_t want = std::min(sizeof buf, kMaxScriptRead + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError("read", path.string(), errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kMaxScriptRead) return base::Fail("a script is at most 252 KiB");
  return data;
}

base::Result<qvtscript::Script> FindScript(const Profile& p, std::string_view argument,
                                           ScriptPaths paths) {
  const std::string name = scriptNameOf(argument);
  const fs::path typed{std::string(argument)};
  // With kAbsolute a relative argument skips the file check, so "tools/disk.qvtscript" is looked
  // up by its name "disk" alone.
  const bool as_path = paths == ScriptPaths::kAny || typed.is_absolute();
  if (as_path && regularFile(typed)) return parseFile(typed, name);
  const fs::path mine = p.Work / "scripts" / (name + std::string(qvtscript::kExtension));
  if (regularFile(mine)) return parseFile(mine, name);
  if (auto built_in = internal_scripts::embeddedFile(name + std::string(qvtscript::kExtension))) {
    return qvtscript::Parse(name, *built_in);
  }
  return base::Fail(
      fmt::format("no script {}: not a file, not in {}, not built in (see script list)", argument,
                  (p.Work / "scripts").string()));
}

base::Status ListScripts(const Profile& p, std::ostream& out) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(p.Work / "scripts", ec);
  // A missing scripts folder sets `ec`, which skips the loop and leaves only the built-in scripts
  // to list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const std::string_view ext = qvtscript::kExtension;
    if (file.size() >= ext.size() && file.compare(file.size() - ext.size(), ext.size(), ext) == 0) {
      files.push_back(it->path().string());
    }
  }
  // Directory order is unspecified; sorting keeps the listing stable.
  std::sort(files.begin(), files.end());
  // Holds only names whose file parsed. A file with an error gets its error line, and a built-in
  // script of that name is still listed.
  std::set<std::string> yours;
  for (const auto& file : files) {
    const std::string name = scriptNameOf(file);
    auto script = FindScript(p, file);
    if (!script) {
      out << fmt::format("{} (yours): {}\n", name, script.error().Message());
      continue;
    }
    out << "(yours) " << script->Header();
    yours.insert(name);
  }
  for (std::string_view path : internal_scripts::embeddedPaths()) {
    const std::string name = scriptNameOf(path);
    if (yours.contains(name)) continue;
    // The path comes from the embedded list itself, so its content is there to dereference. A
    // built-in script that does not parse ends the listing with its error.
    QUARN_ASSIGN_OR_RETURN(qvtscript::Script script,
                           qvtscript::Parse(name, *internal_scripts::embeddedFile(path)));
    out << script.Header();
  }
  out << std::flush;
  return base::Ok();
}

base::Result<std::string> ScriptSystem(const relay::AgentInfo& computer) {
  const std::string& os = computer.System.OS;
  if (computer.System.IsLinux()) return std::string("linux");
  // A prefix match, so a name with a version such as "Windows 11" passes; "macOS" has to match
  // exactly.
  if (os.starts_with("Windows")) return std::string("windows");
  if (os == "macOS") return std::string("mac");
  if (os.empty()) {
    return base::Fail(fmt::format(
        "{} has not told the relay which system it runs; scripts need Windows, macOS or Linux",
        computer.Name));
  }
  return base::Fail(
      fmt::format("{} runs {}; scripts run on Windows, macOS and Linux", computer.Name, os));
}

base::Result<proto::ScriptExec> ScriptMessage(const qvtscript::Script& script,
                                              const std::map<std::string, std::string>& values,
                                              const relay::AgentInfo& computer) {
  QUARN_ASSIGN_OR_RETURN(std::string system, ScriptSystem(computer));
  // The system and context checks come before the body is built, so a script that cannot run here
  // is reported as such, not as a parameter problem.
  QUARN_RETURN_IF_ERROR(script.For(system, computer.Name));
  if (system == "linux" && script.Context == "admin") {
    return base::Fail(
        fmt::format("{} requires admin context, which Linux does not support", script.Name));
  }
  QUARN_ASSIGN_OR_RETURN(std::string body, script.Body(system, values));
  proto::ScriptExec m;
  // Moved only now, because Body above still needed it.
  m.System = std::move(system);
  m.Context = script.Context;
  m.Name = script.Name;
  m.Body = std::move(body);
  // Whole seconds, the fraction dropped; the agent's limit is 32 bits.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(script.Max).count();
  // Clamped before the cast, which would otherwise wrap: 90.5 seconds gives 90, a negative limit
  // gives 0, and anything over 32 bits gives the largest value.
  m.MaxSeconds = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::uint32_t>::max()));
  return m;
}

Response RunScript(const base::Context& ctx, const Profile& p, const Request& req,
                   const ShellSettings& settings) {
  // The client has already made the path of an existing file absolute, so a relative argument here
  // is a name.
  auto script = FindScript(p, req.Local, ScriptPaths::kAbsolute);
  if (!script) return ErrorResult(script.error().Message());
  // A request without parameters counts as one with an empty set.
  const std::map<std::string, std::string> values =
      req.ScriptParams.value_or(std::map<std::string, std::string>{});
  return RunOnShell(
      ctx, p, req,
      [&](const relay::AgentInfo& computer) -> base::Result<proto::MessagePtr> {
        // The script and values are captured by reference; they live in this frame, so the
        // callback must not be kept after RunOnShell returns.
        QUARN_ASSIGN_OR_RETURN(proto::ScriptExec m, ScriptMessage(*script, values, computer));
        return proto::MessagePtr(std::make_unique<proto::ScriptExec>(std::move(m)));
      },
      settings);
}

}  // namespace quarn::remote_client_ai
