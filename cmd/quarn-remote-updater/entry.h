// The program's entry: command words, usage, version, interrupt, progress
// lines and the final report.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cmd/quarn-remote-updater/run.h"

namespace quarn::remote_updater {

inline constexpr std::string_view kUsage =
    "Usage: quarn-remote-updater now|status [--json], or --version\n";

struct Program {
  std::ostream& Out;
  std::ostream& Err;
  // The run's installation and feed; the command line fills StatusOnly and
  // Progress.
  RunOptions Options;
};

// `args` are the arguments after the program's name; returns the exit code.
int Entry(const std::vector<std::string>& args, Program program);

}  // namespace quarn::remote_updater
