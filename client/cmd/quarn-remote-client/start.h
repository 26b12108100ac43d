// The viewer's program entry: the `shell` sub-command, the options,
// --version, and the start task beside the main thread's GUI loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/shellclient/launch.h"

namespace quarn::remote_client {

// What the entry uses of its process; tests replace each part.
struct Process {
  std::vector<std::string> Args;  // the program path first
  std::function<void(std::string_view)> Out;
  std::function<void(std::string_view)> Err;
  bool ErrIsTerminal = false;
  // Starts the shell program in a terminal (the `shell` sub-command).
  std::function<decltype(shellclient::Launch)> Launch;
  // The start sequence, run on the start task once the options are valid.
  std::function<base::Status(const LinuxOptions&)> Run;
  // The main thread's share while the start task runs (the GUI toolkit's
  // loop); returns once `stop` is done, which the start task signals when it
  // has its exit status.
  std::function<void(const base::Context& stop)> Gui;
};

// The process's own arguments, standard streams, Launch and Run, and a main
// thread that runs the window toolkit. From here on SIGINT and SIGTERM close
// every window and end the run (QuitSignals); a second one ends the process
// at once.
Process SystemProcess(int argc, char** argv);

// Runs the program and returns its exit status: 0, 1 for a failed start
// sequence, 2 for an option the parser refuses or an invalid option value.
int Main(const Process& process);

}  // namespace quarn::remote_client
