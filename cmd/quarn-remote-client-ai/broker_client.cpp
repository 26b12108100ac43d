#include "cmd/quarn-remote-client-ai/broker_client.h"

#include <chrono>
#include <cstdlib>

#include "cmd/quarn-remote-client-ai/loopback_http.h"
#include "internal/base/process.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/base/x509.h"

namespace quarn::remote_client_ai {

namespace {

using namespace std::chrono_literals;

constexpr auto kBrokerDialLimit = 1s;
constexpr auto kBrokerHandshakeLimit = 1s;
constexpr auto kBrokerStartPoll = 50ms;
constexpr auto kBrokerStartLimit = 5s;

// The limit of the loopback connect and of the handshake. Test builds take
// a longer one from the environment: a loaded test machine can take more
// than a second to start a sanitized broker's handshake.
std::chrono::nanoseconds brokerLimit(std::chrono::nanoseconds limit) {
#if QUARN_TEST_HOOKS
  if (const char* ms = std::getenv("QUARN_TEST_BROKER_LIMIT_MS")) {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
#endif
  return limit;
}

// broker.json, checked: a loopback address and a token and pin of full length.
base::Result<BrokerAddress> readBrokerAddress(const Profile& p) {
  BrokerAddress broker;
  if (auto st = ReadProfileJSON(p, kBrokerFile, broker); !st) {
    if (base::IsNotExist(st.error())) return base::Fail(ErrNoSession);
    return base::Fail(st.error());
  }
  auto hp = base::SplitHostPort(broker.Address);
  if (!hp || hp->first != "127.0.0.1" || broker.Token.size() != 64 || broker.Pin.size() != 64) {
    return base::Fail(ErrBrokerAddress);
  }
  return broker;
}

// Connects and runs the handshake, which accepts only the one certificate
// whose pin broker.json names. Any failure here means no broker of ours
// listens there (a stale file, or another program on the port).
base::Result<std::unique_ptr<base::tls::TLSStream>> dialBroker(const base::Context& ctx,
                                                               const BrokerAddress& broker) {
  auto [dial_ctx, dial_cancel] = base::WithTimeout(ctx, brokerLimit(kBrokerDialLimit));
  auto raw = base::DialTCP(dial_ctx, broker.Address);
  dial_cancel();
  if (!raw) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(ErrNoSession);
  }
  (*raw)->SetDeadline(std::chrono::steady_clock::now() + brokerLimit(kBrokerHandshakeLimit));
  base::tls::ClientConfig config;
  config.VerifyPeer = [pin = broker.Pin](const base::tls::Chain& chain) -> base::Status {
    if (chain.size() != 1 || base::x509::Sha256Hex(chain[0]) != pin) {
      return base::Fail(ErrBrokerCertificate);
    }
    return base::Ok();
  };
  auto tls = base::tls::Client(ctx, std::move(*raw), config);
  if (!tls) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(ErrNoSession);
  }
  // The call lasts as long as the command; only the context bounds it.
  (*tls)->SetDeadline(std::nullopt);
  return std::move(*tls);
}

}  // namespace

std::size_t BrokerReplyLimit(std::string_view operation) {
  return operation == "run" || operation == "script-run" ? kMaxShellReply : kMaxBrokerReply;
}

base::Result<Response> Call(const base::Context& ctx, const Profile& p, const Request& req) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  QUARN_ASSIGN_OR_RETURN(BrokerAddress broker, readBrokerAddress(p));
  QUARN_ASSIGN_OR_RETURN(auto conn, dialBroker(ctx, broker));
  // The end of the context (an interrupt) ends the exchange; the broker sees
  // the connection close.
  base::OnDoneGuard closer(ctx, [c = conn.get()] { c->Close(); });
  auto exchange = [&]() -> base::Result<HTTPReply> {
    QUARN_RETURN_IF_ERROR(WriteHTTPPost(*conn, HTTPPost{.Host = broker.Address,
                                                        .Target = std::string(kBrokerPath),
                                                        .Authorization = "Bearer " + broker.Token,
                                                        .ContentType = "application/json",
                                                        .Body = base::json::Encode(req)}));
    return ReadHTTPReply(*conn, BrokerReplyLimit(req.Operation));
  };
  auto reply = exchange();
  conn->Close();
  if (!reply) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(reply.error());
  }
  if (reply->Status != 200) return base::Fail(ErrBrokerRefused);
  QUARN_ASSIGN_OR_RETURN(BrokerReply decoded, base::json::Decode<BrokerReply>(reply->Body));
  Response r = std::move(decoded.Response);
  r.Line = std::move(decoded.Line);
  r.Gateway = std::move(decoded.Gateway);
  if (!decoded.Shell.empty()) r.Output.assign(decoded.Shell.begin(), decoded.Shell.end());
  return r;
}

namespace internal {

base::Status startBrokerWith(const base::Context& ctx, const Profile& p,
                             const std::filesystem::path& program, base::Clock& clock) {
  const Request ping{.Operation = "ping"};
  auto answer = Call(ctx, p, ping);
  if (answer) return base::Ok();
  if (!base::Is(answer.error(), ErrNoSession)) return base::Fail(answer.error());
  QUARN_RETURN_IF_ERROR(base::StartDetached({program.string(), "--as", p.Name, "_broker"}));
  const base::SteadyTime give_up = clock.Now() + kBrokerStartLimit;
  for (;;) {
    if (!clock.Sleep(ctx, kBrokerStartPoll)) return base::Fail(*ctx.Err());
    answer = Call(ctx, p, ping);
    if (answer) return base::Ok();
    if (!base::Is(answer.error(), ErrNoSession)) return base::Fail(answer.error());
    if (clock.Now() >= give_up) return base::Fail(ErrBrokerNotStarted);
  }
}

}  // namespace internal

base::Status StartBroker(const base::Context& ctx, const Profile& p) {
  QUARN_ASSIGN_OR_RETURN(std::filesystem::path self, base::SelfExecutable());
  return internal::startBrokerWith(ctx, p, self, base::RealClock());
}

}  // namespace quarn::remote_client_ai
