/*
 * Runs a scripted TLS peer inside the test process. The constructor opens the listener and starts
 * an accept thread, which gives every connection its own handler thread. A handler does the TLS
 * handshake, picks the update or session opening by the negotiated protocol, and queues the
 * channel only if that opening succeeds; the test takes it from the queue through Next(). One
 * mutex guards the state shared by these threads, and one condition variable wakes Next(). The
 * destructor has to stop accepting first, then close channels, then join the handlers.
 */
#include "internal/transport/fake_agent.h"

#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/proto/frame.h"
#include "internal/testkit/certs.h"
#include "internal/transport/fake_update_agent.h"

namespace quarn::transport::testing {

proto::Status FakeAgentOpening::Answer(std::uint8_t code, std::string text) {
  proto::Status s;
  s.Code = code;
  s.Text = std::move(text);
  return s;
}

// --- FakeAgentChannel --------------------------------------------------------

FakeAgentChannel::FakeAgentChannel(std::unique_ptr<base::tls::TLSStream> stream, std::size_t index)
    : stream_(std::move(stream)), index_(index) {}

FakeAgentChannel::~FakeAgentChannel() { Close(); }

std::string FakeAgentChannel::Protocol() const { return stream_->Protocol(); }

// A session channel reports the role from the client's own hello, whatever EditHello put in the
// agent's answer. An update channel has no hello, so its open frame decides: "companion" counts as
// kVideo, anything else as kControl.
proto::ChannelRole FakeAgentChannel::Role() const {
  if (hello_) return hello_->Role;
  return open_ && open_->Role == "companion" ? proto::ChannelRole::kVideo
                                             : proto::ChannelRole::kControl;
}

base::Status FakeAgentChannel::Send(const proto::Message& m) {
  return proto::WriteMsg(*stream_, m);
}

base::Result<proto::MessagePtr> FakeAgentChannel::Receive(std::chrono::milliseconds timeout) {
  stream_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  auto m = proto::ReadMsg(*stream_);
  // The deadline stays on the stream until cleared, so leaving it would make a later, unrelated
  // read time out.
  stream_->SetReadDeadline(std::nullopt);
  return m;
}

bool FakeAgentChannel::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  stream_->SetReadDeadline(until);
  std::uint8_t buf[4096];
  for (;;) {
    auto n = stream_->Read(buf);
    if (!n) {
      stream_->SetReadDeadline(std::nullopt);
      // Any read error other than a timeout counts as closed, so a broken connection also returns
      // true.
      return !base::Is(n.error(), base::ErrTimeout);
    }
  }
}

base::StreamPtr FakeAgentChannel::TakeStream() {
  std::lock_guard lock(take_mu_);
  return std::move(stream_);
}

void FakeAgentChannel::Close() {
  std::lock_guard lock(take_mu_);
  // The stream is null once TakeStream() has moved it out; closing is then a no-op and the new
  // owner's stream stays open.
  if (stream_) (void)stream_->Close();
}

// --- FakeAgent ---------------------------------------------------------------

struct FakeAgent::Impl {
  FakeAgentOptions Options;
  std::unique_ptr<base::Listener> Listener;
  base::Context Ctx = base::Context::Background();
  base::CancelFunc Stop;

  // Guards Stopping, Connections, Hellos, Ready, All and Handlers. Options is set before the
  // acceptor starts and is read without the lock.
  mutable std::mutex Mu;
  std::condition_variable Cv;
  bool Stopping = false;
  int Connections = 0;
  std::vector<proto::Hello> Hellos;
  std::deque<std::shared_ptr<FakeAgentChannel>> Ready;
  // Weak references, so a channel dropped by its handler and the test is destroyed, and thereby
  // closed, at once instead of living until the agent ends.
  std::vector<std::weak_ptr<FakeAgentChannel>> All;
  std::vector<std::jthread> Handlers;
  std::jthread Acceptor;

  const base::tls::KeyPair& CertificateFor(std::size_t index) const {
    // Needs a non-empty list, which the constructor ensures; otherwise size() - 1 would wrap
    // around. With two certificates, connection 0 gets the first, and connections 1 and 5 both get
    // the second.
    return Options.Certificates[std::min(index, Options.Certificates.size() - 1)];
  }

  void AcceptLoop() {
    for (;;) {
      auto conn = Listener->Accept(Ctx);
      if (!conn) return;
      std::lock_guard lock(Mu);
      // Checked under Mu, so a connection accepted while the agent stops is dropped before it is
      // counted or given a thread.
      if (Stopping) return;
      auto index = static_cast<std::size_t>(Connections++);
      Handlers.emplace_back(
          [this, raw = std::move(*conn), index]() mutable { Handle(std::move(raw), index); });
    }
  }

  void Handle(base::StreamPtr raw, std::size_t index) {
    base::tls::Chain client_chain;
    base::tls::ServerConfig config;
    config.Certificate = CertificateFor(index);
    config.ALPN = Options.ALPN;
    config.RequestClientCertificate = Options.RequestClientCertificate;
    // Accepts whatever chain the client presents and only keeps a copy for ClientCertificates();
    // the chain stays empty if the callback does not run.
    config.VerifyPeer = [&client_chain](const base::tls::Chain& chain) {
      client_chain = chain;
      return base::Ok();
    };
    auto tls = base::tls::Server(Ctx, std::move(raw), config);
    if (!tls) return;
    auto channel = std::make_shared<FakeAgentChannel>(std::move(*tls), index);
    channel->client_chain_ = std::move(client_chain);
    {
      std::lock_guard lock(Mu);
      // Checking Stopping and registering in All happen under one lock. Either the destructor
      // finds this channel in All and closes it, or the handler sees Stopping and gives up.
      if (Stopping) return;
      All.push_back(channel);
    }
    bool handed = channel->Protocol() == "quarn-remote-update/1" ? OpenUpdate(*channel)
                                                                 : OpenSession(*channel);
    if (!handed) return;
    std::lock_guard lock(Mu);
    Ready.push_back(std::move(channel));
    Cv.notify_all();
  }

  bool OpenUpdate(FakeAgentChannel& ch) {
    updatewire::Open open;
    if (!updatewire::ReadJSON(ch.Stream(), updatewire::kOpen, open)) return false;
    ch.open_ = open;
    if (Options.Update) {
      Options.Update->Serve(ch.Stream(), open);
      // False keeps the channel out of Ready: Serve has already held the whole conversation on
      // this thread.
      return false;
    }
    if (open.Role == "main") {
      for (const auto& st : Options.UpdateStates) {
        if (!updatewire::WriteJSON(ch.Stream(), updatewire::kState, st)) return false;
      }
    }
    return true;
  }

  bool OpenSession(FakeAgentChannel& ch) {
    auto first = proto::ReadMsg(ch.Stream());
    if (!first) return false;
    const auto* client = proto::MessageAs<proto::Hello>(*first);
    if (client == nullptr) return false;
    ch.hello_ = *client;
    {
      std::lock_guard lock(Mu);
      // Recorded before the delay and the refusal, so Hellos() also lists clients that were turned
      // away.
      Hellos.push_back(*client);
    }
    auto it = Options.ByRole.find(client->Role);
    const FakeAgentOpening& o = it != Options.ByRole.end() ? it->second : Options.Opening;
    if (o.Delay.count() > 0 && Ctx.WaitFor(o.Delay)) return false;

    if (auto refusal = Options.Refuse ? Options.Refuse(*client) : std::nullopt) {
      // A refused channel is not handed to the test.
      (void)ch.Send(*refusal);
      return false;
    }
    if (o.RawInsteadOfHello) {
      // Raw bytes or a status replace the hello and the Statuses after it, but the script still
      // runs and the channel still reaches Next().
      if (!base::WriteAll(ch.Stream(), *o.RawInsteadOfHello)) return false;
    } else if (o.StatusInsteadOfHello) {
      if (!ch.Send(*o.StatusInsteadOfHello)) return false;
    } else {
      proto::Hello hello;
      hello.Kind = client->Kind;
      hello.Role = client->Role;
      hello.SessionID = client->SessionID;
      hello.Codecs = Options.Codecs;
      hello.Hostname = Options.Hostname;
      hello.Username = Options.Username;
      hello.QuarnID = Options.QuarnID;
      hello.Description = Options.Description;
      if (o.EditHello) o.EditHello(hello);
      if (!ch.Send(hello)) return false;
      for (const auto& st : o.Statuses) {
        if (!ch.Send(st)) return false;
      }
    }
    if (o.Script) o.Script(ch);
    return true;
  }
};

FakeAgent::FakeAgent(FakeAgentOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->Options = std::move(options);
  if (impl_->Options.Certificates.empty()) {
    testkit::CertSpec spec;
    spec.CommonName = "agent-host";
    testkit::Cert cert = testkit::MakeCert(spec);
    impl_->Options.Certificates.emplace_back(cert.X509.get(), cert.Key.get());
  }
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  impl_->Ctx = ctx;
  impl_->Stop = stop;
  auto listener = base::ListenTCP("127.0.0.1", impl_->Options.Port);
  if (!listener) {
    // Loopback is always there in tests; without it nothing can be tested.
    std::fprintf(stderr, "fake agent: %s\n", listener.error().Message().c_str());
    std::abort();
  }
  impl_->Listener = std::move(*listener);
  // The thread uses the Impl directly, so options, context and listener must be in place before it
  // starts. The destructor joins it before the Impl goes away.
  impl_->Acceptor = std::jthread([impl = impl_.get()] { impl->AcceptLoop(); });
}

FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(impl_->Mu);
    impl_->Stopping = true;
  }
  impl_->Stop();
  (void)impl_->Listener->Close();
  // Once the acceptor has ended, nothing can add to Handlers, so the swap below catches every
  // handler thread.
  if (impl_->Acceptor.joinable()) impl_->Acceptor.join();
  std::vector<std::jthread> handlers;
  std::vector<std::weak_ptr<FakeAgentChannel>> all;
  {
    std::lock_guard lock(impl_->Mu);
    handlers.swap(impl_->Handlers);
    all.swap(impl_->All);
  }
  for (auto& w : all) {
    // Closing ends reads and writes that handlers may be blocked in; without it the join below
    // could hang.
    if (auto ch = w.lock()) ch->Close();
  }
  // Joined without holding Mu, because a finishing handler takes Mu to queue its channel and would
  // deadlock.
  handlers.clear();  // joins
}

std::string FakeAgent::Address() const { return "127.0.0.1:" + std::to_string(Port()); }
std::uint16_t FakeAgent::Port() const { return impl_->Listener->Port(); }

std::string FakeAgent::Key(std::size_t connection) const {
  X509* cert = impl_->CertificateFor(connection).Cert();
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the DER buffer itself, which is why it is freed below.
  // An encoding failure yields an empty string.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return {};
  std::string hex = testkit::Sha256Hex(base::ByteView(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return hex;
}

base::Result<std::shared_ptr<FakeAgentChannel>> FakeAgent::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->Mu);
  if (!impl_->Cv.wait_for(lock, timeout, [&] { return !impl_->Ready.empty(); })) {
    return base::Fail(base::ErrTimeout);
  }
  auto ch = std::move(impl_->Ready.front());
  impl_->Ready.pop_front();
  return ch;
}

std::vector<proto::Hello> FakeAgent::Hellos() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Hellos;
}

int FakeAgent::Connections() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Connections;
}

// The length goes out in big-endian order: 258 becomes the bytes 0, 0, 1, 2. Nothing checks it
// against a real payload, so a test can announce any size.
base::Bytes FakeAgent::Header(std::uint8_t version, std::uint8_t kind, std::uint32_t length) {
  return {version,
          kind,
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

}  // namespace quarn::transport::testing
