#include "cmd/quarn-remote-client-ai/broker_client.h"

namespace quarn::remote_client_ai {

namespace {

bool loopbackAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(0, colon) != "127.0.0.1") return false;
  auto port = address.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

base::Result<Response> Call(const base::Context& ctx, const Profile& p, const Request& req) {
  (void)req;
  if (auto err = ctx.Err()) return base::Fail(*err);
  BrokerAddress broker;
  if (auto st = ReadProfileJSON(p, kBrokerFile, broker); !st) {
    if (base::IsNotExist(st.error())) return base::Fail(ErrNoSession);
    return base::Fail(st.error());
  }
  if (!loopbackAddress(broker.Address) || broker.Token.size() != 64 || broker.Pin.size() != 64) {
    return base::Fail(ErrBrokerAddress);
  }
  // This build has no broker to answer: whatever broker.json names was left
  // by another program, which counts as no broker.
  return base::Fail(ErrNoSession);
}

base::Status StartBroker(const base::Context& ctx, const Profile& p) {
  auto ping = Call(ctx, p, Request{.Operation = "ping"});
  if (ping || !base::Is(ping.error(), ErrNoSession)) {
    if (!ping) return base::Fail(ping.error());
    return base::Ok();
  }
  return base::Fail(ErrNoBrokerYet);
}

}  // namespace quarn::remote_client_ai
