// What arrives from the other end of the loopback connection is read as a
// request by the broker and as a reply by the client: any bytes give a
// message or an error, never a crash.
#include <cstddef>
#include <cstdint>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/loopback_http.h"
#include "internal/testkit/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ai = quarn::remote_client_ai;
  const quarn::base::Bytes bytes(data, data + size);
  {
    quarn::testkit::MemoryStream in(bytes);
    ai::HTTPRequestReader reader(in);
    if (reader.ReadHead()) {
      auto body = reader.ReadBody(4096);
      if (body && body->size() > 4096) __builtin_trap();
      if (body) (void)quarn::base::json::Decode<ai::Request>(*body, {.RefuseTrailing = false});
    }
  }
  {
    quarn::testkit::MemoryStream in(bytes);
    auto reply = ai::ReadHTTPReply(in, 4096);
    if (reply && reply->Body.size() > 4096) __builtin_trap();
    if (reply) (void)quarn::base::json::Decode<ai::BrokerReply>(reply->Body);
  }
  return 0;
}
