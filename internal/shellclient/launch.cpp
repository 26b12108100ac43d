/*
 * Starts quarn-remote-shell inside a terminal emulator. Launch turns its parameters into the shell
 * program's arguments and hands them, with the program's own path and PATH, to launchWith. That
 * looks for the shell first and a terminal second, joins both with the arguments into one argv and
 * starts it. The first step that fails ends the launch, and its error is what the caller gets.
 */
#include "internal/shellclient/launch.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "internal/base/process.h"
#include "internal/shellclient/launch_internal.h"

namespace quarn::shellclient {

namespace fs = std::filesystem;

namespace internal {

namespace {

constexpr std::string_view kShellProgram = "quarn-remote-shell";

struct TerminalKind {
  std::string_view Name;
  std::string_view Word;
};
// In order of preference: findTerminal takes the first one installed. Word tells that terminal
// where its own options end and the command to run begins.
constexpr std::array<TerminalKind, 5> kTerminals = {{
    {"xdg-terminal-exec", "--"},
    {"x-terminal-emulator", "-e"},
    {"konsole", "-e"},
    {"gnome-terminal", "--"},
    {"xterm", "-e"},
}};

}  // namespace

std::vector<std::string> launchArgs(std::string_view address, std::string_view identity,
                                    bool debug_no_tls, std::string_view state_dir, bool admin,
                                    std::string_view pin_ticket, std::string_view relay) {
  // The address goes as an option, not as the positional computer: the program's parser stops at
  // the first positional, so the options behind it would be lost.
  std::vector<std::string> args = {"--address", std::string(address)};
  if (!state_dir.empty()) args.insert(args.end(), {"--state-dir", std::string(state_dir)});
  if (admin) args.emplace_back("--admin");
  if (!pin_ticket.empty()) args.insert(args.end(), {"--pin-ticket", std::string(pin_ticket)});
  if (!relay.empty()) args.insert(args.end(), {"--relay", std::string(relay)});
  if (!identity.empty()) args.insert(args.end(), {"--identity", std::string(identity)});
  if (debug_no_tls) args.emplace_back("--debug-no-tls");
  return args;
}

std::optional<fs::path> lookPath(std::string_view name, std::string_view path_list) {
  while (true) {
    std::size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    // A relative entry would find programs by the working directory: skipped.
    if (!dir.empty() && dir.front() == '/') {
      fs::path candidate = fs::path(dir) / name;
      struct stat st {};
      // stat follows symbolic links, so a link to a program counts. Directories usually carry
      // execute bits too and have to be ruled out by type.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_list.remove_prefix(colon + 1);
  }
}

base::Result<fs::path> findShell(const base::Result<fs::path>& self, std::string_view path_list) {
  // Without the program's own path the search ends here; PATH is not tried instead.
  if (!self) return base::Fail(self.error());
  fs::path beside = self->parent_path() / kShellProgram;
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) return beside;
  if (auto found = lookPath(kShellProgram, path_list)) return *found;
  return base::Fail(ErrShellNotFound);
}

std::optional<TerminalEmulator> findTerminal(std::string_view path_list) {
  for (const auto& t : kTerminals) {
    if (auto found = lookPath(t.Name, path_list))
      return TerminalEmulator{*found, std::string(t.Word)};
  }
  return std::nullopt;
}

base::Status launchWith(const base::Result<fs::path>& self, std::string_view path_list,
                        const std::vector<std::string>& shell_args) {
  QUARN_ASSIGN_OR_RETURN(fs::path shell, findShell(self, path_list));
  auto terminal = findTerminal(path_list);
  if (!terminal) return base::Fail(ErrNoTerminal);
  std::vector<std::string> argv = {terminal->Path.string(), terminal->Word, shell.string()};
  argv.insert(argv.end(), shell_args.begin(), shell_args.end());
  return base::StartDetached(argv);
}

}  // namespace internal

base::Status Launch(std::string_view address, std::string_view identity, bool debug_no_tls,
                    std::string_view state_dir, bool admin, std::string_view pin_ticket,
                    std::string_view relay) {
  // PATH may be unset, and a string_view must not be built from null. With the empty list no
  // terminal can be found.
  const char* path_list = std::getenv("PATH");
  return internal::launchWith(
      base::SelfExecutable(), path_list ? path_list : "",
      internal::launchArgs(address, identity, debug_no_tls, state_dir, admin, pin_ticket, relay));
}

}  // namespace quarn::shellclient
