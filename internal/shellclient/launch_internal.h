// The steps of Launch, with the process's own path and PATH as parameters so
// that tests choose them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::shellclient::internal {

// The shell program's arguments in their fixed order.
std::vector<std::string> launchArgs(std::string_view address, std::string_view identity,
                                    bool debug_no_tls, std::string_view state_dir, bool admin,
                                    std::string_view pin_ticket, std::string_view relay);

// An executable file named `name` in an absolute directory of `path_list`.
std::optional<std::filesystem::path> lookPath(std::string_view name, std::string_view path_list);

// quarn-remote-shell beside `self` (the viewer's executable), else on PATH.
base::Result<std::filesystem::path> findShell(const base::Result<std::filesystem::path>& self,
                                              std::string_view path_list);

struct TerminalEmulator {
  std::filesystem::path Path;
  std::string Word;  // placed before the shell command
};
std::optional<TerminalEmulator> findTerminal(std::string_view path_list);

base::Status launchWith(const base::Result<std::filesystem::path>& self, std::string_view path_list,
                        const std::vector<std::string>& shell_args);

}  // namespace quarn::shellclient::internal
