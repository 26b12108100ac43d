/*
 * Runs the AI's side of login and logout, each over one relay connection of its own. AuthorizeAI
 * sends a hello, passes on the code from the first reply, waits for the second and has credentials
 * check it before returning the account. LogoutAIKey sends a hello and expects to be refused.
 */
#include "internal/relay/ai_login.h"

#include "internal/relay/ai_internal.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/trust.h"
#include "internal/relay/viewer_internal.h"
#include "internal/relay/wire_internal.h"

namespace quarn::relay {

namespace {

base::Clock& clockOr(base::Clock* clock) { return clock ? *clock : base::RealClock(); }

// Closes the socket when the context ends and on the way out.
class SocketGuard {
 public:
  SocketGuard(const base::Context& ctx, WebSocket& ws) : ctx_(ctx), ws_(ws) {
    // The callback holds a reference to the socket, so the socket must outlive the guard.
    id_ = ctx_.OnDone([&ws] { ws.Close(); });
  }
  ~SocketGuard() {
    // The callback is withdrawn before the guard ends, so it cannot reach a socket that is gone.
    ctx_.Forget(id_);
    ws_.Close();
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  const base::Context& ctx_;
  WebSocket& ws_;
  base::Context::CallbackId id_ = 0;
};

}  // namespace

base::Result<std::string> AuthorizeAI(const base::Context& ctx, const Endpoint& endpoint,
                                      std::string_view email, const Identity& identity,
                                      std::string_view ai_name, std::string_view device_name,
                                      const std::function<void(const std::string&)>& code,
                                      base::Clock* clock) {
  // Address and name are checked before open, so bad input never reaches the relay.
  QUARN_ASSIGN_OR_RETURN(std::string address, Email(email));
  if (!aiName(ai_name)) return base::Fail(ErrAIName);
  Hello hello;
  hello.Role = "ai_login";
  hello.AIParentLogin = true;
  hello.Parent = address;
  hello.AI = std::string(ai_name);
  hello.Name = aiDeviceLabel(device_name);
  auto opened = open(ctx, endpoint, identity, hello, {.Clock = clock});
  if (!opened) {
    if (isRefusal(opened.error(), "invalid")) return base::Fail(ErrAIUpdateGateway);
    return base::Fail(opened.error());
  }
  WebSocket& ws = *opened->WS;
  // Declared after opened and so destroyed before it, while the socket still exists.
  SocketGuard guard(ctx, ws);
  const Message& pending = opened->Reply;
  if (pending.Type != "ai_pending" || !validAICode(pending.Code)) {
    return base::Fail(ErrAILoginReply);
  }
  // The deadline is set before the callback runs, so time spent showing the code counts towards
  // the 125 seconds.
  ws.SetReadDeadline(std::chrono::steady_clock::now() + kAIApprovalWait);
  if (code) code(pending.Code);
  ControlFrame frame = readControl(ws);
  if (frame.Err) {
    // When the context ends, the guard closes the socket and the read fails. The context's error
    // is the real cause and goes first.
    if (auto e = ctx.Err()) return base::Fail(*e);
    return base::Fail(*frame.Err);
  }
  const Message& m = frame.Msg;
  if (m.Type != "logged_in" || !aiID(m.Account)) return base::Fail(ErrAILoginReply);
  if (!m.AIParentLogin) return base::Fail(ErrAIUpdateGateway);
  QUARN_ASSIGN_OR_RETURN(Credentials creds,
                         credentials(identity, address, m.Account, m, clockOr(clock)));
  // The relay must not approve another AI than the one the person was
  // asked about.
  if (!creds.AI || creds.AI->Name != ai_name) return base::Fail(ErrNotTrusted);
  return m.Account;
}

base::Status LogoutAIKey(const base::Context& ctx, const Endpoint& endpoint,
                         const Identity& identity, base::Clock* clock) {
  Hello hello;
  hello.Role = "ai_logout";
  auto opened = open(ctx, endpoint, identity, hello, {.Clock = clock});
  // Success and failure are swapped here: a hello that is accepted means the logout was not
  // confirmed, and only the refusal "logged_out" yields Ok.
  if (!opened) {
    if (isRefusal(opened.error(), "logged_out")) return base::Ok();
    return base::Fail(opened.error());
  }
  opened->WS->Close();
  return base::Fail(ErrAILogoutUnconfirmed);
}

}  // namespace quarn::relay
