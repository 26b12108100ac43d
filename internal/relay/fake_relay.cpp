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
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Serves twice: as the WebSocket subprotocol looked for in the upgrade, and as the first line of
// the text a client signs.
constexpr std::string_view kSubprotocol = "quarn-relay/2";
// Bounds each socket operation in Run, and in Open the waits for the hello and for the proof.
constexpr auto kOpLimit = 10s;

std::string base64(base::ByteView data) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize drops. 32
  // bytes need 4 * 11 + 1 = 45 and leave 44.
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
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "QQ=="
  // decodes to 3 bytes, of which 3 - 2 = 1 is real.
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
  // Three lines, each ended by a newline, then the nonce as raw bytes rather than base64. The
  // nonce comes last, so its length and content cannot blur the lines before it.
  std::string text = std::string(kSubprotocol) + "\n" + std::string(host) + "\n" +
                     base64(sha256(base::AsBytes(hello))) + "\n";
  text.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return sha256(base::AsBytes(text));
}

bool verifySignature(base::ByteView spki, base::ByteView digest, base::ByteView sig) {
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy.
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // EVP_PKEY_verify takes a finished digest and does not hash again; setting the signature digest
  // tells it that this one is SHA-256. Comparing with 1 matters because OpenSSL reports errors as
  // negative values, which would otherwise count as true.
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Run reports its own time limit as timed_out, which becomes ErrTimeout so that a caller can test
// for it with Is; other failures keep only their text.
base::Error opError(beast::error_code ec) {
  if (ec == net::error::timed_out) return base::ErrTimeout;
  return base::Error("fake relay: " + ec.message());
}

}  // namespace

// The relay's end of one socket. Once the read loop has started, WS and Rbuf are used on the I/O
// thread only; other threads post work through Run, or wait on Cv for what the read loop and the
// control callback have noted under Mu. Pending handlers hold a shared pointer, so the object
// outlives the operations that use it.
struct FakeRelayPeer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<net::io_context> io_context, std::shared_ptr<std::atomic<bool>> live,
       std::shared_ptr<ssl::context> tls_context, tcp::socket socket)
      : IO(std::move(io_context)),
        Running(std::move(live)),
        TLS(std::move(tls_context)),
        WS(std::move(socket), *TLS) {}

  // Runs start(done) on the I/O thread and waits for done(ec). An operation
  // that takes too long closes the socket.
  template <class Start>
  beast::error_code Run(Start start) {
    // Once the relay is shutting down, posted work may never run, and waiting for it would hang.
    // Run must not be called on the I/O thread either, since it blocks until that thread has done
    // the work.
    if (!Running->load()) return net::error::shut_down;
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    net::post(*IO, [self = shared_from_this(), start, done]() mutable {
      // The extra parameters let one callback serve handshakes, which report only an error, and
      // reads and writes, which also report a byte count.
      start([self, done](beast::error_code ec, auto&&...) { done->set_value(ec); });
    });
    if (result.wait_for(kOpLimit) != std::future_status::ready) {
      // Closing the socket ends the operation soon; it may still use what the
      // caller lent it until then.
      Drop();
      result.wait();
      return net::error::timed_out;
    }
    return result.get();
  }

  // On the I/O thread: reads frames until the socket ends.
  void ReadLoop() {
    // Each read starts the next one from its handler, so there is never more than one and Rbuf
    // needs no lock. Beast handles pings, pongs and close frames inside a pending read, so the
    // control callback depends on this loop running.
    WS.async_read(Rbuf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(self->Mu);
        if (ec) {
          // Ended is set for an orderly close and for a failure alike. Frames already queued stay
          // readable.
          self->Ended = true;
          self->Cv.notify_all();
          return;
        }
        auto data = self->Rbuf.cdata();
        auto* p = static_cast<const std::uint8_t*>(data.data());
        self->Frames.push_back(
            FakeRelayFrame{self->WS.got_text(), base::Bytes(p, p + data.size())});
        self->Rbuf.clear();
        self->Cv.notify_all();
      }
      self->ReadLoop();
    });
  }

  void Drop() {
    // Closes the TCP socket with neither a close frame nor a TLS shutdown. It is posted, so the
    // socket may still be open when Drop returns; operations in flight then end with an error.
    net::post(*IO, [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->WS).socket().close(ec);
    });
  }

  base::Status Send(bool text, base::ByteView data) {
    std::lock_guard op(OpMu);
    auto ec = Run([this, text, data](auto done) {
      // The text or binary choice sticks to the stream, so it is set for each message, on the same
      // thread and right before its write. The bytes are not copied: Run returns only after the
      // write has finished with them.
      WS.text(text);
      WS.async_write(net::buffer(data.data(), data.size()), std::move(done));
    });
    if (ec) return base::Fail(opError(ec));
    return base::Ok();
  }

  base::Result<FakeRelayFrame> Read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(Mu);
    if (!Cv.wait_for(lock, timeout, [&] { return !Frames.empty() || Ended; })) {
      return base::Fail(base::ErrTimeout);
    }
    // The wait ended with nothing queued, so the socket has ended. With two frames queued at that
    // point, two calls still return them and the third gives ErrEOF.
    if (Frames.empty()) return base::Fail(base::ErrEOF);
    FakeRelayFrame f = std::move(Frames.front());
    Frames.pop_front();
    return f;
  }

  std::shared_ptr<net::io_context> IO;  // first: outlives the stream
  std::shared_ptr<std::atomic<bool>> Running;
  std::shared_ptr<ssl::context> TLS;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> WS;
  beast::flat_buffer Rbuf;

  // Hello and ProofValid are written by the opening's worker before the peer goes into the Ready
  // queue, so whoever takes it from there reads them without a lock.
  FakeRelayHello Hello;
  bool ProofValid = false;

  std::mutex OpMu;  // one outgoing operation at a time
  std::mutex Mu;    // guards what follows
  std::condition_variable Cv;
  std::deque<FakeRelayFrame> Frames;
  bool Ended = false;
  std::optional<FakeRelayClose> Close;
  int Pongs = 0;
};

const FakeRelayHello& FakeRelayPeer::Hello() const { return impl_->Hello; }
bool FakeRelayPeer::ProofValid() const { return impl_->ProofValid; }

base::Status FakeRelayPeer::SendText(std::string_view text) {
  return impl_->Send(true, base::AsBytes(text));
}
base::Status FakeRelayPeer::SendJSON(const base::json::Value& v) {
  return SendText(base::json::Dump(v));
}
base::Status FakeRelayPeer::SendBinary(base::ByteView data) { return impl_->Send(false, data); }

base::Status FakeRelayPeer::Ping(std::string_view payload) {
  std::lock_guard op(impl_->OpMu);
  websocket::ping_data data;
  // A control frame carries at most 125 bytes, so a longer payload is cut.
  data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
  // Done once the ping is sent; WaitPongs tells whether it was answered.
  auto ec = impl_->Run([this, data](auto done) { impl_->WS.async_ping(data, std::move(done)); });
  if (ec) return base::Fail(opError(ec));
  return base::Ok();
}

base::Status FakeRelayPeer::Close(std::uint16_t code, std::string_view reason) {
  std::lock_guard op(impl_->OpMu);
  // Code 0 is Beast's "none" and sends a close frame without a status, which the far end reports
  // as 1005.
  websocket::close_reason cr(static_cast<websocket::close_code>(code),
                             beast::string_view(reason.data(), reason.size()));
  // Completes only after the closing handshake, so a far end that never answers makes this fail
  // with ErrTimeout when Run's limit passes.
  auto ec = impl_->Run([this, cr](auto done) { impl_->WS.async_close(cr, std::move(done)); });
  if (ec) return base::Fail(opError(ec));
  return base::Ok();
}

void FakeRelayPeer::Drop() { impl_->Drop(); }

base::Status FakeRelayPeer::CloseAndDrop(std::uint16_t code) {
  std::lock_guard op(impl_->OpMu);
  // An unmasked server frame: FIN + close opcode, two payload bytes.
  auto frame = std::make_shared<std::array<std::uint8_t, 4>>(std::array<std::uint8_t, 4>{
      0x88, 0x02, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
  // Writes to the TLS layer beneath the WebSocket stream, so Beast does not know of the close and
  // waits for no reply. The code goes out high byte first: 1001 becomes 0x03 0xE9.
  auto ec = impl_->Run([this, frame](auto done) {
    net::async_write(impl_->WS.next_layer(), net::buffer(*frame),
                     [this, done](beast::error_code ec, std::size_t) {
                       beast::error_code ignored;
                       // Closed before done is called, so the connection is already gone when
                       // CloseAndDrop returns.
                       beast::get_lowest_layer(impl_->WS).socket().close(ignored);
                       done(ec);
                     });
  });
  if (ec) return base::Fail(opError(ec));
  return base::Ok();
}

base::Result<FakeRelayFrame> FakeRelayPeer::Read(std::chrono::milliseconds timeout) {
  return impl_->Read(timeout);
}

std::optional<FakeRelayClose> FakeRelayPeer::WaitClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->Mu);
  // The result of the wait is not needed: after a timeout Close is still empty, and that is what
  // the caller gets.
  impl_->Cv.wait_for(lock, timeout, [&] { return impl_->Close.has_value(); });
  return impl_->Close;
}

bool FakeRelayPeer::WaitPongs(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->Mu);
  // Counts pongs since the socket opened, not since the call, so a test that pings repeatedly
  // passes 1, 2, 3 and so on.
  return impl_->Cv.wait_for(lock, timeout, [&] { return impl_->Pongs >= n; });
}

// Listens on a free loopback port and runs the server side of each opening. The I/O thread accepts
// sockets and gives each its own worker, which may block in Open while that thread carries out its
// operations. Peers that got through the exchange reach the tests through Ready.
struct FakeRelay::Impl {
  explicit Impl(FakeRelayOptions opts)
      : Options(std::move(opts)),
        IO(std::make_shared<net::io_context>()),
        Running(std::make_shared<std::atomic<bool>>(true)),
        TLS(std::make_shared<ssl::context>(ssl::context::tls_server)),
        Acceptor(*IO, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        Work(net::make_work_guard(*IO)) {
    testkit::CertSpec spec;
    spec.CommonName = "quarn-fake-relay";
    spec.NotBefore = Options.NotBefore;
    spec.NotAfter = Options.NotAfter;
    spec.IPs = {"127.0.0.1"};
    Cert = testkit::MakeCert(spec);
    Pin = testkit::Sha256Hex(Cert.DER);
    SSL_CTX_use_certificate(TLS->native_handle(), Cert.X509.get());
    SSL_CTX_use_PrivateKey(TLS->native_handle(), Cert.Key.get());
    Port = Acceptor.local_endpoint().port();
    // The first accept is queued before the I/O thread exists, so nothing runs at the same time as
    // the constructor's setup.
    Accept();
    IOThread = std::jthread([this] { IO->run(); });
  }

  ~Impl() {
    // Set first, so that workers start no further operations; closing the sockets then ends those
    // in flight.
    Running->store(false);
    std::promise<void> stopped;
    net::post(*IO, [this, &stopped] {
      beast::error_code ec;
      Acceptor.close(ec);
      std::lock_guard lock(Mu);
      for (auto& s : Sessions) beast::get_lowest_layer(s->WS).socket().close(ec);
      stopped.set_value();
    });
    stopped.get_future().wait();
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(Mu);
      // Taken out under the lock but joined without it: the I/O thread may need Mu in an accept
      // handler, and the workers wait for that thread.
      finished = std::move(Workers);
    }
    finished.clear();  // joins
    // Only after the workers are joined, since they need the I/O thread to finish their
    // operations. Without the guard, run returns once the last handlers are done.
    Work.reset();
    IOThread.join();
    Ready.Close();
  }

  // On the I/O thread.
  void Accept() {
    Acceptor.async_accept(*IO, [this](beast::error_code ec, tcp::socket socket) {
      // An accept error ends the loop; closing the acceptor in the destructor stops it this way.
      if (ec) return;
      auto s = std::make_shared<FakeRelayPeer::Impl>(IO, Running, TLS, std::move(socket));
      {
        std::lock_guard lock(Mu);
        Sessions.push_back(s);
        Workers.emplace_back([this, s] { Serve(s); });
      }
      Accept();
    });
  }

  // The opening of one socket, on its worker thread.
  void Serve(const std::shared_ptr<FakeRelayPeer::Impl>& s) {
    try {
      Open(s);
    } catch (const std::exception&) {
      // A client that sends JSON of unexpected shape just gets no further.
      s->Drop();
    }
  }

  void Open(const std::shared_ptr<FakeRelayPeer::Impl>& s) {
    // Each step that fails returns without queuing the peer, so a test waiting in Next sees only a
    // timeout for that socket.
    if (s->Run([s](auto done) {
          s->WS.next_layer().async_handshake(ssl::stream_base::server, std::move(done));
        })) {
      return;
    }
    http::request<http::string_body> req;
    beast::flat_buffer buf;
    // The upgrade request is read by hand, before Beast's accept, so that the relay can refuse it
    // with a chosen status or look at the subprotocols it offers.
    if (s->Run([s, &req, &buf](auto done) {
          http::async_read(s->WS.next_layer(), buf, req, std::move(done));
        })) {
      return;
    }
    if (Options.UpgradeStatus != 0) {
      http::response<http::string_body> res{static_cast<http::status>(Options.UpgradeStatus),
                                            req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused by the fake relay\n";
      res.keep_alive(false);
      res.prepare_payload();
      (void)s->Run(
          [s, &res](auto done) { http::async_write(s->WS.next_layer(), res, std::move(done)); });
      s->Drop();
      return;
    }
    // Echoed only if the client offered it, and left out on request so that a test can see how the
    // client takes that.
    bool echo = Options.EchoSubprotocol &&
                std::string_view(req[http::field::sec_websocket_protocol]).find(kSubprotocol) !=
                    std::string_view::npos;
    s->WS.set_option(websocket::stream_base::decorator([echo](websocket::response_type& res) {
      if (echo) res.set(http::field::sec_websocket_protocol, std::string(kSubprotocol));
    }));
    // Sends each message as a single frame instead of splitting it at the write buffer's size.
    s->WS.auto_fragment(false);
    s->WS.read_message_max(1 << 20);
    if (s->Run([s, &req](auto done) { s->WS.async_accept(req, std::move(done)); })) return;

    // The stream owns the callback and the peer owns the stream; a shared pointer in the callback
    // would be a cycle that keeps the peer alive for good.
    std::weak_ptr<FakeRelayPeer::Impl> weak = s;
    // Posted because the stream belongs to the I/O thread from here on. The callback is in place
    // before the first read, so no early control frame is missed.
    net::post(*IO, [s, weak] {
      s->WS.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->Mu);
        if (kind == websocket::frame_type::pong) ++self->Pongs;
        if (kind == websocket::frame_type::close) {
          self->Close = FakeRelayClose{self->WS.reason().code, std::chrono::steady_clock::now()};
        }
        self->Cv.notify_all();
      });
      s->ReadLoop();
    });

    auto hello = s->Read(kOpLimit);
    if (!hello) return;
    // Counts each first message, even one that turns out not to be JSON.
    ++Hellos;
    // Kept exactly as received: the proof covers a hash of these bytes, and JSON written out again
    // could differ in spacing or order.
    s->Hello.Text = hello->Text();
    auto parsed = base::json::Parse(s->Hello.Text);
    if (!parsed || !parsed->is_object()) return;
    s->Hello.JSON = *parsed;
    s->Hello.Role = parsed->value("role", "");
    auto spki = unbase64(parsed->value("spki", ""));
    if (spki) s->Hello.Fingerprint = testkit::Sha256Hex(*spki);

    base::Bytes nonce(Options.NonceLength);
    if (!nonce.empty()) RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    base::json::Value challenge = base::json::Value::object();
    challenge["type"] = Options.ChallengeType;
    challenge["nonce"] = base64(nonce);
    // Replaces the whole challenge, but the proof is still checked against the nonce made above.
    if (Options.InsteadOfChallenge) challenge = *Options.InsteadOfChallenge;
    std::string challenge_text = base::json::Dump(challenge);
    if (!s->Send(!Options.ChallengeBinary, base::AsBytes(challenge_text))) return;

    auto proof = s->Read(kOpLimit);
    if (!proof) return;
    auto proof_json = base::json::Parse(proof->Text());
    if (proof_json && proof_json->is_object() && spki && proof_json->value("type", "") == "proof") {
      auto sig = unbase64(proof_json->value("signature", ""));
      // Uses the relay's own host and nonce rather than anything the client sent, so a proof
      // signed for another host or an earlier challenge fails.
      s->ProofValid =
          sig && verifySignature(*spki, proofDigest(Host(), s->Hello.Text, nonce), *sig);
    }
    // A failed proof is answered with an error, yet the peer is still queued below, so a test can
    // take it from Next and inspect ProofValid.
    if (!s->ProofValid) {
      (void)s->Send(true, base::AsBytes(R"({"type":"error","code":"auth"})"));
    } else {
      ++Proofs;
      std::optional<base::json::Value> reply;
      if (Options.Reply) {
        reply = Options.Reply(s->Hello);
      } else {
        reply = base::json::Value{{"type", "ok"}, {"fingerprint", s->Hello.Fingerprint}};
      }
      // A Reply that returns nothing leaves the client waiting without an answer.
      if (reply) {
        std::string text = base::json::Dump(*reply);
        if (!s->Send(true, base::AsBytes(text))) return;
      }
    }
    (void)Ready.TrySend(std::make_shared<FakeRelayPeer>(s));
  }

  std::string Host() const { return "127.0.0.1"; }

  FakeRelayOptions Options;
  testkit::Cert Cert;
  std::string Pin;
  std::shared_ptr<net::io_context> IO;
  std::shared_ptr<std::atomic<bool>> Running;
  std::shared_ptr<ssl::context> TLS;
  tcp::acceptor Acceptor;
  // Keeps run from returning while no operation is pending, for example between two steps of a
  // worker after the acceptor has closed.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> Work;
  std::uint16_t Port = 0;
  std::atomic<int> Hellos{0};
  std::atomic<int> Proofs{0};
  base::Chan<std::shared_ptr<FakeRelayPeer>> Ready{1024};

  // Guards the two lists below. Sessions keeps each accepted socket until the relay goes, so that
  // the destructor can close them all.
  std::mutex Mu;
  std::vector<std::shared_ptr<FakeRelayPeer::Impl>> Sessions;
  std::vector<std::jthread> Workers;

  std::jthread IOThread;
};

FakeRelay::FakeRelay(FakeRelayOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::Port() const { return impl_->Port; }
std::string FakeRelay::Address() const { return Host() + ":" + std::to_string(Port()); }
std::string FakeRelay::Pin() const { return impl_->Pin; }
std::string FakeRelay::ViewerString() const { return Address() + "#" + Pin(); }
const testkit::Cert& FakeRelay::Certificate() const { return impl_->Cert; }
int FakeRelay::Hellos() const { return impl_->Hellos.load(); }
int FakeRelay::ValidProofs() const { return impl_->Proofs.load(); }

base::Result<std::shared_ptr<FakeRelayPeer>> FakeRelay::Next(std::chrono::milliseconds timeout) {
  // Peers come in the order their openings finish, which need not be the order in which they
  // connected.
  return impl_->Ready.RecvFor(base::Context::Background(), timeout);
}

}  // namespace quarn::relay::testing
