// The one translation unit of the feed's client that sees Boost.Beast. Each
// request owns a small I/O context that runs on the calling thread, so a
// request needs no thread of its own: its time limit is a timer in that
// context, and the caller's context ends it by posting a close of the socket.
#include <utility>  // before Asio under C++23 on g++ 12

#include "internal/updater/http_client.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/base/text.h"

namespace quarn::updater {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using net::ip::tcp;

// The parts of a URL that a request needs. For host:8443/a?b#c after the scheme, Host is host,
// Port is 8443, HostHeader is host:8443 and Path is /a?b.
struct HTTPSTarget {
  std::string Host;  // without brackets
  std::string Port;
  std::string HostHeader;
  std::string Path;
};

bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

base::Result<HTTPSTarget> parseHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !base::text::EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return base::Fail("unsupported protocol scheme");
  }
  std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first slash, question mark or hash sign, or takes the whole rest if
  // there is none. A fragment is not part of a request, so it is cut from the path below.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  path = path.substr(0, path.find('#'));
  if (authority.find('@') != std::string_view::npos) return base::Fail("user information in URL");
  HTTPSTarget t;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port's colon is looked for only after the
  // closing bracket.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("invalid host in URL");
    t.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail("invalid host in URL");
      port = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    t.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.Host.empty()) return base::Fail("no host in URL");
  if (port.empty()) {
    t.Port = "443";
  } else {
    unsigned value = 0;
    for (char c : port) {
      // Testing the bound before multiplying keeps long input from overflowing: the largest value
      // formed is 65535 * 10 + 9. A port of 65536 gets through the loop and is refused after it.
      if (c < '0' || c > '9' || value > 65535) return base::Fail("invalid port in URL");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return base::Fail("invalid port in URL");
    t.Port = std::string(port);
  }
  t.HostHeader = std::string(authority);
  // A request target must start with a slash: host?x=1 has a query but no path and becomes /?x=1.
  t.Path = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

// One request and its answer's body.
class Exchange final : public ResponseBody {
 public:
  Exchange(ssl::context& tls, std::string url)
      : url_(std::move(url)), stream_(io_, tls), resolver_(io_), timer_(io_) {
    // Lifts the parser's default body limit; the body is handed out piece by piece through Read,
    // not collected here.
    parser_.body_limit((std::numeric_limits<std::uint64_t>::max)());
  }

  ~Exchange() override {
    // No callback of the caller's context may post to the I/O context while
    // it goes away.
    on_done_.reset();
  }

  // Callbacks capture `this`, so the object must stay where it is. Get passes on the pointer that
  // owns it, not the object.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Resolves, connects, shakes hands, sends the request and reads the header, in that order. Each
  // stage starts only while ec is clear, so the first error skips the rest and is reported at the
  // end. The body is left to Read.
  base::Status Start(const base::Context& ctx, base::SteadyTime deadline,
                     const HTTPSTarget& target) {
    timer_.expires_at(deadline);
    // The timer is not cancelled when Start returns, so the limit covers the body too. Its handler
    // runs only while run drives io_; a limit that passes between two reads can take effect only
    // during a later one.
    timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      timed_out_ = true;
      abort();
    });
    on_done_.emplace(ctx, [this, ctx] {
      std::optional<base::Error> cause = ctx.Err();
      // The post brings the change to the thread that runs io_, so the flags and the socket are
      // not touched from whichever thread ends the context. A context that ended by its deadline
      // counts as a timeout, just like the timer.
      net::post(io_, [this, cause] {
        if (cause && base::Is(*cause, base::ErrDeadlineExceeded)) {
          timed_out_ = true;
        } else {
          canceled_ = cause.value_or(base::ErrCanceled);
        }
        abort();
      });
    });

    SSL* ssl_handle = stream_.native_handle();
    // SNI carries DNS names, not address literals, so only the branch for names sets it.
    if (isIPAddress(target.Host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.Host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, target.Host.c_str());
      SSL_set1_host(ssl_handle, target.Host.c_str());
    }

    tcp::resolver::results_type endpoints;
    beast::error_code ec = run([&](auto done) {
      resolver_.async_resolve(
          target.Host, target.Port,
          [&endpoints, done](beast::error_code e, tcp::resolver::results_type results) {
            endpoints = std::move(results);
            done(e);
          });
    });
    if (!ec) {
      ec = run([&](auto done) {
        beast::get_lowest_layer(stream_).async_connect(
            endpoints, [done](beast::error_code e, const tcp::endpoint&) { done(e); });
      });
    }
    if (!ec) {
      ec = run([&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
    }
    // The write refers to this local instead of copying it; that works because run does not return
    // before the write has completed.
    http::request<http::empty_body> request{http::verb::get, target.Path, 11};
    // Only the host: no User-Agent or any other header says who asks.
    request.set(http::field::host, target.HostHeader);
    if (!ec) {
      ec = run([&](auto done) {
        http::async_write(stream_, request, [done](beast::error_code e, std::size_t) { done(e); });
      });
    }
    if (!ec) {
      ec = run([&](auto done) {
        // This read may bring in body bytes behind the header. They stay in buffer_, which Read
        // must therefore go on using.
        http::async_read_header(stream_, buffer_, parser_,
                                [done](beast::error_code e, std::size_t) { done(e); });
      });
    }
    if (ec) return base::Fail(failure(ec));
    return base::Ok();
  }

  // Meaningful only after Start has succeeded, when the header is parsed. A status such as 404 is
  // not turned into an error here.
  int Status() const { return static_cast<int>(parser_.get().result_int()); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (failed_) return base::Fail(*failed_);
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (parser_.is_done()) return base::Fail(base::ErrEOF);
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      beast::error_code ec = run([&](auto done) {
        http::async_read_some(stream_, buffer_, parser_,
                              [done](beast::error_code e, std::size_t) { done(e); });
      });
      // The parser writes into `buf` and lowers size to the room left: with 4096 bytes offered and
      // 1096 left, n is 3000. need_buffer only says that `buf` is full, so it is cleared.
      std::size_t n = buf.size() - parser_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      // A socket closed by abort must not pass for the natural end of a body without a stated
      // length, hence the test of both flags.
      if (ec && parser_.need_eof() && !timed_out_ && !canceled_ &&
          (ec == ssl::error::stream_truncated || ec == net::error::eof)) {
        // A body that runs to the end of the connection has ended.
        beast::error_code ignored;
        parser_.put_eof(ignored);
        ec = {};
      }
      if (ec) {
        // Bytes that arrived with the error are handed out first; the error is kept and returned
        // by the calls that follow.
        failed_ = failure(ec);
        if (n > 0) return n;
        return base::Fail(*failed_);
      }
      // A read can succeed without body bytes, for example when it took in only chunk framing. The
      // loop then reads on, so 0 is returned only for an empty `buf`.
      if (n > 0) return n;
    }
  }

 private:
  // Starts one asynchronous operation and runs the I/O context on this
  // thread until it completes (or the time limit or the caller ends it by
  // closing the socket under it).
  template <class Op>
  beast::error_code run(Op op) {
    // The callback refers to these two locals, so the loop must not end before it has run.
    bool done = false;
    beast::error_code result;
    op([&done, &result](beast::error_code ec) {
      result = ec;
      done = true;
    });
    while (!done) {
      // An I/O context that ran out of work is stopped, and run_one would return at once without
      // running the new operation's handlers until it is restarted.
      if (io_.stopped()) io_.restart();
      io_.run_one();
    }
    return result;
  }

  // Makes the pending operation complete with an error, which lets the loop in run end. The
  // resolver is cancelled separately because a name lookup does not use the socket.
  void abort() {
    beast::error_code ignored;
    resolver_.cancel();
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  base::Error failure(beast::error_code ec) const {
    std::string context = fmt::format("Get {}", base::text::Quote(url_));
    // The flags are asked first: after abort, ec tells only that the operation was cut off, not
    // why.
    if (timed_out_) return base::Wrap(base::ErrTimeout, context);
    if (canceled_) return base::Wrap(*canceled_, context);
    return base::Errorf("{}: {}", context, ec.message());
  }

  std::string url_;
  // Declared before the stream, resolver and timer built on it, so that it is destroyed after
  // them.
  net::io_context io_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  bool timed_out_ = false;
  std::optional<base::Error> canceled_;
  std::optional<base::Error> failed_;
  // Last, so that it goes first.
  std::optional<base::OnDoneGuard> on_done_;
};

// The TLS context is set up once and used for each Get, while connections are not reused: each Get
// makes its own Exchange.
class BeastClient final : public HTTPClient {
 public:
  explicit BeastClient(HTTPClientOptions options)
      : timeout_(options.Timeout), tls_(ssl::context::tls_client) {
    SSL_CTX* ctx = tls_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The system's store, as OpenSSL finds it (SSL_CERT_FILE and
    // SSL_CERT_DIR included).
    beast::error_code ignored;
    tls_.set_default_verify_paths(ignored);
    tls_.set_verify_mode(ssl::verify_peer);
    if (!options.ExtraRootCAs.empty()) addRoots(ctx, options.ExtraRootCAs);
  }

  base::Result<HTTPResponse> Get(const base::Context& ctx, const std::string& url) override {
    auto target = parseHTTPSURL(url);
    if (!target)
      return base::Fail(base::Wrap(target.error(), fmt::format("Get {}", base::text::Quote(url))));
    if (auto err = ctx.Err()) {
      if (base::Is(*err, base::ErrDeadlineExceeded)) {
        return base::Fail(
            base::Wrap(base::ErrTimeout, fmt::format("Get {}", base::text::Quote(url))));
      }
      return base::Fail(base::Wrap(*err, fmt::format("Get {}", base::text::Quote(url))));
    }
    base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout_;
    // The earlier limit wins: with a timeout of 30 seconds and a context that ends in 5, the
    // exchange gets 5.
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    auto exchange = std::make_unique<Exchange>(tls_, url);
    QUARN_RETURN_IF_ERROR(exchange->Start(ctx, deadline, *target));
    HTTPResponse response;
    // The status must be read before the move below leaves `exchange` null. From then on the
    // response body owns the connection.
    response.Status = exchange->Status();
    response.Body = std::move(exchange);
    return response;
  }

 private:
  static void addRoots(SSL_CTX* ctx, const std::string& pem) {
    // The BIO reads from `pem` without copying it, so the string must outlive the loop.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference to the certificate, so the free that follows gives up
      // only the loop's.
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }

  std::chrono::nanoseconds timeout_;
  ssl::context tls_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options) {
  return std::make_shared<BeastClient>(std::move(options));
}

}  // namespace quarn::updater
