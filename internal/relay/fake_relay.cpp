// The fake relay's server side over Boost.Beast. One I/O thread serves every
// socket; the opening of each socket runs as plain sequential code on a
// worker thread that posts operations to the I/O thread and waits for them.
#include <utility>  // before Asio under C++23 on g++ 12

#include "internal/relay/fake_relay.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/chan.h"

namespace quarn::relay::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSubprotocol = "quarn-relay/2";
constexpr auto kOpLimit = 10s;

std::string base64(base::ByteView data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<base::Bytes> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  base::Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

base::Bytes sha256(base::ByteView data) {
  base::Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), md.data());
  return md;
}

// The digest a client signs, computed here on its own from the rules of the
// protocol so that the client's version is checked against it.
base::Bytes proofDigest(std::string_view host, std::string_view hello, base::ByteView nonce) {
  std::string text = std::string(kSubprotocol) + "\n" + std::string(host) + "\n" +
                     base64(sha256(base::AsBytes(hello))) + "\n";
  text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return sha256(base::AsBytes(text));
}

bool verifySignature(base::ByteView spki, base::ByteView digest, base::ByteView sig) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

base::Error opError(beast::error_code ec) {
  if (ec == net::error::timed_out) return base::ErrTimeout;
  return base::Error("fake relay: " + ec.message());
}

}  // namespace

struct FakeRelayPeer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<net::io_context> io_context, std::shared_ptr<std::atomic<bool>> live,
       std::shared_ptr<ssl::context> tls_context, tcp::socket socket)
      : io(std::move(io_context)),
        running(std::move(live)),
        tls(std::move(tls_context)),
        ws(std::move(socket), *tls) {}

  // Runs start(done) on the I/O thread and waits for done(ec). An operation
  // that takes too long closes the socket.
  template <class Start>
  beast::error_code run(Start start) {
    if (!running->load()) return net::error::shut_down;
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    net::post(*io, [self = shared_from_this(), start, done]() mutable {
      start([self, done](beast::error_code ec, auto&&...) { done->set_value(ec); });
    });
    if (result.wait_for(kOpLimit) != std::future_status::ready) {
      // Closing the socket ends the operation soon; it may still use what the
      // caller lent it until then.
      drop();
      result.wait();
      return net::error::timed_out;
    }
    return result.get();
  }

  // On the I/O thread: reads frames until the socket ends.
  void readLoop() {
    ws.async_read(rbuf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(self->mu);
        if (ec) {
          self->ended = true;
          self->cv.notify_all();
          return;
        }
        auto data = self->rbuf.cdata();
        auto* p = static_cast<const std::uint8_t*>(data.data());
        self->frames.push_back(
            FakeRelayFrame{self->ws.got_text(), base::Bytes(p, p + data.size())});
        self->rbuf.clear();
        self->cv.notify_all();
      }
      self->readLoop();
    });
  }

  void drop() {
    net::post(*io, [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }

  base::Status send(bool text, base::ByteView data) {
    std::lock_guard op(op_mu);
    auto ec = run([this, text, data](auto done) {
      ws.text(text);
      ws.async_write(net::buffer(data.data(), data.size()), std::move(done));
    });
    if (ec) return base::Fail(opError(ec));
    return base::Ok();
  }

  base::Result<FakeRelayFrame> read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return !frames.empty() || ended; })) {
      return base::Fail(base::ErrTimeout);
    }
    if (frames.empty()) return base::Fail(base::ErrEOF);
    FakeRelayFrame f = std::move(frames.front());
    frames.pop_front();
    return f;
  }

  std::shared_ptr<net::io_context> io;  // first: outlives the stream
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<ssl::context> tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  beast::flat_buffer rbuf;

  FakeRelayHello hello;
  bool proof_valid = false;

  std::mutex op_mu;  // one outgoing operation at a time
  std::mutex mu;     // guards what follows
  std::condition_variable cv;
  std::deque<FakeRelayFrame> frames;
  bool ended = false;
  std::optional<FakeRelayClose> close;
  int pongs = 0;
};

const FakeRelayHello& FakeRelayPeer::Hello() const { return impl_->hello; }
bool FakeRelayPeer::ProofValid() const { return impl_->proof_valid; }

base::Status FakeRelayPeer::SendText(std::string_view text) {
  return impl_->send(true, base::AsBytes(text));
}
base::Status FakeRelayPeer::SendJSON(const base::json::Value& v) {
  return SendText(base::json::Dump(v));
}
base::Status FakeRelayPeer::SendBinary(base::ByteView data) { return impl_->send(false, data); }

base::Status FakeRelayPeer::Ping(std::string_view payload) {
  std::lock_guard op(impl_->op_mu);
  websocket::ping_data data;
  data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
  auto ec = impl_->run([this, data](auto done) { impl_->ws.async_ping(data, std::move(done)); });
  if (ec) return base::Fail(opError(ec));
  return base::Ok();
}

base::Status FakeRelayPeer::Close(std::uint16_t code, std::string_view reason) {
  std::lock_guard op(impl_->op_mu);
  websocket::close_reason cr(static_cast<websocket::close_code>(code),
                             beast::string_view(reason.data(), reason.size()));
  auto ec = impl_->run([this, cr](auto done) { impl_->ws.async_close(cr, std::move(done)); });
  if (ec) return base::Fail(opError(ec));
  return base::Ok();
}

void FakeRelayPeer::Drop() { impl_->drop(); }

base::Status FakeRelayPeer::CloseAndDrop(std::uint16_t code) {
  std::lock_guard op(impl_->op_mu);
  // An unmasked server frame: FIN + close opcode, two payload bytes.
  auto frame = std::make_shared<std::array<std::uint8_t, 4>>(std::array<std::uint8_t, 4>{
      0x88, 0x02, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
  auto ec = impl_->run([this, frame](auto done) {
    net::async_write(impl_->ws.next_layer(), net::buffer(*frame),
                     [this, done](beast::error_code ec, std::size_t) {
                       beast::error_code ignored;
                       beast::get_lowest_layer(impl_->ws).socket().close(ignored);
                       done(ec);
                     });
  });
  if (ec) return base::Fail(opError(ec));
  return base::Ok();
}

base::Result<FakeRelayFrame> FakeRelayPeer::Read(std::chrono::milliseconds timeout) {
  return impl_->read(timeout);
}

std::optional<FakeRelayClose> FakeRelayPeer::WaitClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->close.has_value(); });
  return impl_->close;
}

bool FakeRelayPeer::WaitPongs(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pongs >= n; });
}

struct FakeRelay::Impl {
  explicit Impl(FakeRelayOptions opts)
      : options(std::move(opts)),
        io(std::make_shared<net::io_context>()),
        running(std::make_shared<std::atomic<bool>>(true)),
        tls(std::make_shared<ssl::context>(ssl::context::tls_server)),
        acceptor(*io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        work(net::make_work_guard(*io)) {
    testkit::CertSpec spec;
    spec.common_name = "quarn-fake-relay";
    spec.not_before = options.not_before;
    spec.not_after = options.not_after;
    spec.ips = {"127.0.0.1"};
    cert = testkit::MakeCert(spec);
    pin = testkit::Sha256Hex(cert.der);
    SSL_CTX_use_certificate(tls->native_handle(), cert.x509.get());
    SSL_CTX_use_PrivateKey(tls->native_handle(), cert.key.get());
    port = acceptor.local_endpoint().port();
    accept();
    io_thread = std::jthread([this] { io->run(); });
  }

  ~Impl() {
    running->store(false);
    std::promise<void> stopped;
    net::post(*io, [this, &stopped] {
      beast::error_code ec;
      acceptor.close(ec);
      std::lock_guard lock(mu);
      for (auto& s : sessions) beast::get_lowest_layer(s->ws).socket().close(ec);
      stopped.set_value();
    });
    stopped.get_future().wait();
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(mu);
      finished = std::move(workers);
    }
    finished.clear();  // joins
    work.reset();
    io_thread.join();
    ready.Close();
  }

  // On the I/O thread.
  void accept() {
    acceptor.async_accept(*io, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<FakeRelayPeer::Impl>(io, running, tls, std::move(socket));
      {
        std::lock_guard lock(mu);
        sessions.push_back(s);
        workers.emplace_back([this, s] { serve(s); });
      }
      accept();
    });
  }

  // The opening of one socket, on its worker thread.
  void serve(const std::shared_ptr<FakeRelayPeer::Impl>& s) {
    try {
      open(s);
    } catch (const std::exception&) {
      // A client that sends JSON of unexpected shape just gets no further.
      s->drop();
    }
  }

  void open(const std::shared_ptr<FakeRelayPeer::Impl>& s) {
    if (s->run([s](auto done) {
          s->ws.next_layer().async_handshake(ssl::stream_base::server, std::move(done));
        })) {
      return;
    }
    http::request<http::string_body> req;
    beast::flat_buffer buf;
    if (s->run([s, &req, &buf](auto done) {
          http::async_read(s->ws.next_layer(), buf, req, std::move(done));
        })) {
      return;
    }
    if (options.upgrade_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(options.upgrade_status),
                                            req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused by the fake relay\n";
      res.keep_alive(false);
      res.prepare_payload();
      (void)s->run(
          [s, &res](auto done) { http::async_write(s->ws.next_layer(), res, std::move(done)); });
      s->drop();
      return;
    }
    bool echo = options.echo_subprotocol &&
                std::string_view(req[http::field::sec_websocket_protocol]).find(kSubprotocol) !=
                    std::string_view::npos;
    s->ws.set_option(websocket::stream_base::decorator([echo](websocket::response_type& res) {
      if (echo) res.set(http::field::sec_websocket_protocol, std::string(kSubprotocol));
    }));
    s->ws.auto_fragment(false);
    s->ws.read_message_max(1 << 20);
    if (s->run([s, &req](auto done) { s->ws.async_accept(req, std::move(done)); })) return;

    std::weak_ptr<FakeRelayPeer::Impl> weak = s;
    net::post(*io, [s, weak] {
      s->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        if (kind == websocket::frame_type::pong) ++self->pongs;
        if (kind == websocket::frame_type::close) {
          self->close = FakeRelayClose{self->ws.reason().code, std::chrono::steady_clock::now()};
        }
        self->cv.notify_all();
      });
      s->readLoop();
    });

    auto hello = s->read(kOpLimit);
    if (!hello) return;
    ++hellos;
    s->hello.text = hello->Text();
    auto parsed = base::json::Parse(s->hello.text);
    if (!parsed || !parsed->is_object()) return;
    s->hello.json = *parsed;
    s->hello.role = parsed->value("role", "");
    auto spki = unbase64(parsed->value("spki", ""));
    if (spki) s->hello.fingerprint = testkit::Sha256Hex(*spki);

    base::Bytes nonce(options.nonce_length);
    if (!nonce.empty()) RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    base::json::Value challenge = base::json::Value::object();
    challenge["type"] = options.challenge_type;
    challenge["nonce"] = base64(nonce);
    if (options.instead_of_challenge) challenge = *options.instead_of_challenge;
    std::string challenge_text = base::json::Dump(challenge);
    if (!s->send(!options.challenge_binary, base::AsBytes(challenge_text))) return;

    auto proof = s->read(kOpLimit);
    if (!proof) return;
    auto proof_json = base::json::Parse(proof->Text());
    if (proof_json && proof_json->is_object() && spki && proof_json->value("type", "") == "proof") {
      auto sig = unbase64(proof_json->value("signature", ""));
      s->proof_valid =
          sig && verifySignature(*spki, proofDigest(Host(), s->hello.text, nonce), *sig);
    }
    if (!s->proof_valid) {
      (void)s->send(true, base::AsBytes(R"({"type":"error","code":"auth"})"));
    } else {
      ++proofs;
      std::optional<base::json::Value> reply;
      if (options.reply) {
        reply = options.reply(s->hello);
      } else {
        reply = base::json::Value{{"type", "ok"}, {"fingerprint", s->hello.fingerprint}};
      }
      if (reply) {
        std::string text = base::json::Dump(*reply);
        if (!s->send(true, base::AsBytes(text))) return;
      }
    }
    (void)ready.TrySend(std::make_shared<FakeRelayPeer>(s));
  }

  std::string Host() const { return "127.0.0.1"; }

  FakeRelayOptions options;
  testkit::Cert cert;
  std::string pin;
  std::shared_ptr<net::io_context> io;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::uint16_t port = 0;
  std::atomic<int> hellos{0};
  std::atomic<int> proofs{0};
  base::Chan<std::shared_ptr<FakeRelayPeer>> ready{1024};

  std::mutex mu;
  std::vector<std::shared_ptr<FakeRelayPeer::Impl>> sessions;
  std::vector<std::jthread> workers;

  std::jthread io_thread;
};

FakeRelay::FakeRelay(FakeRelayOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::Port() const { return impl_->port; }
std::string FakeRelay::Address() const { return Host() + ":" + std::to_string(Port()); }
std::string FakeRelay::Pin() const { return impl_->pin; }
std::string FakeRelay::ViewerString() const { return Address() + "#" + Pin(); }
const testkit::Cert& FakeRelay::Certificate() const { return impl_->cert; }
int FakeRelay::Hellos() const { return impl_->hellos.load(); }
int FakeRelay::ValidProofs() const { return impl_->proofs.load(); }

base::Result<std::shared_ptr<FakeRelayPeer>> FakeRelay::Next(std::chrono::milliseconds timeout) {
  return impl_->ready.RecvFor(base::Context::Background(), timeout);
}

}  // namespace quarn::relay::testing
