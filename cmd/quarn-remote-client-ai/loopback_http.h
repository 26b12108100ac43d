// HTTP/1.1 messages between the client and the profile's broker, read and
// written over any Stream (TLS in use, memory in tests). The only file of the
// program that sees Boost.Beast is loopback_http.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace quarn::remote_client_ai {

// A body over the limit the reader was given.
inline const base::Error ErrBodyTooLarge{"http: message body too large"};

inline constexpr std::size_t kMaxRequestHeader = 8192;
// Of a body declared longer than the reader's limit, at most this much is
// read and dropped before the refusal.
inline constexpr std::size_t kMaxDiscardedBody = 16 * 1024 * 1024;

// The header fields the broker checks; empty when absent.
struct HTTPRequestHead {
  std::string Method;
  std::string Target;
  std::string Host;
  std::string ContentType;
  std::string Authorization;
};

// Reads one request: first its header, then (when the header is accepted)
// its body. The reader keeps what it read ahead of the header's end.
class HTTPRequestReader {
 public:
  explicit HTTPRequestReader(base::Stream& stream);
  ~HTTPRequestReader();
  HTTPRequestReader(const HTTPRequestReader&) = delete;
  HTTPRequestReader& operator=(const HTTPRequestReader&) = delete;

  // At most kMaxRequestHeader bytes.
  base::Result<HTTPRequestHead> ReadHead();
  // ErrBodyTooLarge beyond `limit` bytes, found from the declared length
  // before the body is read where the request declares one.
  base::Result<std::string> ReadBody(std::size_t limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HTTPReply {
  unsigned Status = 200;
  std::string ContentType;
  std::string Body;
};

// Writes a reply and says that the connection ends with it.
base::Status WriteHTTPReply(base::Stream& stream, const HTTPReply& reply);

// The client's POST; the connection is not reused.
struct HTTPPost {
  std::string Host;
  std::string Target;
  std::string Authorization;
  std::string ContentType;
  std::string Body;
};
base::Status WriteHTTPPost(base::Stream& stream, const HTTPPost& post);
// Reads the reply to it; ErrBodyTooLarge beyond `limit` bytes of body.
base::Result<HTTPReply> ReadHTTPReply(base::Stream& stream, std::size_t limit);

}  // namespace quarn::remote_client_ai
