// A stand-in for a broker (or for another program on its port): a TLS
// server on a loopback port with a certificate of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/quarn-remote-client-ai/broker_server.h"
#include "internal/base/stream.h"
#include "internal/base/tls.h"

namespace quarn::remote_client_ai::testing {

class PinnedServer {
 public:
  // Serves `connections` connections one after another the way `serve` says.
  explicit PinnedServer(std::function<void(base::tls::TLSStream&)> serve, int connections = 1)
      : listener_(base::ListenTCP("127.0.0.1", 0).value()),
        cert_(NewBrokerCertificate(std::chrono::system_clock::now()).value()) {
    thread_ = std::jthread([this, serve = std::move(serve), connections] {
      for (int i = 0; i < connections; ++i) {
        auto raw = listener_->Accept(base::Context::Background());
        if (!raw) return;
        base::tls::ServerConfig config;
        config.Certificate = cert_;
        auto conn = base::tls::Server(base::Context::Background(), std::move(*raw), config);
        if (conn) serve(**conn);
      }
    });
  }
  ~PinnedServer() { listener_->Close(); }
  PinnedServer(const PinnedServer&) = delete;
  PinnedServer& operator=(const PinnedServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  std::string Pin() const { return BrokerPin(cert_.CertDER()); }
  // Waits until the connections were served.
  void Join() { thread_.join(); }

 private:
  std::unique_ptr<base::Listener> listener_;
  base::tls::KeyPair cert_;
  std::jthread thread_;
};

}  // namespace quarn::remote_client_ai::testing
