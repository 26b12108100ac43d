// The release feed's HTTPS client: one GET at a time per call, the server's
// certificate chain checked against the system's trust store with the host
// name (and sent as SNI), redirects handed back as answers, no User-Agent.
// Boost.Beast stays inside http_client.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::updater {

// The body of an answer, read as it arrives. Destroying it closes the
// connection.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads at least one byte when it returns a count; base::ErrEOF at the end.
  // Fails once the request's time limit or the caller's context ends.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

struct HTTPResponse {
  int Status = 0;
  std::unique_ptr<ResponseBody> Body;
};

struct HTTPClientOptions {
  // The whole request, body included.
  std::chrono::nanoseconds Timeout = std::chrono::minutes(15);
  // PEM certificates trusted besides the system's store (tests' own CA).
  std::string ExtraRootCAs;
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends GET for an "https://" address and returns the answer, whatever its
  // status. A failure that is a time-out (the request's limit or the
  // context's deadline) is or wraps base::ErrTimeout; a cancelled context
  // gives its error; anything else is a plain error.
  virtual base::Result<HTTPResponse> Get(const base::Context& ctx, const std::string& url) = 0;
};

// Safe for concurrent calls.
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options = {});

}  // namespace quarn::updater
