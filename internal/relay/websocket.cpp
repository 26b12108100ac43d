// The one translation unit of the relay client that sees Boost.Beast. Every
// socket runs its own I/O thread; the public calls post operations to it and
// wait, so that deadlines, Close from another thread and the caller's context
// all come down to closing the TCP socket under a pending operation.
#include <utility>  // before Asio under C++23 on g++ 12

#include "internal/relay/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/base/x509.h"

namespace quarn::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using net::ip::tcp;

// Builds the text from the code, its name if the code is listed here, and the peer's reason if
// there is one. Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; code
// 4000 without a reason gives "websocket: close 4000".
std::string CloseFrame::Message() const {
  const char* name = nullptr;
  switch (Code) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1006:
      name = "abnormal closure";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    case 1012:
      name = "service restart";
      break;
    case 1013:
      name = "try again later";
      break;
    case 1015:
      name = "TLS handshake error";
      break;
    default:
      break;
  }
  std::string text = name != nullptr ? fmt::format("websocket: close {} ({})", Code, name)
                                     : fmt::format("websocket: close {}", Code);
  if (!Reason.empty()) text += ": " + Reason;
  return text;
}

namespace {

using SteadyTime = base::SteadyTime;

// Errors of the system text "Connection refused" read as "connection refused".
std::string lowerFirst(std::string s) {
  // Plain ASCII arithmetic, so the result does not depend on the locale; an empty text or another
  // first character passes unchanged.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// True for a literal IPv4 or IPv6 address. Nothing is looked up.
bool isAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Marks a failure to reach the server at all (name look-up or TCP connect).
struct ConnectFailed {};

// One asynchronous operation as the waiting caller sees it.
struct Op {
  bool Done = false;
  beast::error_code Ec;
  relay::Frame Frame;
  CloseFrame Close;
};

// The stream and the read buffer belong to the I/O thread; mu_ guards what that thread shares with
// callers, and cv_ tells them of a change. Two states end the socket for good: closed_, set by
// Close, and broken_, which holds the error of a timeout or an oversized message. Reads and writes
// check closed_ first, so after Close they report ErrClosed whatever went wrong before.
class BeastSocket final : public WebSocket {
 public:
  explicit BeastSocket(const DialConfig& config)
      : work_(net::make_work_guard(io_)),
        tls_(clientContext(this)),
        resolver_(io_),
        ws_(io_, tls_),
        verify_(config.Verify) {
    // TLS server name indication carries host names only, so an address is left out.
    if (!isAddress(config.Host)) {
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), config.Host.c_str());
    }
    // Each message goes out as a single frame instead of being split at the write buffer's size.
    ws_.auto_fragment(false);
    // Beast refuses a write buffer of fewer than 8 bytes by throwing.
    ws_.write_buffer_bytes(std::max<std::size_t>(config.BufferSize, 8));
    // Beast's own handshake and idle timers and its keep-alive pings are off. Time limits come
    // only from the deadlines that Dial and wait() watch.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    std::string sub = config.Subprotocol;
    ws_.set_option(websocket::stream_base::decorator([sub](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!sub.empty()) req.set(http::field::sec_websocket_protocol, sub);
    }));
    // Beast calls this on the I/O thread while a read is in progress, so pings and the peer's
    // close frame go unnoticed as long as nobody reads.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        // Remembered here because the closing handshake and TLS shutdown that
        // follow may fail, and Beast then reports their error instead.
        std::lock_guard lock(mu_);
        const auto& reason = ws_.reason().reason;
        peer_close_ = CloseFrame{ws_.reason().code, std::string(reason.data(), reason.size())};
        // A close frame without a body leaves Beast's code at 0.
        if (peer_close_->Code == 0) peer_close_->Code = kCloseNoStatus;
        return;
      }
      if (kind != websocket::frame_type::ping) return;
      std::function<void()> handler;
      {
        std::lock_guard lock(mu_);
        // Copied out and called with the mutex released: a handler that moves the read deadline
        // takes mu_ itself and would otherwise deadlock.
        handler = ping_;
      }
      if (handler) handler();
    });
    // Started last, when the options are set, because from here on the stream belongs to the I/O
    // thread.
    thread_ = std::jthread([this] { io_.run(); });
  }

  ~BeastSocket() override {
    Close();
    // Without the work guard run() returns once the aborted operations have delivered their
    // handlers; with it, the join below would wait forever. As the I/O thread is joined here, the
    // socket must not be destroyed from a handler running on that thread.
    work_.reset();
    thread_.join();
  }

  BeastSocket(const BeastSocket&) = delete;
  BeastSocket& operator=(const BeastSocket&) = delete;

  // Runs look-up, TCP connect, TLS handshake and WebSocket upgrade as a chain of handlers on the
  // I/O thread. The first failure, or the end of the upgrade, calls finish, and the caller waits
  // for just that one signal.
  base::Status Dial(const base::Context& ctx, const DialConfig& config) {
    auto op = std::make_shared<Op>();
    auto finish = [this, op](beast::error_code ec) {
      std::lock_guard lock(mu_);
      op->Ec = ec;
      op->Done = true;
      cv_.notify_all();
    };
    auto response = std::make_shared<websocket::response_type>();
    // Written on the I/O thread and read by the caller only after Done was seen under mu_, which
    // orders the two without an atomic.
    auto stage = std::make_shared<int>(0);  // 0 resolve/connect, 1 TLS, 2 upgrade
    std::string host = config.Host;
    std::string port = std::to_string(config.Port);
    std::string host_header = host + ":" + port;
    std::string path = config.Path;

    net::post(io_, [=, this] {
      resolver_.async_resolve(
          host, port, [=, this](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return finish(ec);
            beast::get_lowest_layer(ws_).async_connect(results, [=, this](beast::error_code ec,
                                                                          const tcp::endpoint&) {
              if (ec) return finish(ec);
              *stage = 1;
              // Small messages leave at once instead of waiting to be merged with later ones.
              // Failing to set this does not fail the dial.
              beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
              ws_.next_layer().async_handshake(ssl::stream_base::client, [=, this](
                                                                             beast::error_code ec) {
                if (ec) return finish(ec);
                if (SSL_get0_peer_certificate(ws_.next_layer().native_handle()) == nullptr) {
                  // Only a certificate sent reaches the callback.
                  if (auto st = runVerify({}); !st) {
                    return finish(net::error::access_denied);
                  }
                }
                *stage = 2;
                ws_.async_handshake(*response, host_header, path, [=, this](beast::error_code ec) {
                  if (!ec) {
                    auto it = response->find(http::field::sec_websocket_protocol);
                    std::lock_guard lock(mu_);
                    // Subprotocol() stays empty when the server names none.
                    if (it != response->end()) {
                      subprotocol_ = std::string(it->value());
                    }
                  }
                  finish(ec);
                });
              });
            });
          });
    });

    // A single limit for the whole chain, not one for each stage.
    SteadyTime deadline = std::chrono::steady_clock::now() + config.HandshakeTimeout;
    // Takes the mutex before notifying, so that a cancellation cannot slip in between the loop's
    // look at the context and its wait. Being declared before the lock, the guard is torn down
    // after the mutex has been released.
    base::OnDoneGuard wake(ctx, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    bool timed_out = false;
    bool canceled = false;
    while (!op->Done) {
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      cv_.wait_until(lock, deadline);
    }
    // The handlers still use this socket and its stream, so giving up means closing the TCP socket
    // and then waiting, without a limit, for the chain to report.
    if (!op->Done) {
      lock.unlock();
      abort();
      lock.lock();
      cv_.wait(lock, [&] { return op->Done; });
    }
    // Tested before the outcome of the chain: a dial that was given up fails even if the upgrade
    // completed while it was being aborted.
    if (canceled || timed_out) {
      base::Error err = canceled ? *ctx.Err() : base::ErrTimeout;
      // A connect that never completed is still a failure to reach the server.
      if (*stage == 0) {
        return base::Fail(base::Error::WithDetail(
            ConnectFailed{}, fmt::format("dial tcp {}: {}", host_header, err.Message()), {err}));
      }
      return base::Fail(err);
    }
    if (!op->Ec) return base::Ok();
    // A refused certificate shows up in the chain only as a general TLS failure, so the error of
    // Verify takes precedence.
    if (verify_error_) return base::Fail(*verify_error_);
    switch (*stage) {
      case 0: {
        std::string text =
            fmt::format("dial tcp {}: {}", host_header, lowerFirst(op->Ec.message()));
        return base::Fail(base::Error::WithDetail(ConnectFailed{}, text));
      }
      case 1:
        return base::Fail(fmt::format("tls: {}", lowerFirst(op->Ec.message())));
      default:
        // The server answered with something other than a protocol switch. The caller gets the
        // status as a typed error; when the server sends no reason phrase the standard one is
        // used, so a bare 404 reads "404 Not Found".
        if (op->Ec == websocket::error::upgrade_declined) {
          std::string reason(response->reason());
          if (reason.empty()) reason = std::string(http::obsolete_reason(response->result()));
          return base::Fail(
              base::Error::Typed(HTTPStatus{static_cast<int>(response->result_int()),
                                            fmt::format("{} {}", response->result_int(), reason)}));
        }
        return base::Fail(fmt::format("websocket: {}", lowerFirst(op->Ec.message())));
    }
  }

  // Reads one whole message. There is one read buffer, so only one Read may be pending at a time;
  // a Write from another thread may run beside it.
  base::Result<Frame> Read() override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(base::ErrClosed);
    if (broken_) return base::Fail(*broken_);
    // A deadline already past fails the call without starting anything, so the socket stays usable
    // once a later deadline is set. Passing during the read is different: wait() then breaks the
    // socket.
    if (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_) {
      return base::Fail(base::ErrTimeout);
    }
    auto op = std::make_shared<Op>();
    lock.unlock();
    net::post(io_, [this, op] {
      // The buffer's own limit bounds a message: Beast's message limit would
      // answer with a closing handshake whose failure then hides the cause.
      rbuf_ = beast::flat_buffer(std::max<std::size_t>(read_limit_.load(), 1));
      ws_.read_message_max(0);
      ws_.async_read(rbuf_, [this, op](beast::error_code ec, std::size_t) {
        std::lock_guard lock(mu_);
        op->Ec = ec;
        if (!ec) {
          // Copied because rbuf_ is reused by the next read. A flat buffer is one contiguous
          // block, so a single pointer and size cover it.
          auto data = rbuf_.cdata();
          auto* p = static_cast<const std::uint8_t*>(data.data());
          op->Frame.Data.assign(p, p + data.size());
          op->Frame.Kind = ws_.got_text() ? FrameKind::kText : FrameKind::kBinary;
        } else if (peer_close_) {
          // Once the peer's close frame has arrived, that is the outcome.
          op->Ec = websocket::error::closed;
          op->Close = *peer_close_;
        }
        rbuf_.clear();
        op->Done = true;
        cv_.notify_all();
      });
    });
    lock.lock();
    if (!wait(lock, *op, read_deadline_)) return base::Fail(base::ErrTimeout);
    if (!op->Ec) return std::move(op->Frame);
    // Close from another thread makes the pending read fail with some system error; the caller
    // should see ErrClosed instead.
    if (closed_) return base::Fail(base::ErrClosed);
    if (op->Ec == websocket::error::buffer_overflow) {
      // The rest of the message is still unread: the socket cannot go on.
      broken_ = ErrReadLimit;
      lock.unlock();
      abort();
      return base::Fail(ErrReadLimit);
    }
    return base::Fail(mapError(op->Ec, op->Close));
  }

  // The data is not copied, though the I/O thread reads it. That works because write() returns
  // only after the operation's handler has run, even on a timeout.
  base::Status Write(FrameKind kind, base::ByteView data) override {
    return write([this, kind, data](auto done) {
      // The frame kind is a setting of the stream, not of the call. It is set on the I/O thread
      // right before the message, and writing_ keeps another writer from changing it in between.
      ws_.binary(kind == FrameKind::kBinary);
      ws_.async_write(net::buffer(data.data(), data.size()),
                      [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  // Performs the closing handshake, which also waits for the peer's close frame, so the write
  // deadline bounds that wait as well. The protocol leaves at most 123 bytes for the reason.
  base::Status WriteClose(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason.data(), reason.size()));
    return write([this, cr](auto done) { ws_.async_close(cr, done); });
  }

  // Also applies to a Read already waiting: it is woken and compares the time with the new value.
  // nullopt removes the limit.
  void SetReadDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
    cv_.notify_all();
  }

  void SetWriteDeadline(std::optional<SteadyTime> deadline) override {
    std::lock_guard lock(mu_);
    write_deadline_ = deadline;
    cv_.notify_all();
  }

  // Loaded on the I/O thread when a read starts, so a change counts from the next Read on.
  void SetReadLimit(std::size_t bytes) override { read_limit_ = bytes; }

  void SetPingHandler(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    ping_ = std::move(handler);
  }

  std::string Subprotocol() const override {
    std::lock_guard lock(mu_);
    return subprotocol_;
  }

  // Drops the connection without sending a close frame; call WriteClose first if the peer is to
  // get one. A second call does nothing. The TCP socket is closed a moment later on the I/O
  // thread, not before this returns.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    abort();
  }

 private:
  // Settings are copied into each connection when it is made, so the context
  // is complete before the stream exists.
  static ssl::context clientContext(BeastSocket* self) {
    ssl::context tls(ssl::context::tls_client);
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // In this mode a refusal by the callback set below ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Replaces OpenSSL's own chain check entirely, so the decision lies with Verify. The context
    // keeps the raw pointer, one reason why the socket can be neither copied nor moved.
    SSL_CTX_set_cert_verify_callback(ctx, &BeastSocket::verifyThunk, self);
    return tls;
  }

  // OpenSSL calls this during the handshake, on the I/O thread; 1 accepts and 0 refuses. A
  // certificate that cannot be encoded is passed on as empty, like one that was not sent.
  static int verifyThunk(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<BeastSocket*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    base::Bytes der =
        leaf != nullptr ? base::x509::CertificateDER(leaf).value_or(base::Bytes{}) : base::Bytes{};
    if (self->runVerify(der)) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  base::Status runVerify(base::ByteView der) {
    if (!verify_) return base::Ok();
    auto st = verify_(der);
    if (!st) {
      // Locked only for storing the error, so Verify itself runs without the mutex.
      std::lock_guard lock(mu_);
      verify_error_ = st.error();
    }
    return st;
  }

  // Closes the TCP socket on the I/O thread: every pending operation ends.
  void abort() {
    // Posted because neither the resolver nor the stream may be used from two threads at once. The
    // close error is dropped, so aborting twice does no harm.
    net::post(io_, [this] {
      beast::error_code ec;
      resolver_.cancel();
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  // Waits with `lock` held until op is done. When the deadline passes first
  // the socket is closed under it and made unusable; false then.
  bool wait(std::unique_lock<std::mutex>& lock, Op& op, const std::optional<SteadyTime>& deadline) {
    // The deadline is a reference to the socket's member, so each turn of the loop sees the value
    // set last.
    while (!op.Done) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        // Keeps the first cause if the other direction has already broken the socket.
        if (!broken_) broken_ = base::ErrTimeout;
        lock.unlock();
        abort();
        lock.lock();
        // Waits again without a limit, since the handler still uses the read buffer or the
        // writer's data. The result is false even if the operation succeeded at the last moment.
        cv_.wait(lock, [&] { return op.Done; });
        return false;
      }
      if (deadline) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    return true;
  }

  // The common path of Write and WriteClose. `start` runs on the I/O thread and must call the
  // function it is given exactly once; otherwise the caller and the writers queued behind it stay
  // blocked.
  template <class Start>
  base::Status write(Start start) {
    std::unique_lock lock(mu_);
    // Beast allows one write at a time, so writers queue here. The checks follow the wait because
    // the socket may have been closed or broken meanwhile.
    cv_.wait(lock, [&] { return !writing_; });
    if (closed_) return base::Fail(base::ErrClosed);
    if (broken_) return base::Fail(*broken_);
    if (write_deadline_ && std::chrono::steady_clock::now() >= *write_deadline_) {
      return base::Fail(base::ErrTimeout);
    }
    writing_ = true;
    auto op = std::make_shared<Op>();
    lock.unlock();
    net::post(io_, [this, op, start] {
      start([this, op](beast::error_code ec) {
        std::lock_guard lock(mu_);
        op->Ec = ec;
        op->Done = true;
        cv_.notify_all();
      });
    });
    lock.lock();
    bool in_time = wait(lock, *op, write_deadline_);
    // Cleared on a timeout too, so that queued writers wake up and find broken_ set.
    writing_ = false;
    cv_.notify_all();
    if (!in_time) return base::Fail(base::ErrTimeout);
    if (!op->Ec) return base::Ok();
    if (closed_) return base::Fail(base::ErrClosed);
    // If the peer's close frame has come in, its code and reason explain the failed write better
    // than a bare "closed".
    return base::Fail(mapError(op->Ec, peer_close_.value_or(CloseFrame{kCloseNoStatus, ""})));
  }

  static base::Error mapError(beast::error_code ec, const CloseFrame& close) {
    if (ec == websocket::error::closed) return base::Error::Typed(close);
    if (ec == websocket::error::message_too_big) return ErrReadLimit;
    // The peer went away without a close frame. Reported as a CloseFrame with code 1006, so
    // callers find the same type as after a proper close.
    if (ec == net::error::eof || ec == ssl::error::stream_truncated ||
        ec == net::error::connection_reset) {
      return base::Error::WithDetail(CloseFrame{kCloseAbnormal, ""},
                                     "websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    // What abort() leaves for an operation in the other direction: a write that times out closes
    // the socket, and a read pending at that moment ends here with ErrClosed.
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      return base::ErrClosed;
    }
    return base::Errorf("websocket: {}", lowerFirst(ec.message()));
  }

  // I/O objects first, so that they outlive the stream that uses them.
  net::io_context io_;
  // Optional so that the destructor can release it and let run() return.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  ssl::context tls_;
  tcp::resolver resolver_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer rbuf_;
  std::function<base::Status(base::ByteView)> verify_;
  // 16 << 20 is 16777216 bytes, 16 MiB. Atomic because the I/O thread reads it without the mutex.
  std::atomic<std::size_t> read_limit_{16 << 20};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SteadyTime> read_deadline_;
  std::optional<SteadyTime> write_deadline_;
  std::function<void()> ping_;
  std::string subprotocol_;
  std::optional<base::Error> verify_error_;
  std::optional<CloseFrame> peer_close_;
  // Once set it is not cleared, and later reads and writes return it.
  std::optional<base::Error> broken_;
  bool writing_ = false;
  bool closed_ = false;

  // Declared last, so no other member is destroyed before the thread has been joined.
  std::jthread thread_;
};

}  // namespace

// Tells a server that could not be reached from one that was reached but failed in TLS,
// certificate check or upgrade. The marker type is private to this file, so this is how other code
// asks.
bool IsConnectFailure(const base::Error& err) { return err.As<ConnectFailed>() != nullptr; }

base::Result<WebSocketPtr> DialWebSocket(const base::Context& ctx, const DialConfig& config) {
  // A context that is already done costs neither a thread nor a look-up.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  auto socket = std::make_unique<BeastSocket>(config);
  // On failure the socket is destroyed on return, which closes the connection and joins its
  // thread.
  QUARN_RETURN_IF_ERROR(socket->Dial(ctx, config));
  return WebSocketPtr(std::move(socket));
}

}  // namespace quarn::relay
