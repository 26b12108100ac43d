/*
 * Turns the argument words into one run of the updater and an exit code. Help, version and usage
 * errors return before Run is reached, so they never touch the installation.
 */
#include "cmd/quarn-remote-updater/entry.h"

#include "internal/base/interrupt.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_updater {

int Entry(const std::vector<std::string>& args, Program program) {
  bool json = false;
  std::string command;
  bool have_command = false;
  for (const auto& arg : args) {
    // Only the first --json is the flag; a second one falls through as a command word, so "status
    // --json --json" ends with the usage and code 2.
    if (arg == "--json" && !json) {
      json = true;
      continue;
    }
    if (have_command) {
      program.Err << kUsage << std::flush;
      return 2;
    }
    command = arg;
    have_command = true;
  }
  if (!have_command || command == "-h" || command == "help" || command == "--help") {
    program.Err << kUsage << std::flush;
    return 0;
  }
  if (command == "--version") {
    program.Out << buildinfo::Display() << "\n" << std::flush;
    return 0;
  }
  if (command != "now" && command != "status") {
    program.Err << kUsage << std::flush;
    return 2;
  }

  base::InterruptContext interrupt(base::Context::Background(),
                                   base::InterruptOptions{.Cause = base::Error("interrupted")});
  RunOptions options = std::move(program.Options);
  options.StatusOnly = command == "status";
  // Progress stays silent for status and with --json, so that the report is not mixed with step
  // lines.
  bool lines = command == "now" && !json;
  std::ostream& out = program.Out;
  options.Progress = [lines, &out](int step, const std::string& detail) {
    if (!lines) return;
    out << kSteps[static_cast<std::size_t>(step)];
    if (!detail.empty()) out << " \u00b7 " << detail;
    out << "\n" << std::flush;
  };
  Report report = Run(interrupt.Ctx(), options);
  return PrintReport(json, report, program.Out, program.Err);
}

}  // namespace quarn::remote_updater
