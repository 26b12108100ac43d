// A batch piped in from any file: reading it never crashes, and what it
// accepts passes the workflow check.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "cmd/quarn-remote-client-ai/batch.h"
#include "internal/proto/ai_workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ai = quarn::remote_client_ai;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto steps = ai::ReadBatch(in);
  if (steps) {
    quarn::proto::AIWorkflow w;
    w.Operation = "do";
    w.Steps = std::move(*steps);
    if (!w.Check()) __builtin_trap();
  }
  return 0;
}
