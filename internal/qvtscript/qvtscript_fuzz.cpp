// Script files are bytes from a file: parsing gives a script or an error,
// never a crash, and what parses can be summarised and built for each system.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/qvtscript/script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qvt = quarn::qvtscript;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = qvt::Parse("fuzz", bytes);
  if (!s) return 0;
  (void)s->Header();
  for (const char* system : {"windows", "mac", "linux"}) {
    (void)s->For(system, "PC1");
    (void)s->Body(system, {});
    std::map<std::string, std::string> values;
    for (const auto& p : s->Params) values[p.Name] = p.Default.empty() ? "\"x\\ty\"" : p.Default;
    (void)s->Body(system, values);
  }
  return 0;
}
