// The whole life of one invocation: parse, answer in the client or hand the
// command on, print the result and return the exit code.
#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string>

namespace quarn::remote_client_ai {

// The standard streams of the process.
struct Streams {
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
};

// Runs the command given by `args` (without the program name) and returns
// the process exit code.
int Run(std::span<const std::string> args, const Streams& io);

}  // namespace quarn::remote_client_ai
