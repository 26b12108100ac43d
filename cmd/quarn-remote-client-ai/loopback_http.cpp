// The one translation unit of the program that sees Boost.Beast: its
// synchronous HTTP/1.1 parser and serializer over our Stream.
#include <utility>  // before Asio under C++23 on g++ 12

#include "cmd/quarn-remote-client-ai/loopback_http.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quarn::remote_client_ai {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

// Beast's synchronous stream concepts over a Stream. A failure of the stream
// is kept so that it, not Beast's code for it, is what the caller sees.
class BeastStreamAdapter {
 public:
  // Holds a reference, so the stream must outlive the adapter.
  explicit BeastStreamAdapter(base::Stream& s) : s_(s) {}

  // Makes one Read into the first buffer that has room and returns its count, which may be short;
  // Beast calls again for more. If every buffer is empty, the result is 0 without an error and the
  // stream is not touched.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {  // NOLINT
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = s_.Read({static_cast<std::uint8_t*>(b.data()), b.size()});
      if (n) return *n;
      if (base::Is(n.error(), base::ErrEOF)) {
        // Beast has to see this very code: it takes the end of the stream as the end of a reply
        // body that declares no length, and as an error elsewhere.
        ec = net::error::eof;
      } else {
        failure_ = n.error();
        // Only has to be an error, so that Beast stops; Failure returns the stored one before it
        // looks at the code.
        ec = net::error::operation_aborted;
      }
      return 0;
    }
    return 0;
  }
  // Beast's stream requirements include this throwing form; the calls in this file pass an error
  // code and use the other.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {  // NOLINT
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Writes all the buffers in full, so success is never partial. On failure the count covers only
  // the buffers completed before: with 100 and 50 bytes and a failure in the second, it is 100.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {  // NOLINT
    ec = {};
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto st = base::WriteAll(s_, {static_cast<const std::uint8_t*>(b.data()), b.size()});
      if (!st) {
        failure_ = st.error();
        ec = net::error::operation_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {  // NOLINT
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The stream's own failure when there was one, else Beast's text.
  base::Error Failure(const beast::error_code& ec) const {
    // Comes first because the code next to a stored failure is only the placeholder set by
    // read_some or write_some.
    if (failure_) return *failure_;
    if (ec == http::error::body_limit) return ErrBodyTooLarge;
    // The stream ended inside a message or before its first byte; callers get the same error for
    // both.
    if (ec == net::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message) {
      return base::ErrUnexpectedEOF;
    }
    return base::Error("http: " + ec.message());
  }

 private:
  base::Stream& s_;
  std::optional<base::Error> failure_;
};

std::string headerField(const http::fields& fields, http::field name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

}  // namespace

// Carries the state from ReadHead to ReadBody: the parser stands at the end of the header, and
// Buffer may already hold the start of the body.
struct HTTPRequestReader::Impl {
  explicit Impl(base::Stream& s) : IO(s) {
    Parser.header_limit(kMaxRequestHeader);
    // The parser would refuse a declared length over its own default limit
    // while reading the header; ReadBody applies the caller's limit.
    Parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  BeastStreamAdapter IO;
  beast::flat_buffer Buffer;
  http::request_parser<http::string_body> Parser;
};

HTTPRequestReader::HTTPRequestReader(base::Stream& stream)
    : impl_(std::make_unique<Impl>(stream)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HTTPRequestReader::~HTTPRequestReader() = default;

// Has to run before ReadBody, which relies on the length parsed here. The strings are copies, so
// the result does not depend on the reader afterwards.
base::Result<HTTPRequestHead> HTTPRequestReader::ReadHead() {
  beast::error_code ec;
  http::read_header(impl_->IO, impl_->Buffer, impl_->Parser, ec);
  if (ec) return base::Fail(impl_->IO.Failure(ec));
  const auto& req = impl_->Parser.get();
  return HTTPRequestHead{.Method = std::string(req.method_string()),
                         .Target = std::string(req.target()),
                         .Host = headerField(req, http::field::host),
                         .ContentType = headerField(req, http::field::content_type),
                         .Authorization = headerField(req, http::field::authorization)};
}

// A declared length above the limit is refused here; one equal to it passes. A chunked body
// declares none, so the parser counts it against the limit as it arrives.
base::Result<std::string> HTTPRequestReader::ReadBody(std::size_t limit) {
  if (auto declared = impl_->Parser.content_length(); declared && *declared > limit) {
    // Read past up to kMaxDiscardedBody, so that a client still sending
    // finds the refusal rather than a connection reset under its write.
    std::uint64_t left = std::min<std::uint64_t>(*declared, kMaxDiscardedBody);
    // Body bytes that came with the header need no second read: of 5000 declared with 1000
    // buffered, 4000 are left. The min keeps the unsigned value from wrapping when more is
    // buffered.
    left -= std::min<std::uint64_t>(left, impl_->Buffer.size());
    std::array<std::uint8_t, 16 * 1024> sink{};
    while (left > 0) {
      beast::error_code ec;
      const std::size_t n = impl_->IO.read_some(
          net::buffer(sink.data(), std::min<std::uint64_t>(left, sink.size())), ec);
      // An error here changes nothing, since the body is refused anyway; stopping at 0 bytes
      // prevents an endless loop.
      if (ec || n == 0) break;
      left -= n;
    }
    return base::Fail(ErrBodyTooLarge);
  }
  impl_->Parser.body_limit(limit);
  beast::error_code ec;
  http::read(impl_->IO, impl_->Buffer, impl_->Parser, ec);
  if (ec) return base::Fail(impl_->IO.Failure(ec));
  // Moves the body out of the parser, so a reader gives its body once.
  return std::move(impl_->Parser.get().body());
}

base::Status WriteHTTPReply(base::Stream& stream, const HTTPReply& reply) {
  // 11 is how Beast writes version 1.1.
  http::response<http::string_body> res{static_cast<http::status>(reply.Status), 11};
  if (!reply.ContentType.empty()) res.set(http::field::content_type, reply.ContentType);
  res.keep_alive(false);
  res.body() = reply.Body;
  // Sets Content-Length from the body, so it has to follow the assignment.
  res.prepare_payload();
  BeastStreamAdapter io(stream);
  beast::error_code ec;
  http::write(io, res, ec);
  if (ec) return base::Fail(io.Failure(ec));
  return base::Ok();
}

base::Status WriteHTTPPost(base::Stream& stream, const HTTPPost& post) {
  http::request<http::string_body> req{http::verb::post, post.Target, 11};
  req.set(http::field::host, post.Host);
  req.set(http::field::authorization, post.Authorization);
  req.set(http::field::content_type, post.ContentType);
  req.keep_alive(false);
  req.body() = post.Body;
  // The length declared here is what lets ReadBody refuse an oversized request before reading its
  // body.
  req.prepare_payload();
  BeastStreamAdapter io(stream);
  beast::error_code ec;
  http::write(io, req, ec);
  if (ec) return base::Fail(io.Failure(ec));
  return base::Ok();
}

// Header and body are read in one call, so the limit has to be set first. Bytes read past the
// reply are lost with the local buffer, which suits a connection used for one exchange.
base::Result<HTTPReply> ReadHTTPReply(base::Stream& stream, std::size_t limit) {
  BeastStreamAdapter io(stream);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limit);
  beast::error_code ec;
  http::read(io, buffer, parser, ec);
  if (ec) return base::Fail(io.Failure(ec));
  auto& res = parser.get();
  return HTTPReply{.Status = res.result_int(),
                   .ContentType = headerField(res, http::field::content_type),
                   .Body = std::move(res.body())};
}

}  // namespace quarn::remote_client_ai
