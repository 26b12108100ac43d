// An agent on loopback for session tests: a TLS 1.3 server that speaks the
// session protocol through the project's own codec and the update protocol
// through its own frames, with scripted ways to open (or refuse) a channel.
//
// Each accepted connection runs on the agent's own thread: TLS, then for a
// session channel the client's hello, the scripted answer (hello, statuses,
// or something broken in their place) and the channel's script; for an
// update channel the open frame and the scripted states. Channels that got
// that far are handed to the test through Next(), in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"
#include "internal/proto/core_messages.h"
#include "internal/proto/message.h"
#include "internal/updatewire/updatewire.h"

namespace quarn::transport::testing {

class FakeAgentChannel;
class FakeUpdateAgent;

// How the agent answers a client's hello on one channel.
struct FakeAgentOpening {
  // Edits the agent's hello before it is sent (another host name, role,
  // session identifier...). The hello starts as the agent's metadata with
  // the client's kind, role and session identifier.
  std::function<void(proto::Hello&)> EditHello;
  // Sent in place of the hello: a refusal before the hello.
  std::optional<proto::Status> StatusInsteadOfHello;
  // Raw bytes sent in place of the hello (a wrong protocol byte, an
  // oversized header: see Header()).
  std::optional<base::Bytes> RawInsteadOfHello;
  // The answers after the hello, in order: {Accept()} opens at once,
  // {Pending(), Accept()} asks the user first. Empty sends none and leaves
  // the client waiting.
  std::vector<proto::Status> Statuses = {Accept()};
  // Waits this long after the client's hello before answering.
  std::chrono::milliseconds Delay{0};
  // Runs on the agent's thread once the statuses went out, before the
  // channel is handed to Next().
  std::function<void(FakeAgentChannel&)> Script;

  static proto::Status Answer(std::uint8_t code, std::string text = "");
  static proto::Status Accept() { return Answer(0); }
  static proto::Status Pending(std::string text = "asking the user") {
    return Answer(3, std::move(text));
  }
};

struct FakeAgentOptions {
  // The loopback port to listen on; 0 takes a free one. A port given again
  // after the previous agent on it ended (a restarted agent) is taken over.
  std::uint16_t Port = 0;
  // Application protocols the agent accepts; the default knows sessions and
  // updates. An empty list negotiates none.
  std::vector<std::string> ALPN = {"quarn-remote/48", "quarn-remote-update/1"};
  // The agent's certificate by connection order (first connection, second,
  // ...; the last one serves every later connection). Empty: one P-256
  // self-signed certificate made at start.
  std::vector<base::tls::KeyPair> Certificates;
  // Ask the client for a certificate.
  bool RequestClientCertificate = false;
  // The metadata of the agent's hellos.
  std::string Hostname = "agent-host";
  std::string Username = "agent-user";
  std::string QuarnID = "0a1-f9c";
  std::string Description = "Test agent";
  std::vector<proto::Codec> Codecs = {proto::Codec::kAV1, proto::Codec::kHEVC, proto::Codec::kH264};
  // How each role's channels open; roles not listed use `Opening`.
  FakeAgentOpening Opening;
  std::map<proto::ChannelRole, FakeAgentOpening> ByRole;
  // Decides, per client hello and on the agent's thread, whether the
  // channel is refused with a status in place of the hello (a test may
  // change its mind between connections); none follows the opening.
  std::function<std::optional<proto::Status>(const proto::Hello&)> Refuse;
  // States sent on an update connection's main stream after its open frame.
  std::vector<updatewire::State> UpdateStates = {[] {
    updatewire::State ready;
    ready.Current = "ready";
    return ready;
  }()};
  // When set, it holds the update conversation of every update connection
  // in place of UpdateStates, and such channels are not handed to Next().
  std::shared_ptr<FakeUpdateAgent> Update;
};

// One channel as the agent sees it. Thread-safe to hand between threads;
// one reader and one writer at a time.
class FakeAgentChannel {
 public:
  FakeAgentChannel(std::unique_ptr<base::tls::TLSStream> stream, std::size_t index);
  ~FakeAgentChannel();

  // Negotiated application protocol.
  std::string Protocol() const;
  bool IsUpdate() const { return open_.has_value(); }
  // The client's hello (session channels).
  const proto::Hello& ClientHello() const { return *hello_; }
  proto::ChannelRole Role() const;
  // The open frame (update channels).
  const updatewire::Open& UpdateOpen() const { return *open_; }
  // The client's certificates, leaf first (empty when none was sent).
  const base::tls::Chain& ClientCertificates() const { return client_chain_; }
  // Order of the connection at the agent, from 0.
  std::size_t Index() const { return index_; }

  base::Status Send(const proto::Message& m);
  // The next message; base::ErrTimeout when none comes in time, base::ErrEOF
  // once the client closed the channel.
  base::Result<proto::MessagePtr> Receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the client closes the channel (true) or the time runs out;
  // messages on the way are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  base::Stream& Stream() { return *stream_; }
  // Hands the channel's TLS stream over, for a peer of the test's own (a
  // sync channel run by the test's end of the sync protocol). Afterwards only
  // ClientHello, Role, Index and ClientCertificates may be used, and the
  // agent no longer closes the stream when it stops.
  base::StreamPtr TakeStream();
  void Close();

 private:
  friend class FakeAgent;
  // Guards the stream's hand-over against the agent's close at its end.
  std::mutex take_mu_;
  std::unique_ptr<base::tls::TLSStream> stream_;
  std::size_t index_;
  std::optional<proto::Hello> hello_;
  std::optional<updatewire::Open> open_;
  base::tls::Chain client_chain_;
};

class FakeAgent {
 public:
  explicit FakeAgent(FakeAgentOptions options = {});
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // "127.0.0.1:port".
  std::string Address() const;
  std::uint16_t Port() const;
  // Key fingerprint (lower-case hex SHA-256 of the SPKI) of the certificate
  // that serves the n-th connection.
  std::string Key(std::size_t connection = 0) const;

  // The next channel that opened as scripted, in arrival order.
  // base::ErrTimeout when none comes in time.
  base::Result<std::shared_ptr<FakeAgentChannel>> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Client hellos received so far, in arrival order.
  std::vector<proto::Hello> Hellos() const;
  // TCP connections accepted so far.
  int Connections() const;

  // A frame header: protocol byte, kind and announced length.
  static base::Bytes Header(std::uint8_t version, std::uint8_t kind, std::uint32_t length);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::transport::testing
