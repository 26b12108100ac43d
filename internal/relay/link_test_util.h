// A set of relay tabs over a temporary state directory, on a fake clock,
// with a way to wait until the tabs report some state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/tls.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/relay/relay_state.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::relay::testing {

class TabsEnv {
 public:
  TabsEnv() {
    options_.Clock = &Clock;
    options_.Random = [] { return 0.0; };
  }
  ~TabsEnv() {
    if (Tabs) Tabs->Close();
  }

  LinkOptions& Options() { return options_; }
  base::tls::KeyPair Identity() const {
    return base::tls::KeyPair(Key.Cert.X509.get(), Key.Cert.Key.get());
  }

  void Start() {
    auto made = NewLinks(
        Dir.Path(), "desk", [this] { poke(); }, Identity(), options_);
    if (made) Tabs = std::move(*made);
  }
  Link& Tab(int i) { return *Tabs->Tab(i); }

  // Waits (up to a minute of real time) until pred holds; it is tested after
  // every change the tabs report, and every 10 ms for what only the fake
  // relay sees (its hellos), which no tab reports.
  bool Until(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(mu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }

  ViewerState Saved() const { return LoadViewerState(Dir.Path()).value_or(ViewerState{}); }

  base::Status LogIn(int tab, const FakeViewerRelay& relay) {
    return relay::LogIn(Tabs.get(), base::Context::Background(), tab, relay.ViewerString(),
                        "user@example.com", "secret");
  }

  base::FakeClock Clock{std::chrono::system_clock::now()};
  testkit::TempDir Dir;
  ViewerKey Key;
  std::unique_ptr<Links> Tabs;

 private:
  void poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  LinkOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Sockets of one role a fake relay has seen.
inline int HellosOf(const FakeViewerRelay& relay, const std::string& role) {
  int n = 0;
  for (const auto& h : relay.Hellos()) n += h.Role == role ? 1 : 0;
  return n;
}

}  // namespace quarn::relay::testing
