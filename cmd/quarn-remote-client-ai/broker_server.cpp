/*
 * Holds a profile's lock, publishes a loopback address, a random token and a certificate pin in
 * broker.json, and answers one HTTPS request per connection until the broker ends. RunBroker sets
 * this up, fills in the default command handlers and then accepts on its own thread, while a
 * reaper thread beside it can close the server. Each accepted connection gets a thread that does
 * the handshake, checks the request and hands it to the broker. The accept loop, the connection
 * threads and Close share their tables under one mutex. Shutdown goes from the server to the relay
 * pool, and the lock is released last.
 */
#include "cmd/quarn-remote-client-ai/broker_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/quarn-remote-client-ai/broker_client.h"
#include "cmd/quarn-remote-client-ai/discovery.h"
#include "cmd/quarn-remote-client-ai/loopback_http.h"
#include "cmd/quarn-remote-client-ai/relay_pool.h"
#include "cmd/quarn-remote-client-ai/scripts.h"
#include "cmd/quarn-remote-client-ai/shell_run.h"
#include "internal/base/text.h"
#include "internal/base/x509.h"

namespace quarn::remote_client_ai {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderReadLimit = 3s;
constexpr auto kRequestReadLimit = 5s;

// The lengths must match first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the contents differ.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HTTPReply plainReply(unsigned status, std::string_view text) {
  return HTTPReply{.Status = status,
                   .ContentType = "text/plain; charset=utf-8",
                   .Body = std::string(text) + "\n"};
}

// Serves each connection on a thread of its own until Close, which also
// closes the connections still open.
class BrokerHTTPS {
 public:
  BrokerHTTPS(base::Listener& listener, base::tls::ServerConfig tls, Broker& broker,
              std::string address, std::string token)
      : listener_(listener),
        tls_(std::move(tls)),
        broker_(broker),
        address_(std::move(address)),
        token_(std::move(token)),
        ctx_(base::Context::Background()) {
    // A child of the broker's context: cancelling the broker ends pending handshakes too, while
    // cancel_ ends them without ending the broker.
    std::tie(ctx_, cancel_) = base::WithCancel(broker.Ctx());
  }

  ~BrokerHTTPS() {
    Close();
    // Joined outside the lock, since every connection thread takes mu_ once more before it ends;
    // joining under mu_ would deadlock.
    std::map<std::uint64_t, std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();  // joins
  }

  // Returns ErrClosed after Close, or the failure that ended accepting.
  base::Status Serve() {
    for (;;) {
      auto conn = listener_.Accept(base::Context::Background());
      if (!conn) return base::Fail(conn.error());
      // Finished threads are collected only when another connection arrives, or in the destructor.
      // This must come before the lock below, as joinFinished takes mu_ itself.
      joinFinished();
      std::lock_guard lock(mu_);
      // Close can run between Accept returning and this lock. A connection accepted in that gap is
      // closed here instead of getting a thread.
      if (closed_) {
        (*conn)->Close();
        return base::Fail(base::ErrClosed);
      }
      const std::uint64_t id = next_id_++;
      // Counted here rather than in the new thread, so the broker knows of the connection before
      // that thread is scheduled. serveConn makes the matching EndServing call, whether or not the
      // handshake succeeds.
      broker_.BeginServing();
      // Stored while mu_ is held: serveConn needs mu_ to report itself finished, so its id is in
      // threads_ before it can appear in finished_.
      threads_[id] =
          std::jthread([this, id, c = std::move(*conn)]() mutable { serveConn(id, std::move(c)); });
    }
  }

  // Runs on the reaper's thread while Serve blocks in Accept, and again from the destructor.
  // Closing the listener ends Accept, and cancelling ends handshakes. A handshake that completes
  // meanwhile is either in conns_ already and closed below, or finds closed_ set in track.
  void Close() {
    listener_.Close();
    cancel_();
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, c] : conns_) c->Close();
  }

 private:
  void joinFinished() {
    // Declared outside the locked block, so the joins happen when it is destroyed, after mu_ is
    // released.
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu_);
      for (std::uint64_t id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
  }

  // Makes the stream one that Close reaches; false once the server is
  // closed.
  bool track(std::uint64_t id, base::Stream* s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    conns_[id] = s;
    return true;
  }

  void serveConn(std::uint64_t id, base::StreamPtr raw) {
    // Bounds the handshake, so a peer that connects and stays silent holds its thread for 3 s at
    // most.
    raw->SetDeadline(std::chrono::steady_clock::now() + kHeaderReadLimit);
    // Close ends a handshake through the server's context.
    auto tls = base::tls::Server(ctx_, std::move(raw), tls_);
    if (tls && track(id, tls->get())) {
      (*tls)->SetWriteDeadline(std::nullopt);
      serveRequest(**tls);
    }
    broker_.EndServing();
    // Forgotten before the stream goes, so that Close never reaches it after.
    std::lock_guard lock(mu_);
    conns_.erase(id);
    finished_.push_back(id);
  }

  // Handles a single request and closes. Failures before the command runs end in no reply, a 403
  // or a 400; a command's own failure travels inside a 200 reply.
  void serveRequest(base::tls::TLSStream& conn) {
    const base::SteadyTime start = std::chrono::steady_clock::now();
    conn.SetReadDeadline(start + kHeaderReadLimit);
    HTTPRequestReader reader(conn);
    auto head = reader.ReadHead();
    if (!head) return;
    // Both limits count from start, not from each other: a head that arrives after 2 s leaves 3 s
    // for the body.
    conn.SetReadDeadline(start + kRequestReadLimit);
    // Checked before the body is read, and each mismatch gets the same 403, so the reply does not
    // tell which check failed. Host must equal the published address to the letter, so localhost
    // with the right port is refused.
    if (head->Method != "POST" || head->Target != kBrokerPath || head->Host != address_ ||
        head->ContentType != "application/json" ||
        !sameSecret(head->Authorization, "Bearer " + token_)) {
      (void)WriteHTTPReply(conn, plainReply(403, "Forbidden."));
      return;
    }
    auto body = reader.ReadBody(kMaxBrokerRequest);
    // An unreadable or oversized body and malformed JSON become one error and share the 400 below.
    base::Result<Request> req = body ? base::json::Decode<Request>(*body, {.RefuseTrailing = false})
                                     : base::Result<Request>(base::Fail(body.error()));
    if (!req) {
      (void)WriteHTTPReply(conn, plainReply(400, "Invalid request."));
      return;
    }
    // A long command must outlive the read limit.
    conn.SetReadDeadline(std::nullopt);

    // The request's context ends with the broker, or when the client goes
    // away: a read that ends is the client closing its side.
    auto [req_ctx, req_cancel] = base::WithCancel(broker_.Ctx());
    BrokerReply reply;
    {
      // Runs beside the command and blocks in Read until the client goes or the connection is
      // closed below. The block's end joins it, so without that Close it would wait for the
      // client.
      std::jthread watch([&conn, cancel = req_cancel] {
        std::array<std::uint8_t, 1> byte{};
        if (!conn.Read(byte)) cancel();
      });
      reply.Response = broker_.Run(req_ctx, *req);
      reply.Line = reply.Response.Line;
      reply.Gateway = reply.Response.Gateway;
      // Output of these two operations travels as bytes in Shell; it is cleared from Response so
      // that it is not sent twice.
      if (req->Operation == "run" || req->Operation == "script-run") {
        reply.Shell.assign(reply.Response.Output.begin(), reply.Response.Output.end());
        reply.Response.Output.clear();
      }
      (void)WriteHTTPReply(conn, HTTPReply{.Status = 200,
                                           .ContentType = "application/json",
                                           .Body = base::json::Encode(reply) + "\n"});
      // Ends the watch's read; the reply went out before.
      conn.Close();
    }
    req_cancel();
    // Comes after the reply was written and the connection closed, so the client of stop gets its
    // answer before the broker goes down.
    if (req->Operation == "stop") broker_.Cancel();
  }

  base::Listener& listener_;
  base::tls::ServerConfig tls_;
  Broker& broker_;
  std::string address_;
  std::string token_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Guards the fields below.
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  // Not owned. An entry is valid until serveConn erases it, which it does before its stream is
  // destroyed.
  std::map<std::uint64_t, base::Stream*> conns_;
  std::map<std::uint64_t, std::jthread> threads_;
  // Ids of threads on their last steps. A thread cannot join itself, so it leaves its id here for
  // joinFinished.
  std::vector<std::uint64_t> finished_;
};

// 32 random bytes become 64 lower-case hexadecimal digits; RAND_bytes reports success only with 1.
base::Result<std::string> brokerToken() {
  std::array<std::uint8_t, 32> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return base::Fail(base::x509::OpenSSLError("broker: random token"));
  }
  return base::text::LowerHex(random);
}

// Removes broker.json on every way out once it was written.
class BrokerFileGuard {
 public:
  explicit BrokerFileGuard(const Profile& p) : path_(p.Dir / kBrokerFile) {}
  ~BrokerFileGuard() {
    std::error_code ec;
    // The error_code form does not throw for a file that is already gone, which matters in a
    // destructor.
    fs::remove(path_, ec);
  }
  BrokerFileGuard(const BrokerFileGuard&) = delete;
  BrokerFileGuard& operator=(const BrokerFileGuard&) = delete;

 private:
  fs::path path_;
};

#if QUARN_TEST_HOOKS
// Passes the first writes of a recording's video through and fails the
// rest as a full disk does.
class TestFullVideoFile final : public mkv::WriteSeeker {
 public:
  TestFullVideoFile(mkv::WriteSeeker& file, long ok) : file_(file), ok_(ok) {}
  base::Status Write(std::span<const std::uint8_t> data) override {
    // With ok at 2, the first two writes see 2 and 1 and pass; the third sees 0 and fails with
    // ENOSPC, as do those after it. Seeks and truncation are not counted.
    if (ok_-- <= 0) return base::Fail(base::ErrnoError("write", "video.mkv", ENOSPC));
    return file_.Write(data);
  }
  base::Status Seek(std::int64_t position) override { return file_.Seek(position); }
  base::Result<std::int64_t> Position() override { return file_.Position(); }
  base::Status Truncate(std::int64_t size) override { return file_.Truncate(size); }

 private:
  mkv::WriteSeeker& file_;
  long ok_;
};
#endif

// Test builds take the hooks of the built program's tests from the
// environment; a release build never does.
void programTestHooks(BrokerSettings& settings) {
#if QUARN_TEST_HOOKS
  const char* ok = std::getenv("QUARN_TEST_VIDEO_WRITES");
  // A RecordingVideo set by the caller wins over the variable, while the waits below replace the
  // caller's values. strtol gives 0 for text that is no number.
  if (ok != nullptr && !settings.Desktops.RecordingVideo) {
    const long writes = std::strtol(ok, nullptr, 10);
    settings.Desktops.RecordingVideo = [writes](mkv::WriteSeeker& file) {
      return std::make_unique<TestFullVideoFile>(file, writes);
    };
  }
  // Shorter waits for a sync link's setup and for get's file.
  if (const char* ms = std::getenv("QUARN_TEST_SYNC_SETUP_MS")) {
    settings.Desktops.SyncSetupWait = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  if (const char* ms = std::getenv("QUARN_TEST_GET_MS")) {
    settings.Desktops.GetWait = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  // An agent's come-back waited for and asked after in test time.
  if (const char* ms = std::getenv("QUARN_TEST_UPDATE_BACK_MS")) {
    settings.Update.Back = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  if (const char* ms = std::getenv("QUARN_TEST_UPDATE_POLL_MS")) {
    settings.Update.Poll = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
#else
  (void)settings;
#endif
}

}  // namespace

base::Result<base::tls::KeyPair> NewBrokerCertificate(base::WallTime now) {
  base::x509::KeyHandle key = base::x509::AdoptKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return base::Fail(base::x509::OpenSSLError("broker: generating key"));
  base::x509::X509Handle cert = base::x509::AdoptX509(X509_new());
  if (!cert) return base::Fail(base::x509::OpenSSLError("broker: new certificate"));
  X509* x = cert.get();
  // Extensions, added below, exist only in version 3. The subject was never set, so copying it as
  // the issuer leaves both names empty. Signing has to stay last, because the signature covers all
  // these fields.
  if (X509_set_version(x, X509_VERSION_3) != 1 || X509_set_pubkey(x, key.get()) != 1 ||
      X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    return base::Fail(base::x509::OpenSSLError("broker: certificate"));
  }
  QUARN_RETURN_IF_ERROR(base::x509::SetRandomSerial(x, false));
  QUARN_RETURN_IF_ERROR(
      base::x509::SetTime(X509_getm_notBefore(x), now - std::chrono::seconds(60)));
  QUARN_RETURN_IF_ERROR(base::x509::SetTime(X509_getm_notAfter(x), base::x509::AddYears(now, 1)));
  QUARN_RETURN_IF_ERROR(base::x509::AddDigitalSignatureUsage(x));
  QUARN_RETURN_IF_ERROR(base::x509::AddExtKeyUsage(x, NID_server_auth));
  // Ed25519 signs the message itself: no digest is named.
  if (X509_sign(x, key.get(), nullptr) <= 0) {
    return base::Fail(base::x509::OpenSSLError("broker: signing certificate"));
  }
  return base::tls::KeyPair(x, key.get());
}

std::string BrokerPin(base::ByteView der) { return base::x509::Sha256Hex(der); }

base::Status RunBroker(const Profile& p, BrokerSettings settings) {
  base::Clock& clock = settings.Clock ? *settings.Clock : base::RealClock();
  programTestHooks(settings);
  // Taken before anything of the profile is touched: clearing the cache or writing broker.json
  // without it would disturb a broker already serving.
  auto lock = LockProfile(p.Dir / "profile.lock");
  if (!lock) {
    // Another broker serves the profile.
    if (base::Is(lock.error(), ErrProfileInUse)) return base::Ok();
    return base::Fail(lock.error());
  }
  ClearSyncCache(p);
  // Port 0 lets the system pick a free port, which is why the address is built only afterwards.
  QUARN_ASSIGN_OR_RETURN(auto listener, base::ListenTCP("127.0.0.1", 0));
  QUARN_ASSIGN_OR_RETURN(std::string token, brokerToken());
  QUARN_ASSIGN_OR_RETURN(base::tls::KeyPair cert, NewBrokerCertificate(clock.Wall()));
  const std::string address = "127.0.0.1:" + std::to_string(listener->Port());
  // Created before the save, so a save that fails part way is cleaned up too.
  BrokerFileGuard remove_file(p);
  // The listener is already open here, so a client that reads the file at once can connect; its
  // connection waits until Serve accepts it.
  QUARN_RETURN_IF_ERROR(
      SaveProfileJSON(p, kBrokerFile, BrokerAddress{address, token, BrokerPin(cert.CertDER())}));

  // The relay pool lives as long as the broker serves.
  Profile served_profile = p;
  // Set before the handlers below copy served_profile, so that all the copies share this one pool.
  served_profile.Relays = std::make_shared<RelayPool>(base::Context::Background());
  if (!settings.Parts.ListComputers) {
    settings.Parts.ListComputers = [served_profile](const base::Context& ctx, const Request& req) {
      return ListComputers(ctx, served_profile, req.Via);
    };
  }
  // run and script run open sessions of their own, beside the desktops.
  const ShellSettings shell{.Clock = &clock, .Route = settings.Desktops.Route};
  if (!settings.Parts.RunOnShell) {
    settings.Parts.RunOnShell = [served_profile, shell](const base::Context& ctx,
                                                        const Request& req) {
      return RunShell(ctx, served_profile, req, shell);
    };
  }
  if (!settings.Parts.RunScript) {
    settings.Parts.RunScript = [served_profile, shell](const base::Context& ctx,
                                                       const Request& req) {
      return RunScript(ctx, served_profile, req, shell);
    };
  }
  if (!settings.Parts.RunUpdate) {
    UpdateSettings update = settings.Update;
    if (update.Clock == nullptr) update.Clock = &clock;
    // The update's own Route is always replaced; its clock is replaced only when it is null.
    update.Route = settings.Desktops.Route;
    settings.Parts.RunUpdate = [served_profile, update](const base::Context& ctx,
                                                        const Request& req) {
      return RunUpdate(ctx, served_profile, req, update);
    };
  }
  // connect needs the broker it adds its desktops to.
  Broker* opened = nullptr;
  if (!settings.Parts.Connect) {
    if (settings.Desktops.Clock == nullptr) settings.Desktops.Clock = &clock;
    // Captures opened by reference, because the handler must exist before the Broker that takes
    // it. The pointer is set right after construction, before any request is served.
    settings.Parts.Connect = [served_profile, &opened, desktops = settings.Desktops](
                                 const base::Context& ctx, const Request& req) {
      return ConnectDesktop(*opened, served_profile, ctx, req, desktops);
    };
  }
  Broker broker(served_profile, clock, std::move(settings.Parts), settings.Limits);
  opened = &broker;
  base::tls::ServerConfig tls;
  tls.Certificate = std::move(cert);
  base::Status served = base::Ok();
  {
    BrokerHTTPS server(*listener, std::move(tls), broker, address, token);
    // Declared after server, so it is joined first and its callback never sees a destroyed server.
    std::jthread reaper([&] { broker.Reap([&] { server.Close(); }); });
    served = server.Serve();
    // ErrClosed means Close ended the accepting, which is the normal end. Any other error cancels
    // the broker, then the block joins the reaper.
    if (!served && !base::Is(served.error(), base::ErrClosed)) {
      broker.Cancel();
    } else {
      served = base::Ok();
      broker.Ctx().Wait();
      broker.CloseAll();
    }
  }
  broker.Cancel();
  // The connection threads were joined when server was destroyed, so no request is still using the
  // pool.
  served_profile.Relays->Close();
  // Then, as the guards go: broker.json, the listener, the lock.
  return served;
}

}  // namespace quarn::remote_client_ai
