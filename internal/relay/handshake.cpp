/*
 * Opens a relay socket in a fixed order: check pin and signer, dial with the pinned certificate
 * check, agree on the subprotocol, send hello, read the challenge, send the signed proof, read the
 * first reply. The proof signs a digest over the host, the hello's exact bytes and the relay's
 * nonce, which ties it to this one exchange. One time limit spans the opening, and its context
 * closes the socket when it ends, which unblocks a pending read or write. The control-frame
 * helpers at the end serve the opening and the connections that use the socket afterwards.
 */
#include "internal/relay/handshake.h"

#include <openssl/crypto.h>

#include <string>

#include "internal/base/base64.h"
#include "internal/base/wipe.h"
#include "internal/base/x509.h"
#include "internal/relay/handshake_internal.h"
#include "internal/relay/wire_internal.h"

namespace quarn::relay {

namespace x509 = base::x509;

namespace {

struct Proof {
  std::string Type = "proof";
  std::string Signature;
  static constexpr auto kJsonFields = std::make_tuple(json::Field("type", &Proof::Type),
                                                      json::Field("signature", &Proof::Signature));
};

// Takes either letter case; "4f" gives 4 << 4 | 15 = 79. Empty input succeeds with no bytes, so
// the caller has to check the length.
base::Result<base::Bytes> hexBytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return base::Fail("odd length");
  base::Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("not hexadecimal");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Marks an error that is both ErrUnreachable and the dial error.
struct Unreachable {};

// The failure of a step after the dial: the caller's cancellation or the
// 10 s expiry win over what they caused (a closed socket).
base::Error stepError(const base::Context& ctx, base::Error err) {
  if (auto e = ctx.Err()) return *e;
  return err;
}

}  // namespace

base::Status PinnedTLS::Check(base::ByteView leaf_der) const {
  if (leaf_der.empty()) return base::Fail(ErrCertificateMissing);
  base::Bytes got = x509::Sha256(leaf_der);
  // The sizes are compared first because CRYPTO_memcmp reads got.size() bytes from both buffers; a
  // shorter Pin would be read past its end.
  if (Pin.size() != got.size() || CRYPTO_memcmp(got.data(), Pin.data(), got.size()) != 0) {
    return base::Fail(ErrPinMismatch);
  }
  // Parsing comes after the pin match, so a certificate other than the pinned one is refused as a
  // mismatch whatever its contents.
  QUARN_ASSIGN_OR_RETURN(x509::X509Handle cert, x509::ParseCertificate(leaf_der));
  base::WallTime now = (Clock != nullptr ? *Clock : base::RealClock()).Wall();
  // Both limits are inclusive: a certificate ending at 12:00:00 is accepted up to and including
  // 12:05:00.
  if (now < x509::NotBefore(cert.get()) - kCertificateSlack ||
      now > x509::NotAfter(cert.get()) + kCertificateSlack) {
    return base::Fail(ErrCertificateOutOfDate);
  }
  return base::Ok();
}

// The result keeps a pointer to clock, which must outlive it and its copies. Since two digits make
// a byte, a usable pin has 64 digits.
base::Result<PinnedTLS> pinnedTLS(const Endpoint& endpoint, base::Clock& clock) {
  auto pin = hexBytes(endpoint.Pin);
  if (!pin || pin->size() != 32) return base::Fail(ErrPinRequired);
  return PinnedTLS{std::move(*pin), &clock};
}

base::Bytes challengeDigest(std::string_view host, base::ByteView hello_frame,
                            base::ByteView nonce) {
  std::string text;
  text += kSubprotocol;
  text += '\n';
  text += host;
  text += '\n';
  text += base::Base64Encode(x509::Sha256(hello_frame));
  text += '\n';
  // Appended with an explicit length because the nonce is raw bytes and may hold zeros. It comes
  // last, so a newline inside it cannot be taken for a separator.
  text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return x509::Sha256(base::AsBytes(text));
}

base::Result<Opened> open(const base::Context& ctx, const Endpoint& endpoint,
                          const Identity& identity, Hello hello, const OpenOptions& options) {
  // A login's hello carries the password: this copy, and the frame encoded
  // from it, are wiped on every way out.
  base::WipeOnExit wipe_password(hello.Password);
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  // Pin and signer are checked before the dial, so a bad endpoint or identity fails without a
  // connection.
  QUARN_ASSIGN_OR_RETURN(PinnedTLS tls, pinnedTLS(endpoint, clock));
  if (!identity.Signer) return base::Fail(ErrNoUsableKey);

  auto [step_ctx, cancel] = base::WithTimeout(ctx, options.Timeout);
  struct CancelOnExit {
    base::CancelFunc F;
    ~CancelOnExit() { F(); }
  } release{cancel};

  DialConfig config;
  config.Host = endpoint.Host;
  config.Port = endpoint.Port;
  config.Path = "/relay/v1";
  config.Subprotocol = std::string(kSubprotocol);
  // The lambda holds its own copy of the pin; the clock behind it is still the caller's.
  config.Verify = [tls](base::ByteView der) { return tls.Check(der); };
  config.HandshakeTimeout = options.Timeout;
  config.BufferSize = kSocketBufferSize;
  auto dialed = DialWebSocket(step_ctx, config);
  if (!dialed) {
    const base::Error& err = dialed.error();
    if (const auto* status = err.As<HTTPStatus>()) {
      return base::Fail(base::WrapAs("relay answered " + status->Text, err));
    }
    // The LAN-access gate tells an unreachable relay from a refusal by this.
    // The caller's time limit running out on a connect that got no answer
    // leaves the relay unreachable; only the caller's cancellation does not.
    const bool cancelled = ctx.Done() && !base::Is(*ctx.Err(), base::ErrDeadlineExceeded);
    if (hello.Role == "viewer_policy" && IsConnectFailure(err) && !cancelled) {
      return base::Fail(base::Error::WithDetail(
          Unreachable{}, ErrUnreachable.Message() + ": " + err.Message(), {ErrUnreachable, err}));
    }
    return base::Fail(err);
  }
  WebSocketPtr ws = std::move(*dialed);
  WebSocket* raw = ws.get();
  // Declared after the cancel guard and so destroyed before it: the cancel made on the way out
  // must not close a socket just handed to the caller.
  base::OnDoneGuard close_on_cancel(step_ctx, [raw] { raw->Close(); });

  if (ws->Subprotocol() != kSubprotocol) return base::Fail(ErrProtocolRefused);
  ws->SetReadLimit(kControlReadLimit);
  // One deadline for the steps together, not a fresh one per frame; the proof's write alone
  // replaces its write deadline through writeControlText.
  auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  ws->SetReadDeadline(deadline);
  ws->SetWriteDeadline(deadline);

  hello.Type = "hello";
  hello.SPKI = base::Base64Encode(identity.SPKI);
  // Encoded once: the same bytes are sent and hashed. Encoding again for the digest could differ,
  // for instance in key order, and the proof would not match.
  std::string frame = base::json::Encode(hello);
  base::WipeOnExit wipe_frame(frame);  // after the proof, which signs its bytes
  if (auto st = ws->Write(FrameKind::kText, base::AsBytes(frame)); !st) {
    return base::Fail(stepError(step_ctx, st.error()));
  }

  ControlFrame challenge = readControl(*ws);
  if (challenge.Err) return base::Fail(stepError(step_ctx, *challenge.Err));
  if (challenge.Msg.Type != "challenge") return base::Fail(ErrNoChallenge);
  auto nonce = base::Base64Decode(challenge.Msg.Nonce);
  if (!nonce || nonce->size() != 32) return base::Fail(ErrInvalidChallenge);

  base::Bytes digest = challengeDigest(endpoint.Host, base::AsBytes(frame), *nonce);
  QUARN_ASSIGN_OR_RETURN(base::Bytes signature, identity.Signer->SignDigest(digest));
  if (auto st = writeControl(*ws, Proof{.Signature = base::Base64Encode(signature)}); !st) {
    return base::Fail(stepError(step_ctx, st.error()));
  }

  ControlFrame reply = readControl(*ws);
  if (reply.Err) return base::Fail(stepError(step_ctx, *reply.Err));

  // The write deadline is cleared, but the read deadline stays on the returned socket, so a caller
  // that reads on sets its own first.
  ws->SetWriteDeadline(std::nullopt);
  // A cancellation that arrives just after the reply may have closed the socket already; this
  // keeps it from being returned as a success.
  if (auto e = step_ctx.Err()) return base::Fail(*e);
  return Opened{std::move(ws), std::move(reply.Msg)};
}

ControlFrame readControl(WebSocket& ws) {
  ControlFrame out;
  auto frame = ws.Read();
  if (!frame) {
    out.Err = frame.error();
    return out;
  }
  if (frame->Kind != FrameKind::kText) {
    out.Err = ErrUnexpectedMessage;
    return out;
  }
  auto msg = decodeMessage(base::AsText(frame->Data));
  if (!msg) {
    out.Err = msg.error();
    return out;
  }
  out.Msg = std::move(*msg);
  // An error naming a session or an agent belongs to one waiting request.
  if (out.Msg.Type == "error" && out.Msg.Session.empty() && out.Msg.Agent.Key.empty()) {
    out.Err = RefusalOf(out.Msg);
  }
  return out;
}

base::Status writeControlText(WebSocket& ws, std::string_view text) {
  // The deadline is not cleared after the write; each call starts a new one.
  ws.SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
  return ws.Write(FrameKind::kText, base::AsBytes(text));
}

}  // namespace quarn::relay
