// The test feed's server: one thread accepts, one thread per connection
// speaks blocking TLS and HTTP through Beast. Stopping shuts the sockets down
// under the blocked calls, which is safe from another thread.
#include <utility>  // before Asio under C++23 on g++ 12

#include "internal/updater/fake_feed.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/base/text.h"
#include "internal/testkit/certs.h"

namespace quarn::updater::testing {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using net::ip::tcp;

// BaseURL() and the lookup in Serve share this prefix, so what follows it in a target is the name
// a file was registered under.
constexpr std::string_view kDownloadsPath = "/downloads/";

}  // namespace

// Ignores case, since HTTP header names are case-insensitive.
bool FakeFeedRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& h) { return base::text::EqualFold(h.first, name); });
}

// The server behind FakeFeed. Mu guards Stopping, Answers, Requests, Open and Connections, which
// the test's thread, the accept thread and the connection threads share. The certificates and Port
// are set before the accept thread starts and stay as they are.
struct FakeFeed::Impl {
  explicit Impl(const FakeFeedOptions& options)
      : TLS(ssl::context::tls_server),
        Acceptor(IO, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    testkit::CertSpec ca_spec;
    ca_spec.CommonName = "Quarn test feed CA";
    ca_spec.IsCA = true;
    ca_spec.KeyUsage = X509v3_KU_KEY_CERT_SIGN | X509v3_KU_CRL_SIGN;
    ca_spec.Serial = 1;
    CA = testkit::MakeCert(ca_spec);
    testkit::Cert other_ca;
    if (options.UntrustedIssuer) {
      ca_spec.CommonName = "Another test CA";
      other_ca = testkit::MakeCert(ca_spec);
    }
    testkit::CertSpec leaf;
    leaf.CommonName = "quarn test feed";
    leaf.DNSNames = options.DNSNames;
    leaf.IPs = options.IPs;
    leaf.ExtKeyUsage = {"serverAuth"};
    leaf.KeyUsage = X509v3_KU_DIGITAL_SIGNATURE;
    leaf.Serial = 2;
    // With UntrustedIssuer the other CA signs, while CA is still what CAPEM() returns, so a client
    // that trusts only CAPEM() rejects the server.
    Server = testkit::MakeCert(leaf, options.UntrustedIssuer ? &other_ca : &CA);
    SSL_CTX_use_certificate(TLS.native_handle(), Server.X509.get());
    SSL_CTX_use_PrivateKey(TLS.native_handle(), Server.Key.get());
    // The acceptor was bound to port 0, which makes the system pick a free port; this reads the
    // choice back.
    Port = Acceptor.local_endpoint().port();
    // Started last, because the loop uses the acceptor, the TLS context and the certificates set
    // up above.
    AcceptThread = std::jthread([this] { AcceptLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(Mu);
      Stopping = true;
      // Wakes connection threads that are blocked in a handshake, read or write.
      for (int fd : Open) ::shutdown(fd, SHUT_RDWR);
      Cv.notify_all();
    }
    ::shutdown(Acceptor.native_handle(), SHUT_RDWR);
    // Once this thread has ended no connection can be added, so the list taken below is complete.
    AcceptThread.join();
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(Mu);
      // Moved out so that the joins happen without the lock: a connection thread needs Mu to take
      // its descriptor off Open before it can end.
      done = std::move(Connections);
    }
    done.clear();  // joins
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(IO);
      beast::error_code ec;
      Acceptor.accept(socket, ec);
      std::lock_guard lock(Mu);
      // Checked under the lock. A connection accepted during the stop is dropped here, and one
      // registered earlier is already in Open for the destructor to shut down.
      if (Stopping) return;
      if (ec) continue;
      // Taken before the socket moves into the stream, which keeps the same descriptor.
      int fd = socket.native_handle();
      Open.push_back(fd);
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), TLS);
      Connections.emplace_back([this, stream, fd] {
        Serve(*stream);
        std::lock_guard lock(Mu);
        // The lambda still holds the stream here, so the descriptor leaves the list before it is
        // closed, and the destructor cannot hit a reused number.
        Open.erase(std::find(Open.begin(), Open.end(), fd));
      });
    }
  }

  // Handles one request per connection. A failed handshake or read ends it without a log entry.
  void Serve(ssl::stream<tcp::socket>& stream) {
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    FakeFeedRequest logged;
    logged.Method = std::string(req.method_string());
    logged.Target = std::string(req.target());
    if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      logged.ServerName = sni;
    }
    for (const auto& field : req) {
      logged.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Stays the answer when the prefix is missing or the name is unknown.
    // "/downloads/manifest.json" is looked up as "manifest.json"; a query string would count as
    // part of the name.
    FakeFeedAnswer answer{404, "not found\n", {}, false};
    {
      std::lock_guard lock(Mu);
      // Logged before the answer goes out, so a stalled or cut request shows up in Requests() too.
      Requests.push_back(logged);
      std::string_view target = logged.Target;
      if (target.starts_with(kDownloadsPath)) {
        auto it = Answers.find(std::string(target.substr(kDownloadsPath.size())));
        if (it != Answers.end()) answer = it->second;
      }
    }
    if (answer.Stall) {
      // Until the client goes away or the feed stops.
      char byte = 0;
      // Blocks until the client sends a byte or closes, or the destructor shuts the socket down.
      stream.read_some(net::buffer(&byte, 1), ec);
      return;
    }
    if (answer.CloseAfter) {
      // Written by hand so that the length can disagree with the body: with 10 bytes and a
      // CloseAfter of 4, the header says 10 and 4 follow. A CloseAfter beyond the body sends all
      // of it.
      std::string cut = "HTTP/1.1 " + std::to_string(answer.Status) +
                        " OK\r\nContent-Length: " + std::to_string(answer.Body.size()) +
                        "\r\n\r\n" + answer.Body.substr(0, *answer.CloseAfter);
      net::write(stream, net::buffer(cut), ec);
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.Status), req.version()};
    // set() replaces a field of the same name, so the last of two equal names wins.
    for (const auto& [name, value] : answer.Headers) res.set(name, value);
    res.body() = std::move(answer.Body);
    res.keep_alive(false);
    // Takes Content-Length from the body, so the body must be in place first.
    res.prepare_payload();
    http::write(stream, res, ec);
    SSL_shutdown(stream.native_handle());
  }

  net::io_context IO;
  ssl::context TLS;
  tcp::acceptor Acceptor;
  testkit::Cert CA;
  testkit::Cert Server;
  std::uint16_t Port = 0;

  std::mutex Mu;
  std::condition_variable Cv;
  bool Stopping = false;
  std::map<std::string, FakeFeedAnswer> Answers;
  std::vector<FakeFeedRequest> Requests;
  std::vector<int> Open;
  std::vector<std::jthread> Connections;
  std::jthread AcceptThread;
};

FakeFeed::FakeFeed(FakeFeedOptions options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
FakeFeed::~FakeFeed() = default;

std::uint16_t FakeFeed::Port() const { return impl_->Port; }

std::string FakeFeed::BaseURL() const {
  return "https://localhost:" + std::to_string(impl_->Port) + std::string(kDownloadsPath);
}

std::string FakeFeed::CAPEM() const { return impl_->CA.CertPEM; }

void FakeFeed::Serve(const std::string& name, std::string body) {
  Answer(name, FakeFeedAnswer{200, std::move(body), {}, false});
}

// Replaces an earlier answer for the name. A connection that has already looked it up goes on with
// its own copy.
void FakeFeed::Answer(const std::string& name, FakeFeedAnswer answer) {
  std::lock_guard lock(impl_->Mu);
  impl_->Answers[name] = std::move(answer);
}

// Names registered earlier that the release lacks stay served.
void FakeFeed::ServeRelease(const ReleaseFiles& release) {
  for (const auto& [name, content] : release.Files) Serve(name, content);
}

// Returns a copy made under the lock, since connection threads may add entries meanwhile.
std::vector<FakeFeedRequest> FakeFeed::Requests() const {
  std::lock_guard lock(impl_->Mu);
  return impl_->Requests;
}

std::uint16_t FakeFeed::ClosedPort() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, which leaves the port without a listener until something else
  // binds it.
  return acceptor.local_endpoint().port();
}

}  // namespace quarn::updater::testing
