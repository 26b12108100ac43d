// The fake relay playing the account side for viewer tests: the login and
// viewer roles with certificates issued for the caller's key by a test CA,
// the control socket's answers (find, connect, renew, logout), pushes of
// computer lists and AI messages, and viewer_data sockets bridged byte for
// byte to an agent's TCP address.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"
#include "internal/relay/fake_relay.h"
#include "internal/testkit/certs.h"

namespace quarn::relay::testing {

struct FakeViewerRelayOptions {
  std::string Email = "user@example.com";
  bool LANAccess = true;
  // Validity of a person's certificates: from 5 minutes before the issue
  // time to Span after it.
  std::chrono::seconds Span = std::chrono::hours(1);
  // DER of an AI grant: viewer logins then get AI certificates carrying it
  // (critical), valid from now - 300 s to now + 60 s, and ai_parent_login.
  std::optional<base::Bytes> AIGrant;
  // Edits the first reply of every socket (made by role); nullopt sends none.
  std::function<std::optional<base::json::Value>(const FakeRelayHello&, base::json::Value)> Reply;
  // What a data socket gets after its "ok": {"type":"ready"} by default;
  // nullopt sends nothing.
  std::function<std::optional<base::json::Value>(const FakeRelayHello&)> Ready;
  // Data sockets are bridged to this "127.0.0.1:port" after "ready".
  std::string Agent;
  // The key fingerprint of the one computer this relay lists and finds.
  std::string AgentKey;
  // Answers a control request; nullopt gives the default answer, an empty
  // list none.
  std::function<std::optional<std::vector<base::json::Value>>(const base::json::Value&)> Answer;

  // The ai_login role: the first reply is "ai_pending" with this code, then
  // comes "logged_in" with AIAccount, ai_parent_login and an AI certificate
  // for the hello's key (the AIGrant option must be set for that).
  std::string AICode = "123 456";
  std::string AIAccount = std::string(43, 'A');
  // Edits that second message; nullopt sends nothing, so the AI waits.
  std::function<std::optional<base::json::Value>(const FakeRelayHello&, base::json::Value)>
      AIAnswer;
  // Sent as an "agents" message on every control socket as soon as it is
  // served: the relay's listing of the account's computers.
  std::optional<base::json::Value> Listing;
  // The ai_logout role's first reply is the refusal "logged_out" (edit it
  // with Reply).
  // Control and data sockets are pinged this often, as a relay keeps idle
  // connections alive; zero sends no pings of its own.
  std::chrono::milliseconds PingEvery = std::chrono::seconds(20);
};

class FakeViewerRelay {
 public:
  explicit FakeViewerRelay(FakeViewerRelayOptions options = {});
  ~FakeViewerRelay();
  FakeViewerRelay(const FakeViewerRelay&) = delete;
  FakeViewerRelay& operator=(const FakeViewerRelay&) = delete;

  std::string ViewerString() const;
  const testkit::Cert& CA() const;
  // Every socket's hello, in arrival order.
  std::vector<FakeRelayHello> Hellos() const;
  // Sends on the newest control (viewer role) socket.
  base::Status Push(const base::json::Value& v);
  // Pings the newest control socket.
  base::Status Ping();
  // The next request read from a control socket (pings left out).
  base::Result<base::json::Value> NextRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the newest control socket's TCP connection, as a relay that went
  // away.
  base::Status DropControl();
  // Sockets of the viewer_data role served so far.
  int DataSockets() const;

  // The grant of the AI certificates issued from now on.
  void SetAIGrant(base::Bytes der);

  // A certificate for the key of `spki` (base64 DER), signed by the CA.
  base::Bytes Issue(std::string_view spki_base64) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::relay::testing
