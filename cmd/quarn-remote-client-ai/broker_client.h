// The client's side of the profile's broker: finding it through broker.json,
// starting it, and one exchange with it over HTTPS on the loopback
// interface, the broker proven by its certificate's pin.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>

#include "cmd/quarn-remote-client-ai/invocation.h"
#include "cmd/quarn-remote-client-ai/profile.h"
#include "cmd/quarn-remote-client-ai/response.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace quarn::remote_client_ai {

inline constexpr std::string_view kBrokerFile = "broker.json";
// "/command/%d" with the session protocol number.
inline constexpr std::string_view kBrokerPath = "/command/48";
inline constexpr std::size_t kMaxBrokerRequest = 512 * 1024;
inline constexpr std::size_t kMaxBrokerReply = 512 * 1024;
// For run and script-run: room for 16 MiB of output in base64.
inline constexpr std::size_t kMaxShellReply = kMaxBrokerReply + 22369624;

inline const base::Error ErrNoSession{"there is no running AI session"};
inline const base::Error ErrBrokerAddress{"invalid local broker address"};
inline const base::Error ErrBrokerNotStarted{"the local AI broker did not start"};
inline const base::Error ErrBrokerRefused{"local AI broker refused the request"};
inline const base::Error ErrBrokerCertificate{"the local AI broker has a different certificate"};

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

// The broker's reply to one request.
struct BrokerReply {
  remote_client_ai::Response Response;
  // The action line the broker wrote, and the gateway that reached the
  // computer.
  std::string Line;
  std::string Gateway;
  // The output of run and script-run, byte for byte.
  base::Bytes Shell;

  static constexpr auto kJsonFields =
      std::make_tuple(base::json::Field("Response", &BrokerReply::Response),
                      base::json::Field("Line", &BrokerReply::Line),
                      base::json::Field("Gateway", &BrokerReply::Gateway),
                      base::json::Field("Shell", &BrokerReply::Shell));
};

// The reply size the client reads for an operation.
std::size_t BrokerReplyLimit(std::string_view operation);

// One exchange with the running broker. Without broker.json, with nothing
// listening at its address, or with another certificate there it fails with
// ErrNoSession, having sent nothing.
base::Result<Response> Call(const base::Context& ctx, const Profile& p, const Request& req);

// Makes sure a broker of this profile runs, starting this program as one.
base::Status StartBroker(const base::Context& ctx, const Profile& p);

namespace internal {
// StartBroker with the program to start and the clock its polls run on.
base::Status startBrokerWith(const base::Context& ctx, const Profile& p,
                             const std::filesystem::path& program, base::Clock& clock);
}  // namespace internal

}  // namespace quarn::remote_client_ai
