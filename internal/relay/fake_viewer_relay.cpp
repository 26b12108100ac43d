// The account side of the fake relay, written against FakeRelayPeer: no
// WebSocket code of its own.
#include "internal/relay/fake_viewer_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/chan.h"
#include "internal/base/text.h"
#include "internal/relay/trust.h"

namespace quarn::relay::testing {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// Plays the account side on top of FakeRelay: it issues client certificates from its own CA and
// picks the first reply by the role in the hello. A serving thread then takes the opened peers and
// gives each a thread, which answers control requests, forwards bytes to an agent over TCP or
// completes an AI login. Mu guards what those threads share with the test's calls, such as the
// hello log and the newest control socket. Loops wait at most this long per read, so they notice
// Stop soon after it is set.
constexpr auto kPoll = 50ms;

int dialTCP(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct FakeViewerRelay::Impl {
  explicit Impl(FakeViewerRelayOptions opts) : Options(std::move(opts)) {
    testkit::CertSpec spec;
    spec.CommonName = "quarn-fake-relay-ca";
    spec.IsCA = true;
    spec.KeyUsage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
    CACert = testkit::MakeCert(spec);
    FakeRelayOptions relay_options;
    relay_options.Reply = [this](const FakeRelayHello& h) { return FirstReply(h); };
    Relay = std::make_unique<FakeRelay>(std::move(relay_options));
    // Started last because Serve uses Relay at once.
    Server = std::jthread([this] { Serve(); });
  }

  // Stop is set before the lock is taken, and the shutdowns and drops wake threads blocked on a
  // socket. Server is joined first, so that nothing can add to Threads afterwards.
  ~Impl() {
    Stop.store(true);
    {
      std::lock_guard lock(Mu);
      for (int fd : Fds) ::shutdown(fd, SHUT_RDWR);
      for (auto& p : Peers) p->Drop();
    }
    Server.join();
    // The threads are moved out and joined without holding Mu, because a data thread may still
    // need the lock to register its descriptor.
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(Mu);
      threads = std::move(Threads);
    }
    threads.clear();
    // Closed after the joins, so a descriptor number cannot be reused while a thread still reads
    // or writes it.
    for (int fd : Fds) ::close(fd);
    Relay.reset();
  }

  // Signs a viewer certificate for the public key in the given base64 SPKI. Input that doesn't
  // decode or parse gives empty bytes, not an error.
  base::Bytes Issue(std::string_view spki_base64) {
    auto spki = base::Base64Decode(spki_base64);
    if (!spki) return {};
    const unsigned char* p = spki->data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki->size()));
    if (key == nullptr) return {};
    auto now = std::chrono::system_clock::now();
    testkit::CertSpec spec;
    spec.CommonName = "viewer";
    spec.Emails = {Options.Email};
    spec.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
    spec.ExtKeyUsage = {"clientAuth"};
    spec.Serial = ++Serial;
    // Copied under the lock, since SetAIGrant may replace it while a socket thread is issuing.
    std::optional<base::Bytes> grant;
    {
      std::lock_guard lock(Mu);
      grant = Options.AIGrant;
    }
    if (grant) {
      // With a grant, the certificate is valid for six minutes in all, five of them already past,
      // and Options.Span is not used. The grant goes in as raw DER in hex: bytes 30 00 become
      // "critical,DER:3000".
      spec.NotBefore = now - 300s;
      spec.NotAfter = now + 60s;
      spec.Extensions = {{kAIGrantOID, "critical,DER:" + base::text::LowerHex(*grant)}};
    } else {
      spec.NotBefore = now - 5min;
      spec.NotAfter = now + Options.Span;
    }
    return testkit::MakeCertForKey(spec, testkit::KeyPtr(key), &CACert).DER;
  }

  json::Value Credentials(const FakeRelayHello& h, std::string type) {
    json::Value v{{"type", std::move(type)},
                  {"certificate", base::Base64Encode(Issue(h.JSON.value("spki", "")))},
                  {"ca", base::Base64Encode(CACert.DER)},
                  {"email", Options.Email},
                  {"lan_access", Options.LANAccess}};
    // Taken after the certificate is made: Issue locks Mu itself, and std::mutex is not recursive.
    std::lock_guard lock(Mu);
    if (Options.AIGrant) v["ai_parent_login"] = true;
    return v;
  }

  // Runs as FakeRelay's Reply callback, before Serve gets the peer. The hello is logged before
  // Options.Reply runs, so a login that the test refuses is in the log too.
  std::optional<json::Value> FirstReply(const FakeRelayHello& h) {
    json::Value reply;
    if (h.Role == "login") {
      reply = Credentials(h, "logged_in");
    } else if (h.Role == "viewer") {
      reply = Credentials(h, "ok");
      reply["fingerprint"] = h.Fingerprint;
    } else if (h.Role == "viewer_policy") {
      reply = Credentials(h, "policy");
    } else if (h.Role == "ai_login") {
      reply = json::Value{{"type", "ai_pending"}, {"code", Options.AICode}};
    } else if (h.Role == "ai_logout") {
      reply = json::Value{{"type", "error"}, {"code", "logged_out"}};
    } else {
      reply = json::Value{{"type", "ok"}, {"fingerprint", h.Fingerprint}};
    }
    {
      std::lock_guard lock(Mu);
      HelloLog.push_back(h);
    }
    if (Options.Reply) return Options.Reply(h, std::move(reply));
    return reply;
  }

  // Mu is held while the peer is recorded and its thread started. The thread keeps its own
  // shared_ptr, so the references passed to the serving methods stay valid until they return.
  // Roles without a serving method end their thread at once, but Peers keeps the socket.
  void Serve() {
    while (!Stop.load()) {
      auto peer = Relay->Next(kPoll);
      if (!peer) continue;
      std::lock_guard lock(Mu);
      Peers.push_back(*peer);
      if ((*peer)->Hello().Role == "viewer") {
        Control = *peer;
        ++ViewerPeers;
        Cv.notify_all();
      }
      Threads.emplace_back([this, p = *peer] {
        const std::string& role = p->Hello().Role;
        if (role == "viewer") ServeControl(*p);
        if (role == "viewer_data") data(*p);
        if (role == "ai_login") ServeAILogin(*p);
      });
    }
  }

  std::vector<json::Value> DefaultAnswer(const json::Value& req, FakeRelayPeer& p) {
    std::string type = req.value("type", "");
    if (type == "find") {
      std::string id = req.value("quarn_id", "");
      const std::string& key = Options.AgentKey;
      // The id is the first six characters of the agent key with a dash in the middle, in any
      // case: key "3fa9c1..." answers to "3FA-9C1".
      if (key.size() >= 6 && base::text::EqualFold(id, key.substr(0, 3) + "-" + key.substr(3, 3))) {
        return {json::Value{{"type", "found"}, {"agent", {{"fingerprint", key}, {"name", "pc"}}}}};
      }
      return {json::Value{{"type", "error"}, {"code", "not_found"}}};
    }
    if (type == "connect") {
      return {json::Value{{"type", "session"}, {"session", "s" + std::to_string(++Sessions)}}};
    }
    if (type == "renew") {
      // Uses the hello that opened this socket, so the new certificate is for the same key but
      // carries the grant set now.
      json::Value v = Credentials(p.Hello(), "certificate");
      return {v};
    }
    if (type == "logout") return {json::Value{{"type", "logged_out"}}};
    return {};
  }

  std::shared_ptr<FakeRelayPeer> CurrentControl();

  // Second step of an AI login, after the "ai_pending" first reply. An AIAnswer that returns
  // nullopt leaves the client waiting.
  void ServeAILogin(FakeRelayPeer& p) {
    json::Value v = Credentials(p.Hello(), "logged_in");
    v["account"] = Options.AIAccount;
    v["ai_parent_login"] = true;
    std::optional<json::Value> answer = std::move(v);
    if (Options.AIAnswer) answer = Options.AIAnswer(p.Hello(), std::move(*answer));
    if (answer) (void)p.SendJSON(*answer);
  }

  // Pings the socket when PingEvery has passed since `last`.
  void KeepAlive(FakeRelayPeer& p, std::chrono::steady_clock::time_point& last) {
    if (Options.PingEvery <= std::chrono::milliseconds::zero()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < Options.PingEvery) return;
    last = now;
    (void)p.Ping();
  }

  void ServeControl(FakeRelayPeer& p) {
    if (Options.Listing) (void)p.SendJSON({{"type", "agents"}, {"agents", *Options.Listing}});
    auto pinged = std::chrono::steady_clock::now();
    while (!Stop.load()) {
      KeepAlive(p, pinged);
      auto frame = p.Read(kPoll);
      if (!frame) {
        if (base::Is(frame.error(), base::ErrTimeout)) continue;
        return;
      }
      auto req = json::Parse(frame->Text());
      // Skipped before the request is queued, so NextRequest never returns pings or malformed
      // frames.
      if (!req || !req->is_object() || req->value("type", "") == "ping") continue;
      (void)Requests.TrySend(*req);
      // A nullopt from Options.Answer falls back to DefaultAnswer, while an empty vector sends
      // nothing.
      std::optional<std::vector<json::Value>> answer;
      if (Options.Answer) answer = Options.Answer(*req);
      if (!answer) answer = DefaultAnswer(*req, p);
      for (const auto& a : *answer) (void)p.SendJSON(a);
    }
  }

  void data(FakeRelayPeer& p) {
    ++DataCount;
    std::optional<json::Value> ready = json::Value{{"type", "ready"}};
    if (Options.Ready) ready = Options.Ready(p.Hello());
    // Returning here ends the thread but leaves the socket open, because Peers still holds it.
    if (!ready || !p.SendJSON(*ready) || Options.Agent.empty()) return;
    int fd = dialTCP(Options.Agent);
    if (fd < 0) {
      p.Drop();
      return;
    }
    {
      std::lock_guard lock(Mu);
      Fds.push_back(fd);
      // The destructor may have walked Fds before this one was added. It sets Stop before locking
      // Mu, so either its walk finds the descriptor or this check sees Stop.
      if (Stop.load()) ::shutdown(fd, SHUT_RDWR);
    }
    // Agent to viewer on its own thread; viewer to agent here.
    std::jthread back([&p, fd] {
      std::vector<std::uint8_t> buf(32768);
      for (;;) {
        // End of stream, a read error or a failed send ends this direction. The Drop that follows
        // makes the other loop's Read fail, and the shutdown at the end of data wakes this read,
        // so joining `back` does not hang.
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0 || !p.SendBinary(base::ByteView(buf.data(), static_cast<std::size_t>(n)))) {
          break;
        }
      }
      p.Drop();
    });
    auto pinged = std::chrono::steady_clock::now();
    while (!Stop.load()) {
      KeepAlive(p, pinged);
      auto frame = p.Read(kPoll);
      if (!frame) {
        if (base::Is(frame.error(), base::ErrTimeout)) continue;
        break;
      }
      // An agent that hung up makes this fail with EPIPE, not stop the process.
      std::size_t off = 0;
      // send may accept part of a frame: if it takes 6000 of 10000 bytes, the next turn sends the
      // other 4000.
      while (off < frame->Data.size()) {
        ssize_t n = ::send(fd, frame->Data.data() + off, frame->Data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  FakeViewerRelayOptions Options;
  testkit::Cert CACert;
  std::unique_ptr<FakeRelay> Relay;
  std::atomic<bool> Stop{false};
  // Incremented before use, so the first issued certificate gets serial 2.
  std::atomic<long> Serial{1};
  std::atomic<int> Sessions{0};
  std::atomic<int> DataCount{0};
  base::Chan<json::Value> Requests{1024};

  // Guards the members from HelloLog to Threads, and Options.AIGrant. The other options are not
  // changed after construction and are read without it.
  mutable std::mutex Mu;
  std::condition_variable Cv;
  std::vector<FakeRelayHello> HelloLog;
  std::vector<std::shared_ptr<FakeRelayPeer>> Peers;
  std::shared_ptr<FakeRelayPeer> Control;
  long ViewerPeers = 0;
  // Closed in the destructor alone, so its shutdown pass cannot hit a number reused for something
  // else.
  std::vector<int> Fds;
  std::vector<std::jthread> Threads;
  std::jthread Server;
};

FakeViewerRelay::FakeViewerRelay(FakeViewerRelayOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeViewerRelay::~FakeViewerRelay() = default;

std::string FakeViewerRelay::ViewerString() const { return impl_->Relay->ViewerString(); }
const testkit::Cert& FakeViewerRelay::CA() const { return impl_->CACert; }

std::vector<FakeRelayHello> FakeViewerRelay::Hellos() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->HelloLog;
}

std::shared_ptr<FakeRelayPeer> FakeViewerRelay::Impl::CurrentControl() {
  // The viewer's login returns before the serving loop takes its socket, and
  // a viewer that retried after a refused first reply is logged before its
  // second socket is taken: wait until the latest control socket is served.
  std::unique_lock lock(Mu);
  Cv.wait_for(lock, 10s, [&] {
    // With a refused login and its retry, the log holds two viewer hellos while ViewerPeers may
    // still be 1, so the wait goes on until the second socket is taken. The null check covers a
    // call before any login, when both counts are 0. After ten seconds the current Control is
    // returned, null or not.
    auto hellos =
        std::ranges::count_if(HelloLog, [](const FakeRelayHello& h) { return h.Role == "viewer"; });
    return Control != nullptr && ViewerPeers >= hellos;
  });
  return Control;
}

base::Status FakeViewerRelay::Push(const json::Value& v) {
  auto control = impl_->CurrentControl();
  if (!control) return base::Fail("fake relay: no control socket");
  return control->SendJSON(v);
}

base::Status FakeViewerRelay::Ping() {
  auto control = impl_->CurrentControl();
  if (!control) return base::Fail("fake relay: no control socket");
  return control->Ping();
}

// Control sockets share one queue, so requests from before and after a reconnect come out of the
// same place.
base::Result<json::Value> FakeViewerRelay::NextRequest(std::chrono::milliseconds timeout) {
  return impl_->Requests.RecvFor(base::Context::Background(), timeout);
}

base::Status FakeViewerRelay::DropControl() {
  auto control = impl_->CurrentControl();
  if (!control) return base::Fail("fake relay: no control socket");
  control->Drop();
  return base::Ok();
}

int FakeViewerRelay::DataSockets() const { return impl_->DataCount.load(); }

// Affects certificates issued from now on, at a login or a "renew"; those already sent keep what
// they had.
void FakeViewerRelay::SetAIGrant(base::Bytes der) {
  std::lock_guard lock(impl_->Mu);
  impl_->Options.AIGrant = std::move(der);
}

base::Bytes FakeViewerRelay::Issue(std::string_view spki_base64) const {
  return impl_->Issue(spki_base64);
}

}  // namespace quarn::relay::testing
