/*
 * Puts the signpost line at the head of the usage text and, on a terminal, also prints it at
 * start.
 */
#include "client/cmd/quarn-remote-client/signpost.h"

#include <algorithm>

#include <fmt/format.h>

namespace quarn::remote_client {

void Signpost(base::FlagSet& flags, const std::string& program, std::span<const std::string> args,
              bool output_is_terminal) {
  // The set keeps this callback, so `program` is copied into it.
  flags.SetUsage([&flags, program] {
    flags.Write(fmt::format("{}\n\nUsage of {}:\n", kSignpost, program));
    flags.PrintDefaults();
  });
  bool help = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-h" || a == "-help" || a == "--help";
  });
  if (!help && output_is_terminal) flags.Write(fmt::format("{}\n", kSignpost));
}

}  // namespace quarn::remote_client
