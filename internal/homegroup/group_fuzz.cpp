// Group files come from the user, membership files from the state directory:
// neither may crash the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/homegroup/group.h"
#include "internal/homegroup/membership.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::homegroup;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto now = std::chrono::system_clock::now();
  (void)ParseGroup(text, now);
  if (auto m = ParseMembership(text)) {
    (void)m->Identity(Purpose::kClientAuth, quarn::base::tls::KeyPair(), now);
  }
  return 0;
}
