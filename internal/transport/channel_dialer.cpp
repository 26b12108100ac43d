/*
 * Opens channels to an agent: gets a raw stream from a callback or by dialing, puts one deadline
 * on it, runs TLS with CheckAgentCertificate as the peer check, then exchanges Hello messages.
 * OpenStream stops after TLS, while OpenChannel goes on to the accepted session. The agent's key,
 * the address the video channel reached and the agent's Hello are kept under mu_, and later
 * channels are held to them.
 */
#include "internal/transport/channel_dialer.h"

#include <openssl/ssl.h>

#include <utility>
#include <vector>

#include "internal/base/tls.h"
#include "internal/proto/frame.h"
#include "internal/proto/kinds.h"
#include "internal/proto/version.h"
#include "internal/transport/agent_check.h"

namespace quarn::transport {

std::string SessionProtocol() {
  static const std::string kName = fmt::format("quarn-remote/{}", proto::kProtocolVersion);
  return kName;
}

namespace {

// Whether the errno the error carries comes from an operation on a network
// connection ("dial tcp ...", "read tcp ...", "accept tcp ..."), and not from
// a file (a pin that cannot be written, a password file that cannot be read).
bool socketErrno(const base::Error& err) {
  const base::SysErrno* found = err.As<base::SysErrno>();
  if (found == nullptr) return false;
  // Comparing pointers finds which cause holds this very errno. The recursion goes down to the
  // innermost error that carries it, whose text names the failed operation.
  for (const base::Error& cause : err.Causes()) {
    if (cause.As<base::SysErrno>() == found) return socketErrno(cause);
  }
  // This error carries it: its text is "op ...: reason", a socket's op naming
  // its network.
  const std::string_view text = err.Message();
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  // For "dial tcp ..." the rest begins with "tcp" and counts as a socket; for "open /some/file:
  // ..." it begins with a path and does not.
  const std::string_view network = text.substr(space + 1);
  return network.starts_with("tcp") || network.starts_with("udp");
}

}  // namespace

// connect uses this to decide whether a failed DialLAN may be followed by the next address.
bool IsNetworkError(const base::Error& err) {
  for (const base::Error* e :
       {&base::ErrTimeout, &base::ErrClosed, &base::ErrEOF, &base::ErrUnexpectedEOF,
        &base::ErrCanceled, &base::ErrDeadlineExceeded}) {
    if (base::Is(err, *e)) return true;
  }
  // DialTCP's look-up failures carry no errno but name the operation.
  return socketErrno(err) || err.Message().starts_with("dial ");
}

base::Result<proto::MessagePtr> ReadStartup(base::Stream& s) {
  QUARN_ASSIGN_OR_RETURN(proto::FrameHeader h, proto::ReadHeader(s));
  // Checked before the other header fields, so an agent of another version gives the mismatch
  // error and not a complaint about its length or kind.
  if (h.Version != proto::kProtocolVersion) return base::Fail(ErrProtocolMismatch);
  // The limit is applied before the payload is read, so the length an agent announces can't make
  // us read more than that.
  if (h.Length > kMaxStartupPayload) return base::Fail("startup message too large");
  QUARN_RETURN_IF_ERROR(proto::CheckHeader(h));
  return proto::ReadPayload(s, h);
}

namespace {

// Agent texts go into error texts: quote them and keep control bytes visible.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // byte. As unsigned it is copied unchanged, while a newline becomes \x0a.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Role and SessionID are left out: they belong to the single channel, and HelloExchange compares
// them with what it sent.
bool sameMetadata(const proto::Hello& a, const proto::Hello& b) {
  return a.Kind == b.Kind && a.Hostname == b.Hostname && a.Username == b.Username &&
         a.QuarnID == b.QuarnID && a.Description == b.Description && a.Codecs == b.Codecs;
}

}  // namespace

std::string DescribeMessage(const proto::Message& m) {
  if (const auto* st = proto::MessageAs<proto::Status>(&m)) {
    return fmt::format("Status{{Code:{} Text:{}}}", st->Code, quote(st->Text));
  }
  if (const auto* h = proto::MessageAs<proto::Hello>(&m)) {
    return fmt::format("Hello{{Kind:{} Role:{} Hostname:{}}}", static_cast<int>(h->Kind),
                       static_cast<int>(h->Role), quote(h->Hostname));
  }
  const proto::KindInfo* k = proto::KindOf(m.Type());
  return fmt::format("{} (kind {})", k != nullptr ? k->Name : "message", m.Type());
}

// pin_identity_ reads options_, because the parameter has been moved from by then. Without an
// Identity the computer is pinned under its address.
ChannelDialer::ChannelDialer(DialOptions options, std::string protocol)
    : options_(std::move(options)),
      protocol_(std::move(protocol)),
      pin_identity_(options_.Identity.empty() ? options_.Address : options_.Identity) {}

std::string ChannelDialer::RecordedKey() const {
  std::lock_guard lock(mu_);
  return recorded_key_;
}

std::optional<proto::Hello> ChannelDialer::AgentHello() const {
  std::lock_guard lock(mu_);
  return agent_hello_;
}

// A peer that doesn't speak our protocol gets a different error on the update channel than on the
// others.
base::Error ChannelDialer::mismatch() const {
  return protocol_ == kUpdateProtocol ? ErrUpdateTooOld : ErrProtocolMismatch;
}

// A sync channel prefers its own callback, then the general one; without either, the addresses are
// dialed in order. `relayed` tells OpenStream whether a callback supplied the stream, which
// selects the handshake limit.
base::Result<base::StreamPtr> ChannelDialer::connect(const base::Context& ctx,
                                                     proto::ChannelRole role, std::uint64_t attempt,
                                                     bool& relayed) {
  // A callback can succeed and still return a null stream. That becomes an error here, because
  // OpenStream uses the pointer without a test.
  auto handed = [](base::Result<base::StreamPtr> s) -> base::Result<base::StreamPtr> {
    if (s && *s == nullptr) return base::Fail("channel callback returned no stream");
    return s;
  };
  relayed = true;
  if (role == proto::ChannelRole::kSync && options_.SyncChannel) {
    return handed(options_.SyncChannel(ctx, attempt));
  }
  if (options_.Channel) return handed(options_.Channel(ctx, role));
  relayed = false;

  std::vector<std::string> candidates;
  {
    // Once a video channel has connected by dialing, later dials use only its address and don't
    // try the list again. The address is copied, so the lock is not held while dialing.
    std::lock_guard lock(mu_);
    if (!selected_address_.empty()) candidates.push_back(selected_address_);
  }
  if (candidates.empty()) {
    candidates = options_.Addresses.empty() ? std::vector<std::string>{options_.Address}
                                            : options_.Addresses;
  }
  std::optional<base::Error> last;
  for (const std::string& address : candidates) {
    base::Result<base::StreamPtr> s = base::Fail("no stream");
    if (options_.DialLAN) {
      s = handed(options_.DialLAN(ctx, address));
      // The gate's own refusal ends the dial; only network failures move on.
      if (!s && !IsNetworkError(s.error())) return s;
    } else {
      // The limit applies to one address at a time: with 5 seconds and three addresses that don't
      // answer, the loop can take 15.
      auto [connect_ctx, cancel] = base::WithTimeout(ctx, options_.Limits.Connect);
      s = base::DialTCP(connect_ctx, address);
      cancel();
    }
    if (s) {
      if (role == proto::ChannelRole::kVideo) {
        std::lock_guard lock(mu_);
        selected_address_ = address;
      }
      return s;
    }
    last = s.error();
    // With the context over, further addresses would fail as well, so the last error is returned
    // now.
    if (ctx.Done()) break;
  }
  // There is at least one candidate, and a failed attempt sets `last`, so it holds a value here.
  return base::Fail(*last);
}

// Turns the raw stream into a TLS stream to an accepted agent speaking protocol_, and records the
// agent's key unless this is a sync channel.
base::Result<base::StreamPtr> ChannelDialer::secure(const base::Context& ctx, base::StreamPtr raw,
                                                    proto::ChannelRole role) {
  AgentCheck check;
  // RecordedKey takes the lock and returns a copy, so the handshake runs without holding mu_.
  check.RecordedKey = RecordedKey();
  check.HomeGroup = options_.HomeGroup;
  check.ConfirmFirstUse = options_.ConfirmFirstUse;
  check.ExpectedKey = options_.ExpectedKey;
  check.PinStore = options_.Pins;
  check.PinIdentity = pin_identity_;

  // Filled in by VerifyPeer, then read by ClientCertificate and by the steps after the handshake.
  std::string accepted;
  base::tls::ClientConfig config;
  config.ALPN = {protocol_};
  config.VerifyPeer = [&](const base::tls::Chain& chain) -> base::Status {
    QUARN_ASSIGN_OR_RETURN(accepted, CheckAgentCertificate(check, TLS1_3_VERSION, chain));
    return base::Ok();
  };
  // Asked for after the check, so the agent's key is known here.
  config.ClientCertificate = [&]() -> std::optional<base::tls::KeyPair> {
    // On the home-group route we present the group's certificate. Elsewhere, one chosen for this
    // agent's key comes first, and the general certificate is used when there is none.
    if (options_.HomeGroup && !options_.ConfirmFirstUse) return options_.HomeGroup->Certificate;
    if (options_.CertificateFor) {
      if (auto c = options_.CertificateFor(accepted)) return c;
    }
    return options_.Certificate;
  };

  auto secured = base::tls::Client(ctx, std::move(raw), config);
  if (!secured) {
    // These two failures are recognised by their text and mean that the peers share no application
    // protocol, so the caller gets the mismatch error.
    const std::string& text = secured.error().Message();
    if (text.find(base::tls::kNoApplicationProtocol) != std::string::npos ||
        text.find(base::tls::kUnsupportedProtocols) != std::string::npos) {
      return base::Fail(mismatch());
    }
    return base::Fail(secured.error());
  }
  std::unique_ptr<base::tls::TLSStream> stream = std::move(*secured);
  // A TLS handshake can succeed without the peer selecting an application protocol, so the outcome
  // is compared as well.
  if (stream->Protocol() != protocol_) {
    (void)stream->Close();
    return base::Fail(mismatch());
  }
  // Called before the key is recorded: a refusal closes the stream and leaves recorded_key_ as it
  // was.
  if (role == proto::ChannelRole::kVideo && options_.OnVerifiedPeer) {
    base::Status st = options_.OnVerifiedPeer(accepted);
    if (!st) {
      (void)stream->Close();
      return base::Fail(st.error());
    }
  }
  // A sync channel is checked against the recorded key but never sets it.
  if (role != proto::ChannelRole::kSync) {
    std::lock_guard lock(mu_);
    recorded_key_ = accepted;
  }
  return base::StreamPtr(std::move(stream));
}

base::Result<base::StreamPtr> ChannelDialer::OpenStream(const base::Context& ctx,
                                                        proto::ChannelRole role,
                                                        std::uint64_t attempt) {
  bool relayed = false;
  QUARN_ASSIGN_OR_RETURN(base::StreamPtr raw, connect(ctx, role, attempt, relayed));
  // One deadline covers the handshake, the hello and the agent's answer.
  const auto limit = relayed ? options_.Limits.RelayedHandshake : options_.Limits.DirectHandshake;
  raw->SetDeadline(std::chrono::steady_clock::now() + limit);
  if (options_.DebugNoTLS) {
    // No handshake watches the context on this path, so a cancelled one is noticed here.
    if (ctx.Done()) {
      (void)raw->Close();
      return base::Fail(*ctx.Err());
    }
    return raw;
  }
  // The handshake closes the stream itself when ctx ends.
  return secure(ctx, std::move(raw), role);
}

base::Result<std::shared_ptr<Peer>> ChannelDialer::OpenChannel(const base::Context& ctx,
                                                               proto::ChannelRole role,
                                                               std::uint64_t attempt,
                                                               const SessionID& id) {
  QUARN_ASSIGN_OR_RETURN(base::StreamPtr stream, OpenStream(ctx, role, attempt));
  // Taken before the stream moves into the peer. The guard below uses it to close the connection
  // when ctx ends, which gets a blocked hello exchange to return.
  base::Stream* conn = stream.get();
  auto peer = std::make_shared<Peer>(std::move(stream), options_.Limits.PeerWrite);
  base::Status st = base::Ok();
  {
    // The guard's scope covers only the hello exchange, not the life of the returned peer.
    base::OnDoneGuard closer(ctx, [conn] { (void)conn->Close(); });
    st = HelloExchange(*peer, role, id);
  }
  if (!st) {
    (void)peer->Close();
    return base::Fail(st.error());
  }
  return peer;
}

// Sends our Hello, expects the agent's Hello for the same channel, then a Status that accepts the
// session. A Status with code 3 may come once in between, while the agent's user decides.
base::Status ChannelDialer::HelloExchange(Peer& peer, proto::ChannelRole role,
                                          const SessionID& id) {
  proto::Hello hello = options_.Hello;
  hello.Role = role;
  hello.SessionID = id;
  QUARN_RETURN_IF_ERROR(peer.Send(hello));

  base::Stream& conn = peer.Conn();
  QUARN_ASSIGN_OR_RETURN(proto::MessagePtr first, ReadStartup(conn));
  // A Status in place of the Hello is taken as a refusal, whatever its code.
  if (const auto* st = proto::MessageAs<proto::Status>(first)) {
    return base::Fail(base::Error::Typed(RefusalError{st->Code, st->Text}));
  }
  const auto* agent = proto::MessageAs<proto::Hello>(first);
  // The agent must repeat the kind, role and session ID we sent, which ties its answer to this
  // channel.
  if (agent == nullptr || agent->Kind != hello.Kind || agent->Role != role ||
      agent->SessionID != id) {
    return base::Fail("invalid agent Hello");
  }
  {
    std::lock_guard lock(mu_);
    // The first Hello from a channel other than sync is kept, and later channels must describe the
    // same agent. A sync channel that comes before it is neither compared nor kept.
    if (agent_hello_) {
      if (!sameMetadata(*agent_hello_, *agent)) return base::Fail("agent channel metadata differs");
    } else if (role != proto::ChannelRole::kSync) {
      agent_hello_ = *agent;
    }
  }

  QUARN_ASSIGN_OR_RETURN(proto::MessagePtr answer, ReadStartup(conn));
  // The longer read deadline replaces the handshake's before the second read. A second code 3 is
  // not waited for: it reaches the default case below and fails.
  if (const auto* st = proto::MessageAs<proto::Status>(answer); st != nullptr && st->Code == 3) {
    // The agent asks its user; give them time to decide.
    conn.SetReadDeadline(std::chrono::steady_clock::now() + options_.Limits.Pending);
    if (options_.OnPending) options_.OnPending();
    QUARN_ASSIGN_OR_RETURN(answer, ReadStartup(conn));
  }
  if (const auto* st = proto::MessageAs<proto::Status>(answer)) {
    switch (st->Code) {
      case 0:
        // The deadline set in OpenStream would otherwise still be running and break the accepted
        // channel when it passed.
        conn.SetDeadline(std::nullopt);
        return base::Ok();
      // These codes reach the caller as a RefusalError with the agent's own text. Other codes, and
      // messages that are not a Status, end in the general error below.
      case 1:
      case 2:
      case 4:
        return base::Fail(base::Error::Typed(RefusalError{st->Code, st->Text}));
      default:
        break;
    }
  }
  return base::Fail(base::Errorf("agent did not accept session: {}", DescribeMessage(*answer)));
}

}  // namespace quarn::transport
