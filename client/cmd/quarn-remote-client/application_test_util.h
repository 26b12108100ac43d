// Headless windows for tests of the application object and its dials: a
// toolkit window that counts redraw requests and a runner whose window tasks
// wait for their window's context, each reporting the windows it started.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/agent_update.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/lanaccess/gate.h"
#include "internal/preferences/window_store.h"
#include "internal/relay/viewer.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client::testing {

class FakeToolkitWindow final : public ToolkitWindow {
 public:
  void Invalidate() override {
    invalidations_.fetch_add(1);
    invalidations_.notify_all();
  }
  int Invalidations() const { return invalidations_.load(); }
  // Blocks until the count differs from `seen`.
  void WaitPast(int seen) const { invalidations_.wait(seen); }

 private:
  std::atomic<int> invalidations_{0};
};

class FakeRunner final : public WindowRunner {
 public:
  std::shared_ptr<ToolkitWindow> NewWindow() override {
    return std::make_shared<FakeToolkitWindow>();
  }

  // Reports the window, then, on a thread of its own, runs Script when set,
  // else waits until the window's context ends or its close is requested
  // (the user closed it, or the application did).
  void Start(ViewerApplication& /*app*/, const std::shared_ptr<ViewerWindow>& window,
             std::function<void(base::Status)> ended) override {
    runs_.fetch_add(1);
    (void)started_.TrySend(window);
    std::lock_guard lock(mu_);
    tasks_.emplace_back([this, window, ended = std::move(ended)] {
      if (Script) {
        ended(Script(window));
        return;
      }
      auto& redraws = static_cast<FakeToolkitWindow&>(*window->Window());
      base::OnDoneGuard wake(window->Context(), [&redraws] { redraws.Invalidate(); });
      for (;;) {
        const int seen = redraws.Invalidations();
        if (window->Context().Done() || window->CloseRequested()) break;
        redraws.WaitPast(seen);
      }
      ended(base::Ok());
    });
  }

  // The next window whose task started; null when none starts in 10 s.
  std::shared_ptr<ViewerWindow> NextStarted() {
    auto w = started_.RecvFor(base::Context::Background(), std::chrono::seconds(10));
    return w ? *w : nullptr;
  }
  int Runs() const { return runs_.load(); }

  // Set before the first window starts.
  std::function<base::Status(const std::shared_ptr<ViewerWindow>&)> Script;

 private:
  std::atomic<int> runs_{0};
  base::Chan<std::shared_ptr<ViewerWindow>> started_{16};
  std::mutex mu_;
  std::vector<std::jthread> tasks_;  // guarded by mu_
};

inline FakeToolkitWindow& ToolkitOf(const ViewerWindow& window) {
  return static_cast<FakeToolkitWindow&>(*window.Window());
}

// A state directory with a real window store, the viewer's identity, a
// LAN-access gate whose policy the test sets, a fake clock and a fake runner.
class AppFixture {
 public:
  AppFixture() {
    auto store = preferences::NewWindowStore(Dir / "computers.sqlite3");
    if (store) Store = std::move(*store);
    auto identity = transport::ViewerIdentity(Dir.Path(), "viewer-host");
    if (identity) Certificate = std::move(*identity);
    Gate->Directory = Dir.Path().string();
    Gate->Policy = [this](const base::Context&) -> base::Result<relay::Credentials> {
      PolicyCalls.fetch_add(1);
      relay::Credentials credentials;
      credentials.LANAccess = LanAccess.load();
      return credentials;
    };
  }

  ViewerServices Services() {
    ViewerServices s;
    s.Directory = Dir.Path();
    s.Hostname = "viewer-host";
    s.Settings = Store;
    s.Certificate = Certificate;
    s.Lan = Gate;
    s.Clock = &Clock;
    return s;
  }

  testkit::TempDir Dir = testkit::TempDir::InMemory();
  std::shared_ptr<preferences::WindowStore> Store;
  std::optional<base::tls::KeyPair> Certificate;
  std::shared_ptr<lanaccess::Gate> Gate = std::make_shared<lanaccess::Gate>();
  std::atomic<bool> LanAccess{true};
  std::atomic<int> PolicyCalls{0};
  base::FakeClock Clock;
  std::shared_ptr<FakeRunner> Runner = std::make_shared<FakeRunner>();
};

// An agent listed by relay `relay_id`: connectable, as a relay entry needs
// no LAN access.
inline discovery::Service RelayComputer(const std::string& name,
                                        const std::string& relay_id = "r1") {
  discovery::Service s;
  s.Name = name;
  s.Hostname = name;
  s.Relay = "relay.example";
  s.RelayID = relay_id;
  s.RelayShort = "Office relay";
  s.Key = std::string(64, 'a');
  return s;
}

// An agent found on the LAN, which this viewer may not reach now.
inline discovery::Service LanComputer(const std::string& name) {
  discovery::Service s;
  s.Name = name;
  s.Hostname = name;
  s.Protocol = 48;
  s.IPv4 = "10.0.0.7";
  s.IPs = {"10.0.0.7"};
  return s;
}

// Starts an update of `computer`'s agent from 0.70.0 to 0.70.1 in `app`,
// 12 of 40 MiB sent, named `name` in its line ("Sending Quarn Zirare 0.70.1
// to {name} · 30%"). False when an update of it already runs.
inline bool StartSendingUpdate(ViewerApplication& app, const discovery::Service& computer,
                               const std::string& name) {
  auto running = std::make_shared<AgentUpdate>();
  running->Computer = name;
  running->Running = true;
  running->Event.Step = agentupdate::Step::kSending;
  running->Event.Version = "0.70.0";
  running->Event.Target = "0.70.1";
  running->Event.Done = 12 << 20;
  running->Event.Total = 40 << 20;
  if (!app.Updates().Begin(ListingKey(computer), running)) return false;
  app.Updates().Report(*running, running->Event);
  return true;
}

}  // namespace quarn::remote_client::testing
