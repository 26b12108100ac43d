#include "cmd/quarn-remote-client-ai/run.h"

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/buildinfo/buildinfo.h"

namespace quarn::remote_client_ai {

int Run(std::span<const std::string> args, const Streams& io) {
  Invocation inv;
  if (auto st = Parse(args, inv); !st) {
    Output(inv.JSON, inv.Request.Operation, ErrorResult(st.error().Message()), io.Out, io.Err);
    return 1;
  }
  const std::string& op = inv.Request.Operation;
  if (op == "--help") {
    io.Out << Usage() << std::flush;
    return 0;
  }
  if (op == "--version") {
    io.Out << buildinfo::Summary() << '\n' << std::flush;
    return 0;
  }
  Response r = ErrorResult(op + " is not available in this build yet");
  return static_cast<int>(Output(inv.JSON, op, r, io.Out, io.Err));
}

}  // namespace quarn::remote_client_ai
