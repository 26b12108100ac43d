// The client's side of the profile's broker: finding it through broker.json
// and sending it a request.
#pragma once

#include <string>
#include <tuple>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quarn::remote_client_ai {

inline constexpr std::string_view kBrokerFile = "broker.json";

inline const base::Error ErrNoSession{"there is no running AI session"};
inline const base::Error ErrBrokerAddress{"invalid local broker address"};
inline const base::Error ErrNoBrokerYet{"the AI broker is not part of this build yet"};

// broker.json: where the running broker listens and how a client proves
// itself and checks the broker.
struct BrokerAddress {
  std::string Address;
  std::string Token;
  std::string Pin;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("Address", &BrokerAddress::Address),
                      base::json::Field("Token", &BrokerAddress::Token),
                      base::json::Field("Pin", &BrokerAddress::Pin));
};

// One exchange with the running broker. Without broker.json it fails with
// ErrNoSession.
base::Result<Response> Call(const base::Context& ctx, const Profile& p, const Request& req);

// Makes sure a broker of this profile runs.
base::Status StartBroker(const base::Context& ctx, const Profile& p);

}  // namespace quarn::remote_client_ai
