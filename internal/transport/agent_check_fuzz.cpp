// The agent's certificate arrives from the network, the identity file from
// disk: parsing either must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "internal/transport/agent_check.h"
#include "internal/transport/fingerprint.h"
#include "internal/transport/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarn::transport;
  quarn::base::Bytes der(data, data + size);
  (void)KeyFingerprint(der);
  AgentCheck check;
  check.ExpectedKey = std::string(64, '0');
  std::vector<quarn::base::Bytes> chain{der};
  (void)CheckAgentCertificate(check, TLS1_3_VERSION, chain);
  (void)ParseIdentityPEM(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
