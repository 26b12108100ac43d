// The connection log is a file anything may have written to: reading and
// printing it may skip records but never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/quarn-remote-client-ai/logs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ai = quarn::remote_client_ai;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = ai::ParseConnections(text);
  for (const auto& e : entries) {
    if (e.Computer.find('\n') != std::string::npos || e.Result.find('\t') != std::string::npos) {
      __builtin_trap();
    }
  }
  (void)ai::FormatConnections(entries);
  return 0;
}
