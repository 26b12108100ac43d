// A release feed on loopback for tests: HTTPS with a test CA and a server
// certificate for localhost and 127.0.0.1, files served by name under
// "/downloads/", scripted answers (status, headers, a stall) and a log of
// every request with its headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/updater/fake_release.h"

namespace quarn::updater::testing {

struct FakeFeedRequest {
  std::string Method;
  std::string Target;
  // The name the client asked for in its TLS hello (SNI); empty when none.
  std::string ServerName;
  std::vector<std::pair<std::string, std::string>> Headers;

  bool HasHeader(std::string_view name) const;
};

struct FakeFeedAnswer {
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Reads the request and then answers nothing until the client goes.
  bool Stall = false;
  // Announces the whole body but sends only this many bytes of it, then
  // ends the connection.
  std::optional<std::size_t> CloseAfter;
};

struct FakeFeedOptions {
  // Names and addresses the server certificate holds.
  std::vector<std::string> DNSNames = {"localhost"};
  std::vector<std::string> IPs = {"127.0.0.1"};
  // Issue the server certificate from a CA that CAPEM() does not hold.
  bool UntrustedIssuer = false;
};

class FakeFeed {
 public:
  explicit FakeFeed(FakeFeedOptions options = {});
  ~FakeFeed();
  FakeFeed(const FakeFeed&) = delete;
  FakeFeed& operator=(const FakeFeed&) = delete;

  std::uint16_t Port() const;
  // "https://localhost:<port>/downloads/".
  std::string BaseURL() const;
  // The test CA that issued the server certificate, to trust in the client.
  std::string CAPEM() const;

  // Serves `body` with status 200 at BaseURL() + name.
  void Serve(const std::string& name, std::string body);
  void Answer(const std::string& name, FakeFeedAnswer answer);
  void ServeRelease(const ReleaseFiles& release);

  std::vector<FakeFeedRequest> Requests() const;

  // A loopback port where nothing listens.
  static std::uint16_t ClosedPort();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::updater::testing
