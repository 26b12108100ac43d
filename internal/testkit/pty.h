// A built program run in a pseudo-terminal of its own, as a user runs it in a
// terminal window: the terminal is its controlling terminal and its standard
// streams, the test types keys, reads the screen's bytes, resizes the window,
// signals the program and reads its exit status.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn::testkit {

struct PtyOptions {
  // "NAME=value" entries; empty: the test's own environment.
  std::vector<std::string> Env;
  // Standard input from a pipe that Type writes and CloseInput ends, instead
  // of the terminal.
  bool InputFromPipe = false;
  // Standard error to a pipe of its own (Errors), instead of the terminal.
  bool ErrorsToPipe = false;
  std::uint16_t Columns = 80;
  std::uint16_t Rows = 24;
};

class PtyProgram {
 public:
  PtyProgram(const std::string& path, const std::vector<std::string>& args,
             PtyOptions options = {});
  // Kills a program that still runs and reaps it.
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Keys typed on the terminal, or bytes written to the input pipe.
  void Type(std::string_view keys);
  // Ends the input pipe.
  void CloseInput();
  // Sets the window size, which signals SIGWINCH to the program.
  void Resize(std::uint16_t columns, std::uint16_t rows);
  void Signal(int signal);
  // The terminal's current mode.
  termios Mode() const;

  // Everything the terminal showed so far (and standard error's pipe).
  std::string Output() const;
  std::string Errors() const;
  // Waits until Output (Errors) holds `text` at or after byte `from`; false
  // when it does not within `timeout`.
  bool WaitForOutput(std::string_view text, std::size_t from = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool WaitForErrors(std::string_view text, std::size_t from = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits for the program's end: its exit status, 128 + the signal that
  // ended it, or -1 when it still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  // Moves the terminal's and the error pipe's bytes into the buffers until
  // `wake` is readable.
  void read(int wake);
  bool waitFor(const std::string& buffer, std::string_view text, std::size_t from,
               std::chrono::milliseconds timeout) const;

  int master_ = -1;
  int slave_ = -1;
  int in_ = -1;    // our end of the input pipe
  int err_ = -1;   // our end of the error pipe
  int stop_ = -1;  // wakes the reader when the runner ends
  pid_t pid_ = -1;
  int status_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;      // guarded by mu_
  std::string errors_;      // guarded by mu_
  bool err_ended_ = false;  // guarded by mu_
  std::jthread reader_;
};

}  // namespace quarn::testkit
