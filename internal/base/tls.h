// TLS 1.3 over any Stream, on OpenSSL. The standard chain verification is
// replaced by a caller's check that sees the peer's certificates during the
// handshake and can fail it. A TLS stream is a Stream itself, so framed
// channels run over it the same way as over plain TCP or a relayed channel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::base::tls {

// A certificate chain (leaf first) with the leaf's private key. Holds its own
// references to the OpenSSL objects.
class KeyPair {
 public:
  KeyPair() = default;
  // Takes new references to cert and key.
  KeyPair(X509* cert, EVP_PKEY* key, std::vector<X509*> intermediates = {});
  ~KeyPair();
  KeyPair(const KeyPair& o);
  KeyPair& operator=(const KeyPair& o);
  KeyPair(KeyPair&& o) noexcept;
  KeyPair& operator=(KeyPair&& o) noexcept;

  // Parses PEM text: certificates (leaf first) and one private key, in one
  // text or two.
  static Result<KeyPair> FromPEM(std::string_view cert_pem, std::string_view key_pem);

  X509* Cert() const { return cert_; }
  EVP_PKEY* Key() const { return key_; }
  const std::vector<X509*>& Intermediates() const { return chain_; }
  explicit operator bool() const { return cert_ != nullptr && key_ != nullptr; }
  // DER of the leaf certificate.
  Bytes CertDER() const;

 private:
  void release();
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::vector<X509*> chain_;
};

// The peer's certificates as sent, leaf first, in DER.
using Chain = std::vector<Bytes>;
using VerifyFunc = std::function<Status(const Chain& peer)>;

struct ClientConfig {
  // Application protocols offered, in order.
  std::vector<std::string> ALPN;
  // Runs during the handshake; an error fails the handshake and is what the
  // handshake returns. Required: there is no other verification.
  VerifyFunc VerifyPeer;
  // Picks the certificate to present when the server asks for one; runs after
  // VerifyPeer. Nullopt presents none.
  std::function<std::optional<KeyPair>()> ClientCertificate;
};

struct ServerConfig {
  KeyPair Certificate;
  // Protocols accepted, in the server's order of preference. A client that
  // offers protocols of which none is here is refused with the
  // no-application-protocol alert; an empty list negotiates none.
  std::vector<std::string> ALPN;
  // Ask the client for a certificate (not required).
  bool RequestClientCertificate = false;
  // Check of the client's certificates when it sent any.
  VerifyFunc VerifyPeer;
};

// What kind of protocol failure a TLS error was, as a detail the error
// carries (Error::As<TLSFailure>): the peer does not speak TLS (a bad record
// header), or it sent an alert. Retrying the same peer cannot mend either.
enum class TLSFailureKind { kRecordHeader, kAlert };
struct TLSFailure {
  TLSFailureKind Kind = TLSFailureKind::kRecordHeader;
};

// Handshake failures the peer signalled with the no-application-protocol
// alert, with the texts other TLS stacks print for them.
inline constexpr std::string_view kNoApplicationProtocol = "tls: no application protocol";
inline constexpr std::string_view kUnsupportedProtocols =
    "tls: client requested unsupported application protocols";

class TLSStream : public Stream {
 public:
  ~TLSStream() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(ByteView data) override;
  // Seals the same records one Write of the joined pieces would, straight
  // from the pieces.
  Result<std::size_t> WriteV(std::span<const ByteView> pieces) override;
  // Sends close_notify when the write side is free, then closes the stream
  // below; unblocks a blocked Read or Write.
  Status Close() override;
  void SetReadDeadline(std::optional<SteadyTime> deadline) override;
  void SetWriteDeadline(std::optional<SteadyTime> deadline) override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;

  // The negotiated application protocol, empty when none.
  std::string Protocol() const;
  // The peer's certificates, leaf first (empty when it sent none).
  Chain PeerCertificates() const;
  Stream& Underlying() { return *raw_; }

  struct Impl;  // OpenSSL state, private to tls.cpp

 private:
  explicit TLSStream(std::unique_ptr<Impl> impl, StreamPtr raw);
  Status flushLocked();  // write_mu_ held
  // Write and WriteV: records cut from the pieces' concatenation.
  Result<std::size_t> writePieces(std::span<const ByteView> pieces);

  std::unique_ptr<Impl> impl_;
  StreamPtr raw_;

  friend Result<std::unique_ptr<TLSStream>> newTLSStream(std::unique_ptr<Impl>, StreamPtr);
};

// Runs the client handshake over `raw`. The end of ctx closes the stream and
// fails the handshake; deadlines set on `raw` beforehand bound it too. On
// failure the stream is closed.
Result<std::unique_ptr<TLSStream>> Client(const Context& ctx, StreamPtr raw,
                                          const ClientConfig& config);
// The server side (the test agents and the loopback broker use it).
Result<std::unique_ptr<TLSStream>> Server(const Context& ctx, StreamPtr raw,
                                          const ServerConfig& config);

}  // namespace quarn::base::tls
