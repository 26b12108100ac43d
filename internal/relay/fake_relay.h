// A relay server on loopback for tests: WebSocket over TLS with a certificate
// of chosen validity, the hello / challenge / proof opening with the proof
// checked, and switches for the ways a relay can misbehave. Each opened
// socket is handed to the test as a FakeRelayPeer that sends and reads
// frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/stream.h"
#include "internal/testkit/certs.h"

namespace quarn::relay::testing {

// What a client sent to open a socket.
struct FakeRelayHello {
  std::string Text;  // the hello frame exactly as received
  base::json::Value JSON;
  std::string Role;
  std::string Fingerprint;  // SHA-256 of the hello's SPKI, lower-case hex
};

// A data frame the relay received.
struct FakeRelayFrame {
  bool IsText = false;
  base::Bytes Data;
  std::string Text() const { return std::string(base::AsText(Data)); }
};

// The close frame a client sent.
struct FakeRelayClose {
  std::uint16_t Code = 0;
  std::chrono::steady_clock::time_point At;
};

struct FakeRelayOptions {
  // Validity of the relay's certificate.
  std::chrono::system_clock::time_point NotBefore =
      std::chrono::system_clock::now() - std::chrono::minutes(5);
  std::chrono::system_clock::time_point NotAfter =
      std::chrono::system_clock::now() + std::chrono::hours(24);
  // Echo the "quarn-relay/2" subprotocol when the client offers it.
  bool EchoSubprotocol = true;
  // Answer the upgrade with this HTTP status instead of switching protocols.
  int UpgradeStatus = 0;
  std::size_t NonceLength = 32;
  // The type of the challenge message, and whether it goes in a binary frame.
  std::string ChallengeType = "challenge";
  bool ChallengeBinary = false;
  // Replaces the challenge by this message when set.
  std::optional<base::json::Value> InsteadOfChallenge;
  // The first reply after a valid proof; nullopt sends nothing, so the test
  // answers through the peer. Unset: {"type":"ok","fingerprint":<the hello's>}.
  std::function<std::optional<base::json::Value>(const FakeRelayHello&)> Reply;
};

class FakeRelayPeer {
 public:
  struct Impl;
  explicit FakeRelayPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const FakeRelayHello& Hello() const;
  bool ProofValid() const;

  base::Status SendText(std::string_view text);
  base::Status SendJSON(const base::json::Value& v);
  base::Status SendBinary(base::ByteView data);
  base::Status Ping(std::string_view payload = "");
  // Sends a close frame and completes the closing handshake.
  base::Status Close(std::uint16_t code, std::string_view reason = "");
  // Ends the TCP connection without a close frame.
  void Drop();
  // Sends a close frame and ends the TCP connection at once, without waiting
  // for the client's answer or closing TLS politely.
  base::Status CloseAndDrop(std::uint16_t code);

  // The next data frame from the client. base::ErrTimeout when none arrives
  // in time, base::ErrEOF once the socket has ended.
  base::Result<FakeRelayFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The client's close frame, once it arrives.
  std::optional<FakeRelayClose> WaitClose(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the client has answered n pings in all.
  bool WaitPongs(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<Impl> impl_;
};

class FakeRelay {
 public:
  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string Host() const { return "127.0.0.1"; }
  std::uint16_t Port() const;
  // "127.0.0.1:port".
  std::string Address() const;
  // SHA-256 of the certificate's DER, lower-case hex.
  std::string Pin() const;
  // "127.0.0.1:port#pin".
  std::string ViewerString() const;
  const testkit::Cert& Certificate() const;

  // The next socket whose opening finished (hello, challenge, proof and the
  // reply), in arrival order. base::ErrTimeout when none comes in time.
  base::Result<std::shared_ptr<FakeRelayPeer>> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Hello frames received, and proofs that verified.
  int Hellos() const;
  int ValidProofs() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::relay::testing
