#include "client/cmd/quarn-remote-client/run.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/secret_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/discovery/fake_network.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/homegroup/membership.h"
#include "internal/preferences/window_store.h"
#include "internal/relay/link_test_util.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/fake_agent.h"
#include "internal/transport/fake_update_agent.h"
#include "internal/updater/fake_feed.h"
#include "internal/updater/fake_release.h"
#include "internal/viewerpin/pin.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// What the start sequence did, in order.
class Journal {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  Events Take() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  Events events_;
};

class NotedService final : public Service {
 public:
  NotedService(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void Stop() override { journal_.Add("stop " + name_); }

 private:
  Journal& journal_;
  std::string name_;
};

// Window tasks that note what they were given and end at once, so the
// process's wait ends with the last of them.
class NotingRunner final : public WindowRunner {
 public:
  explicit NotingRunner(Journal& journal) : journal_(journal) {}
  std::shared_ptr<ToolkitWindow> NewWindow() override { return nullptr; }
  void Start(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window,
             std::function<void(base::Status)> ended) override {
    std::lock_guard lock(threads_mu_);
    threads_.emplace_back(
        [this, &app, window, ended = std::move(ended)] { ended(run(app, window)); });
  }

  int Expect = 1;
  // Runs inside every window task, under Mu.
  std::function<void(ViewerApplication&)> During;

  base::Status Result = base::Ok();
  std::mutex Mu;
  std::string LanError, BrowseError;  // guarded by Mu
  bool Relays = false;

 private:
  base::Status run(ViewerApplication& app, const std::shared_ptr<ViewerWindow>& window) {
    if (window->Computers()) {
      journal_.Add("computers window");
    } else {
      const ConnectionTarget& t = window->Target();
      journal_.Add("session window " + t.Address + " " + t.Identity +
                   " typed=" + window->TakeManual() + " name=" + t.ControllerName +
                   (window->Diagnostic() ? " diagnostic" : ""));
    }
    const ViewerServices& s = app.Services();
    std::unique_lock lock(Mu);
    LanError = s.LanError;
    BrowseError = s.BrowseError ? s.BrowseError->Message() : "";
    Relays = s.Relays != nullptr;
    if (During) During(app);
    // A window that ends while another still dials ends that one too: all
    // expected windows start before any ends.
    ++started_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return started_ >= Expect; });
    return Result;
  }

  Journal& journal_;
  std::condition_variable cv_;
  int started_ = 0;  // guarded by Mu
  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;  // guarded by threads_mu_; each a window's task
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.StateDir = dir_.Path().string();
    env_.Lock = [this](const fs::path& directory) {
      journal_.Add("lock " +
                   std::string(directory == dir_.Path() ? "in the state directory" : "?"));
      return base::Result<std::shared_ptr<viewerpin::Checker>>(
          std::make_shared<viewerpin::Checker>(directory));
    };
    env_.Hostname = [] { return std::string("viewer-host"); };
    env_.Out = [this](std::string_view text) {
      out_ += text;
      return base::Ok();
    };
    env_.Runner = runner_;
    auto service = [this](std::string name) {
      return [this, name](ViewerApplication&) -> std::unique_ptr<Service> {
        journal_.Add("start " + name);
        return std::make_unique<NotedService>(journal_, name);
      };
    };
    env_.HomeWatch = service("home");
    env_.ProfileWriter = service("profile");
    env_.Sync = service("sync");
    env_.ReleaseWatch = service("release");
    env_.AIApproval = service("ai");
    env_.Relays = [this](const fs::path&, const std::string& host, std::function<void()>,
                         const base::tls::KeyPair&) -> base::Result<std::unique_ptr<relay::Links>> {
      journal_.Add("relays for " + host);
      return base::Fail("no relay settings here");
    };
    env_.Browse =
        [this](std::function<void()>) -> base::Result<std::unique_ptr<discovery::Browser>> {
      journal_.Add("browse");
      return base::Fail(discovery::ErrBind);
    };
  }

  testkit::TempDir dir_ = testkit::TempDir::InMemory();
  LinuxOptions options_;
  Journal journal_;
  std::shared_ptr<NotingRunner> runner_ = std::make_shared<NotingRunner>(journal_);
  RunEnvironment env_;
  std::string out_;
};

// SIGINT or SIGTERM while the start sequence still runs: no window opens,
// the started services stop, and the run ends without error.
TEST_F(RunTest, AQuitBeforeTheWindowsEndsTheStartWithoutThem) {
  auto [quit, request_quit] = base::WithCancel(base::Context::Background());
  request_quit();
  env_.Quit = quit;
  options_.Address = "10.0.0.5";
  options_.Seconds = -1;
  auto st = remote_client::Run(options_, env_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(journal_.Take(),
            (Events{"lock in the state directory", "start home", "start profile", "start sync",
                    "relays for viewer-host", "start release", "browse", "stop release",
                    "stop sync", "stop profile", "stop home"}));
}

TEST_F(RunTest, StartsInOrderAndStopsInReverse) {
  {
    // A controller name saved earlier names the session window's user.
    auto store = preferences::NewWindowStore(dir_ / "computers.sqlite3");
    ASSERT_TRUE(store);
    auto before = (*store)->Snapshot();
    auto after = before;
    after.ControllerName = "Ann";
    ASSERT_TRUE((*store)->Update(before, after));
    ASSERT_TRUE((*store)->Close());
  }
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  options_.Address = " 10.0.0.5 ";
  runner_->Expect = 2;
  options_.Seconds = -1;  // not diagnostic: the Computers window opens too
  options_.Admin = true;
  auto st = remote_client::Run(options_, env_);
  base::SetLogSink(nullptr);
  ASSERT_TRUE(st) << st.error().Message();

  Events events = journal_.Take();
  // The two windows start on their own threads: checked apart.
  Events windows;
  std::erase_if(events, [&](const std::string& e) {
    if (!e.ends_with("window") && e.find(" window ") == std::string::npos) return false;
    windows.push_back(e);
    return true;
  });
  std::sort(windows.begin(), windows.end());
  EXPECT_EQ(windows,
            (Events{"computers window",
                    "session window 10.0.0.5:4771 10.0.0.5:4771 typed= 10.0.0.5  name=Ann"}));
  // Without relays there is no AI approval loop.
  EXPECT_EQ(events, (Events{"lock in the state directory", "start home", "start profile",
                            "start sync", "relays for viewer-host", "start release", "browse",
                            "stop release", "stop sync", "stop profile", "stop home"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[RELAY] unavailable: no relay settings here\n"), std::string::npos);
  std::lock_guard lock(runner_->Mu);
  EXPECT_EQ(runner_->BrowseError, discovery::ErrBind.Message());
  // --admin asked the gate at once; without a saved login it refuses.
  EXPECT_NE(runner_->LanError, "");
  EXPECT_FALSE(runner_->Relays);
  EXPECT_TRUE(fs::exists(dir_ / "viewer.pem"));
}

TEST_F(RunTest, RelaysBringTheAIApprovalLoop) {
  env_.Relays = [this](const fs::path& directory, const std::string& host,
                       std::function<void()> changed, const base::tls::KeyPair& identity) {
    journal_.Add("relays");
    return relay::NewLinks(directory, host, std::move(changed), identity);
  };
  auto st = remote_client::Run(options_, env_);
  ASSERT_TRUE(st) << st.error().Message();
  Events events = journal_.Take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "start ai"), 1);
  EXPECT_EQ(events.at(events.size() - 5), "stop ai");  // the first to stop
  std::lock_guard lock(runner_->Mu);
  EXPECT_TRUE(runner_->Relays);
}

TEST_F(RunTest, ADiagnosticRunOpensOnlyItsWindowAndReturnsItsFailure) {
  options_.Address = "10.0.0.5:5000";
  options_.Report = "r.json";
  runner_->Result = base::Fail("no video decoded: Connecting.");
  auto st = remote_client::Run(options_, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no video decoded: Connecting.");
  Events events = journal_.Take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "computers window"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       "session window 10.0.0.5:5000 10.0.0.5:5000 typed=10.0.0.5:5000 name= "
                       "diagnostic"),
            1);
}

TEST_F(RunTest, AnUnusableAddressEndsTheStartBeforeAnyWindow) {
  options_.Address = "   ";
  auto st = remote_client::Run(options_, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "enter a computer hostname or IP");
  Events events = journal_.Take();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("window") != e.npos; }),
            0);
  // What started has stopped.
  EXPECT_EQ(events.back(), "stop home");
}

TEST_F(RunTest, TheFingerprintFollowsTheLockAndPrecedesTheStore) {
  options_.Fingerprint = true;
  ASSERT_TRUE(remote_client::Run(options_, env_));
  ASSERT_EQ(out_.size(), 65u);
  EXPECT_EQ(out_.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(out_.back(), '\n');
  EXPECT_EQ(journal_.Take(), (Events{"lock in the state directory"}));
  EXPECT_FALSE(fs::exists(dir_ / "computers.sqlite3"));

  // The same identity the next time.
  std::string first = out_;
  out_.clear();
  ASSERT_TRUE(remote_client::Run(options_, env_));
  EXPECT_EQ(out_, first);
}

TEST_F(RunTest, TheLockDecidesFirst) {
  struct Case {
    const char* Name;
    base::Error Err;
    bool Ok;
  };
  for (const Case& c : {Case{"quit", ErrStayedLocked, true},
                        Case{"other", base::Error("the PIN file is damaged"), false}}) {
    SCOPED_TRACE(c.Name);
    env_.Lock = [&](const fs::path&) -> base::Result<std::shared_ptr<viewerpin::Checker>> {
      return base::Fail(c.Err);
    };
    options_.Fingerprint = true;
    auto st = remote_client::Run(options_, env_);
    EXPECT_EQ(static_cast<bool>(st), c.Ok);
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.Err.Message());
    }
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(fs::exists(dir_ / "viewer.pem"));
  }
}

TEST_F(RunTest, ServicesStopWhileTheStoreIsOpenAndItClosesBeforeRunReturns) {
  std::shared_ptr<preferences::WindowStore> store;
  env_.HomeWatch = [&](ViewerApplication& app) -> std::unique_ptr<Service> {
    store = app.Services().Settings;
    // The last service to stop still finds the store open.
    class UsesStore final : public Service {
     public:
      UsesStore(Journal& journal, std::shared_ptr<preferences::WindowStore> s)
          : journal_(journal), store_(std::move(s)) {}
      void Stop() override {
        journal_.Add(store_->Bitrate("k") ? "stop home, store open" : "stop home, store closed");
      }

     private:
      Journal& journal_;
      std::shared_ptr<preferences::WindowStore> store_;
    };
    return std::make_unique<UsesStore>(journal_, app.Services().Settings);
  };
  ASSERT_TRUE(remote_client::Run(options_, env_));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(journal_.Take().back(), "stop home, store open");
  auto after = store->Bitrate("k");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "computer database is closed");
}

// The program's home-group watch loads the membership before the windows,
// follows its file while they run (another viewer process leaving the
// group) and ends among Run's stops.
TEST_F(RunTest, TheHomeWatchFollowsTheMembershipWhileTheWindowsRun) {
  const ServiceStart watch = SystemEnvironment(runner_).HomeWatch;
  ASSERT_TRUE(watch);
  bool loaded = false;
  env_.HomeWatch = [&](ViewerApplication& app) -> std::unique_ptr<Service> {
    journal_.Add("start home");
    std::unique_ptr<Service> started = watch(app);
    loaded = app.HomeRecord() != nullptr;
    class Noted final : public Service {
     public:
      Noted(Journal& journal, std::unique_ptr<Service> watch)
          : journal_(journal), watch_(std::move(watch)) {}
      void Stop() override {
        watch_->Stop();
        journal_.Add("stop home");
      }

     private:
      Journal& journal_;
      std::unique_ptr<Service> watch_;
    };
    return std::make_unique<Noted>(journal_, std::move(started));
  };
  const testkit::Cert root = testkit::MakeCert(homegroup::testing::RootSpec());
  const fs::path group = dir_.Path() / "group.cfg";
  {
    std::ofstream out(group);
    out << homegroup::testing::GroupFile(root);
  }
  bool joined = false, left = false;
  runner_->During = [&](ViewerApplication& app) {
    joined = app.JoinHome(group) && app.Home().Identity != nullptr;
    fs::remove(dir_.Path() / homegroup::kHomeFile);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.Home().Identity && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    left = app.Home().Identity == nullptr;
  };
  ASSERT_TRUE(remote_client::Run(options_, env_));
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(left);
  const Events events = journal_.Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "stop home");
}

// The lock's checker is the one every window's settings page gets, so the
// lock and the settings share one wrong-PIN back-off; the windows ask for
// PINs in the secret window of the environment.
TEST_F(RunTest, EveryWindowGetsTheLocksCheckerAndTheSecretWindow) {
  auto checker = std::make_shared<viewerpin::Checker>(dir_.Path());
  env_.Lock = [&](const fs::path&) {
    return base::Result<std::shared_ptr<viewerpin::Checker>>(checker);
  };
  env_.SecretDialog = [](const base::Context&, const SecretPrompt&) -> base::Result<std::string> {
    return std::string("2468");
  };
  std::shared_ptr<viewerpin::Checker> seen;
  bool dialog = false;
  env_.HomeWatch = [&](ViewerApplication& app) -> std::unique_ptr<Service> {
    seen = app.Services().Pin;
    dialog = static_cast<bool>(app.Services().SecretDialog);
    return nullptr;
  };
  ASSERT_TRUE(remote_client::Run(options_, env_));
  EXPECT_EQ(seen, checker);
  EXPECT_TRUE(dialog);
}

// The gate asks the first relay tab when there are relays (here a tab
// logged in at a fake relay that grants LAN access, in a directory of its
// own), else the login saved in the state directory (none here).
TEST_F(RunTest, TheGateAsksTheFirstRelayTabElseTheSavedLogin) {
  relay::testing::FakeViewerRelay relay;
  relay::testing::TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  ASSERT_TRUE(tabs.LogIn(0, relay));
  tabs.Tabs->Close();

  for (const bool with_relays : {false, true}) {
    SCOPED_TRACE(with_relays);
    if (with_relays) {
      env_.Relays = [&](const fs::path&, const std::string& host, std::function<void()> changed,
                        const base::tls::KeyPair&) {
        return relay::NewLinks(tabs.Dir.Path(), host, std::move(changed), tabs.Identity());
      };
    }
    base::Result<relay::Credentials> policy = base::Fail("not asked");
    runner_->During = [&](ViewerApplication& app) {
      policy = app.Services().Lan->Policy(base::Context::Background());
    };
    ASSERT_TRUE(remote_client::Run(options_, env_));
    if (with_relays) {
      ASSERT_TRUE(policy) << policy.error().Message();
      EXPECT_TRUE(policy->LANAccess);
    } else {
      ASSERT_FALSE(policy);
      EXPECT_TRUE(base::Is(policy.error(), relay::ErrNoSavedLogin)) << policy.error().Message();
    }
  }
}

// A browser that started feeds the Computers page and closes in its place
// of the reverse order: before the release watch started earlier stops.
TEST_F(RunTest, TheBrowserFeedsTheComputersPageAndClosesInItsPlace) {
  discovery::testing::FakeNetwork net;
  net.SetInterfaces({discovery::testing::FakeNetwork::Eligible(2, "eth0")});
  env_.Browse = [&](std::function<void()> changed) {
    journal_.Add("browse");
    return discovery::Browse(std::move(changed), {.Net = &net});
  };
  env_.ReleaseWatch = [&](ViewerApplication&) -> std::unique_ptr<Service> {
    journal_.Add("start release");
    class Release final : public Service {
     public:
      Release(Journal& journal, discovery::testing::FakeNetwork& n) : journal_(journal), net_(n) {}
      void Stop() override {
        journal_.Add(std::string("stop release, browser ") +
                     (net_.Closed(discovery::Family::kIPv4) ? "closed" : "open"));
      }

     private:
      Journal& journal_;
      discovery::testing::FakeNetwork& net_;
    };
    return std::make_unique<Release>(journal_, net);
  };
  bool listed = false;
  std::string browse_error = "not asked";
  runner_->During = [&](ViewerApplication& app) {
    const ViewerServices& s = app.Services();
    // The running browser's list and its error, which the list reports.
    listed = static_cast<bool>(s.Browser) && static_cast<bool>(s.BrowserError);
    if (listed) (void)s.Browser();
    browse_error = s.BrowseError ? s.BrowseError->Message() : "";
    if (auto err = app.Listed().Err) browse_error = err->Message();
  };
  ASSERT_TRUE(remote_client::Run(options_, env_));
  EXPECT_TRUE(listed);
  EXPECT_EQ(browse_error, "");
  EXPECT_TRUE(net.Opened(discovery::Family::kIPv4));
  EXPECT_EQ(journal_.Take(),
            (Events{"lock in the state directory", "start home", "start profile", "start sync",
                    "relays for viewer-host", "start release", "browse", "computers window",
                    "stop release, browser closed", "stop sync", "stop profile", "stop home"}));
}

// The record of one computer's update as a service sees it when it stops.
class UpdateProbe final : public Service {
 public:
  UpdateProbe(ViewerApplication& app, std::string key, std::optional<AgentUpdate>& seen)
      : app_(app), key_(std::move(key)), seen_(seen) {}
  void Stop() override { seen_ = app_.Updates().Record(key_); }

 private:
  ViewerApplication& app_;
  std::string key_;
  std::optional<AgentUpdate>& seen_;
};

// The release watch as the real start makes it, on the test feed: it looks
// once at start. An update started from a window is still running when the
// last window closes; the run returns only after the watch and the update
// have ended, and the update's line has ended at step 7.
TEST_F(RunTest, TheReleaseWatchAndTheUpdatesAreTasksThatEndWithTheLastWindow) {
  const auto& keys = updater::testing::ReleaseKeys::Shared();
  updater::testing::FakeFeed feed;
  feed.ServeRelease(updater::testing::MakeRelease(keys, feed.BaseURL(), "0.70.1",
                                                  {{"windows-amd64", "the package"}}));
  const auto manifests = [&feed] {
    int n = 0;
    for (const auto& r : feed.Requests()) n += r.Target == "/downloads/manifest.json";
    return n;
  };
  auto update =
      std::make_shared<transport::testing::FakeUpdateAgent>(transport::testing::FakeUpdateScript{
          .AfterHandOff = {transport::testing::FakeUpdateState("result", "0.70.0")}});
  transport::testing::FakeAgent agent({.Update = update});
  discovery::Service computer;
  computer.Name = "PC1._quarnremote._tcp.local.";
  computer.Hostname = "127.0.0.1";  // a listing holds no loopback address
  computer.Version = "0.70.0";
  computer.Port = agent.Port();

  const ServiceStart watch = ReleaseWatchService([&feed, &keys] {
    updater::Feed f = updater::NewFeed(feed.BaseURL(), keys.Fingerprint());
    f.Client = updater::NewHTTPClient({.ExtraRootCAs = feed.CAPEM()});
    return f;
  });
  env_.ReleaseWatch = [&journal = journal_, watch](ViewerApplication& app) {
    journal.Add("start release");
    // Without relays the gate would ask for the offline password; this LAN
    // lets the agent through.
    auto gate = std::make_shared<lanaccess::Gate>();
    gate->Policy = [](const base::Context&) -> base::Result<relay::Credentials> {
      relay::Credentials c;
      c.LANAccess = true;
      return c;
    };
    app.Setup().Lan = gate;
    return watch(app);
  };
  std::optional<AgentUpdate> at_stop;
  env_.Sync = [&](ViewerApplication& app) -> std::unique_ptr<Service> {
    return std::make_unique<UpdateProbe>(app, ListingKey(computer), at_stop);
  };
  int manifests_at_start = 0;
  bool handed_off = false;
  runner_->During = [&](ViewerApplication& app) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manifests() < 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    manifests_at_start = manifests();
    app.StartUpdate(computer);
    while (!update->HandedOff() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    handed_off = update->HandedOff();
  };
  ASSERT_TRUE(remote_client::Run(options_, env_));
  EXPECT_EQ(manifests_at_start, 1);
  EXPECT_TRUE(handed_off);
  EXPECT_EQ(manifests(), 2);  // the watch's, then the update's own
  ASSERT_TRUE(at_stop.has_value());
  EXPECT_FALSE(at_stop->Running);
  EXPECT_EQ(at_stop->Event.Step, agentupdate::Step::kFailed);
}

// Without --state-dir the directory comes from the environment; with no
// home either the start ends before the lock and makes nothing.
TEST_F(RunTest, WithoutAHomeDirectoryTheStartEndsAtOnce) {
  struct SavedEnv {
    std::optional<std::string> Data, Home;
    static std::optional<std::string> Get(const char* name) {
      const char* v = std::getenv(name);
      return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    static void Put(const char* name, const std::optional<std::string>& v) {
      if (v) {
        ::setenv(name, v->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    SavedEnv() : Data(Get("XDG_DATA_HOME")), Home(Get("HOME")) {
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("HOME");
    }
    ~SavedEnv() {
      Put("XDG_DATA_HOME", Data);
      Put("HOME", Home);
    }
  };
  options_.StateDir.clear();
  options_.Address = "10.0.0.5";
  base::Status st = base::Ok();
  {
    SavedEnv no_home;
    st = remote_client::Run(options_, env_);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "$HOME is not defined");
  EXPECT_EQ(journal_.Take(), Events{});
}

}  // namespace
}  // namespace quarn::remote_client
