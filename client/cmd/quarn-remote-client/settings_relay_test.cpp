#include "client/cmd/quarn-remote-client/settings_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <imgui_internal.h>

#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/base/chan.h"
#include "internal/base/worker_pool.h"
#include "internal/lanaccess/gate.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/links.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using relay::testing::FakeViewerRelay;
using relay::testing::TabsEnv;

TEST(RelayTextsTest, StatusLines) {
  const struct {
    bool LoggedIn, Online;
    std::string_view Message, Want;
  } cases[] = {
      {false, false, "",
       "Paste the relay string you were given once, then log in with your email address and "
       "password."},
      {false, true, "The relay is at capacity.", "The relay is at capacity."},
      {true, true, "ignored", "Logged in at relay.test as a@b.c."},
      {true, false, "The relay connection ended.", "The relay connection ended."},
      {true, false, "", "Logged in as a@b.c. Connecting to relay.test…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelayStatusText(c.LoggedIn, c.Online, "relay.test", "a@b.c", c.Message), c.Want)
        << c.Want;
  }
}

TEST(RelayTextsTest, TabLabelsAndNotes) {
  relay::LinkStatus s;
  EXPECT_EQ(RelayTabLabel(2, s), "3");
  s.LoggedIn = true;
  EXPECT_EQ(RelayTabLabel(2, s), "3 •");
  s.ShortName = "ab";
  EXPECT_EQ(RelayTabLabel(0, s), "ab •");
  s.LoggedIn = false;
  EXPECT_EQ(RelayTabLabel(0, s), "ab");

  s.Configured = true;
  s.Host = "relay.test";
  EXPECT_EQ(RelayTabNote(0, s),
            "Relay 1 · ab · relay.test — primary account: its LAN access right allows direct LAN "
            "connections.");
  EXPECT_EQ(RelayTabNote(1, s),
            "Relay 2 · ab · relay.test — relay connections only; LAN access comes from relay 1.");
  EXPECT_EQ(RelayTabNote(4, relay::LinkStatus{}),
            "Relay 5 — relay connections only; LAN access comes from relay 1.");
}

// A page over real relay tabs (on a fake clock) and a fake relay, its
// tasks on a worker and their results in an inbox the frames drain, with
// the log-in calls and the inbox's wake-ups recorded.
class RelayFormTest : public ::testing::Test {
 protected:
  RelayFormTest() {
    env_.Start();
    page_.Links = env_.Tabs.get();
    services_.Post = [this](std::function<void()> fn) { (void)workers_.Submit(std::move(fn)); };
    services_.Reply = MainThreadPoster(inbox_);
    services_.LogIn = [this](relay::Links* links, const base::Context& ctx, int tab,
                             std::string_view text, std::string_view email,
                             std::string_view password) {
      {
        std::lock_guard lock(mu_);
        deadline_ = ctx.Deadline();
        logins_++;
      }
      return relay::LogIn(links, ctx, tab, text, email, password);
    };
  }

  RelayForm& form(int tab) { return page_.Relays[static_cast<std::size_t>(tab)]; }

  // One frame: the inbox, then the section.
  void frame() {
    inbox_->Drain();
    UpdateRelay(page_, services_);
  }
  // Runs frames until the tab's task has ended, for at most a minute: a
  // bound, not a timing, as storing the offline password derives a key on
  // purpose slowly and a loaded machine takes many times as long.
  void finish(int tab) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (form(tab).Work && std::chrono::steady_clock::now() < limit) {
      frame();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(form(tab).Work);
  }

  void fillLogin(int tab, const FakeViewerRelay& relay) {
    UpdateRelay(page_, services_);
    form(tab).Text.Set(relay.ViewerString());
    form(tab).Email.Set("user@example.com");
    form(tab).Password.Set("secret");
  }

  void logIn(int tab, const FakeViewerRelay& relay) {
    fillLogin(tab, relay);
    form(tab).Login.Click();
    UpdateRelay(page_, services_);
    finish(tab);
    ASSERT_EQ(form(tab).Err, "");
    ASSERT_TRUE(env_.Until([&] { return env_.Tab(tab).Status().Online; }));
  }

  FakeViewerRelay relay_;
  TabsEnv env_;
  std::atomic<int> wakes_{0};
  std::shared_ptr<MainInbox> inbox_ = std::make_shared<MainInbox>([this] { ++wakes_; }, nullptr);
  // Last of the parts the tasks use: joined first.
  base::WorkerPool workers_{2};
  ViewerSettings page_;
  RelayServices services_;
  std::mutex mu_;
  std::optional<base::SteadyTime> deadline_;
  int logins_ = 0;
};

TEST_F(RelayFormTest, EnterInTheAccountFieldsLogsIn) {
  fillLogin(0, relay_);
  // Enter in the relay string does not log in.
  form(0).Text.Submitted = true;
  UpdateRelay(page_, services_);
  EXPECT_FALSE(form(0).Work);
  EXPECT_EQ(form(0).Password.Text, "secret");

  form(0).Password.Submitted = true;
  const auto started = std::chrono::steady_clock::now();
  UpdateRelay(page_, services_);
  ASSERT_TRUE(form(0).Work);
  // Wiped before the task runs; never filled again.
  EXPECT_EQ(form(0).Password.Text, "");
  EXPECT_TRUE(form(0).Password.Reload);
  // The result wakes the window through its inbox; the form stays busy
  // until a frame applied it.
  ASSERT_TRUE(env_.Until([&] { return inbox_->Waiting() == 1; }));
  EXPECT_GE(wakes_.load(), 1);
  UpdateRelay(page_, services_);
  EXPECT_TRUE(form(0).Work);
  finish(0);
  EXPECT_EQ(form(0).Err, "");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(logins_, 1);
    ASSERT_TRUE(deadline_);
    EXPECT_GE(*deadline_, started + 30s);
    EXPECT_LE(*deadline_, std::chrono::steady_clock::now() + 30s);
  }
  ASSERT_TRUE(env_.Until([&] { return env_.Tab(0).Status().Online; }));
  const relay::LinkStatus s = env_.Tab(0).Status();
  EXPECT_EQ(RelayStatusText(s.LoggedIn, s.Online, s.Host, s.Email, s.Message),
            "Logged in at " + s.Host + " as user@example.com.");
  EXPECT_EQ(RelayTabLabel(0, s), "1 •");

  // A new page fills its form from the tab once, the password never.
  ViewerSettings next;
  next.Links = env_.Tabs.get();
  UpdateRelay(next, services_);
  EXPECT_EQ(next.Relays[0].Text.Text, relay_.ViewerString());
  EXPECT_EQ(next.Relays[0].Email.Text, "user@example.com");
  EXPECT_EQ(next.Relays[0].Password.Text, "");
  next.Relays[0].Email.Set("other@example.com");
  UpdateRelay(next, services_);
  EXPECT_EQ(next.Relays[0].Email.Text, "other@example.com");
}

TEST_F(RelayFormTest, ARefusalStaysUntilTheNextLogin) {
  logIn(0, relay_);
  fillLogin(2, relay_);
  form(2).Email.Submitted = true;
  UpdateRelay(page_, services_);
  finish(2);
  EXPECT_EQ(form(2).Err, "This relay is already logged in on tab 1.");
  EXPECT_FALSE(env_.Tab(2).Status().LoggedIn);
  // Tab 1's log-out changes the links; the refusal stays.
  form(0).Logout.Click();
  UpdateRelay(page_, services_);
  finish(0);
  EXPECT_FALSE(env_.Tab(0).Status().LoggedIn);
  for (int i = 0; i < 3; ++i) UpdateRelay(page_, services_);
  EXPECT_EQ(form(2).Err, "This relay is already logged in on tab 1.");

  // The next log-in clears it, and now succeeds.
  form(2).Password.Set("secret");
  form(2).Login.Click();
  UpdateRelay(page_, services_);
  EXPECT_EQ(form(2).Err, "");
  finish(2);
  EXPECT_EQ(form(2).Err, "");
  EXPECT_TRUE(env_.Tab(2).Status().LoggedIn);
}

TEST_F(RelayFormTest, AnEmptyPasswordIsRefusedByTheRelayPackage) {
  fillLogin(1, relay_);
  form(1).Password.Set("");
  form(1).Login.Click();
  UpdateRelay(page_, services_);
  finish(1);
  EXPECT_EQ(form(1).Err, "enter your password");
}

TEST_F(RelayFormTest, ShortNamesAreSavedAtEveryChangeOrRefused) {
  UpdateRelay(page_, services_);
  const struct {
    int Tab;
    std::string Typed;
    std::string Error;
    std::string Saved;  // tab's short name afterwards
  } cases[] = {
      {0, "AB", "", "AB"},
      {1, "ab", "Tab 1 already uses the short name AB.", ""},
      {0, "abcdef", "A short name has at most 5 characters.", "AB"},
      {0, "a_b", "A short name uses letters, digits and - only.", "AB"},
      {0, "ab-1", "", "ab-1"},
      {0, "", "", ""},
  };
  for (const auto& c : cases) {
    form(c.Tab).Short.Text = c.Typed;
    form(c.Tab).Short.Changed = true;
    UpdateRelay(page_, services_);
    EXPECT_EQ(form(c.Tab).ShortError, c.Error) << c.Typed;
    EXPECT_EQ(env_.Tab(c.Tab).Status().ShortName, c.Saved) << c.Typed;
    // The editor keeps what was typed.
    EXPECT_EQ(form(c.Tab).Short.Text, c.Typed);
  }
}

TEST_F(RelayFormTest, SeveralTabClicksPickTheHighest) {
  page_.RelayTabs[1].Click();
  page_.RelayTabs[3].Click();
  UpdateRelay(page_, services_);
  EXPECT_EQ(page_.RelayTab, 3);
  UpdateRelay(page_, services_);
  EXPECT_EQ(page_.RelayTab, 3);
}

// The offline administrator password through the real gate, with a
// scripted relay policy and secret window.
TEST_F(RelayFormTest, TheOfflinePasswordNeedsLANAccessAndTwelveCharacters) {
  logIn(0, relay_);
  const struct {
    std::string Name;
    bool Access;                       // the relay's policy when the password is stored
    std::optional<std::string> Typed;  // none: the window was cancelled
    std::string Want;
    bool Stored;
  } cases[] = {
      {"saved", true, "twelve chars", "Offline admin password saved.", true},
      {"cancelled", true, std::nullopt, "Offline admin canceled", false},
      {"short", true, "eleven char", "Use at least 12 characters for the offline admin password",
       false},
      {"access lost", false, "twelve chars", "Sign in with LAN access to connect", false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    lanaccess::Gate gate;
    gate.Directory = dir.Path().string();
    gate.Policy = [&c](const base::Context&) -> base::Result<relay::Credentials> {
      relay::Credentials creds;
      creds.LANAccess = c.Access;
      return creds;
    };
    std::atomic<int> asked{0};
    services_.Dialog = [&](const base::Context&,
                           const SecretPrompt& p) -> base::Result<std::string> {
      asked++;
      EXPECT_EQ(p.Title, "Set offline admin password");
      EXPECT_FALSE(p.RepeatLabel.empty());
      if (!c.Typed) return base::Fail(lanaccess::ErrOfflineCanceled);
      return *c.Typed;
    };
    page_.Lan = &gate;
    page_.OfflineSave.Click();
    // Logging in and out is not handled in the frame that starts it.
    form(0).Logout.Click();
    UpdateRelay(page_, services_);
    ASSERT_TRUE(form(0).Work) << c.Name;
    finish(0);
    EXPECT_EQ(form(0).Err, c.Want) << c.Name;
    EXPECT_EQ(asked.load(), 1) << c.Name;
    EXPECT_EQ(std::filesystem::exists(dir.Path() / lanaccess::kAdminFile), c.Stored) << c.Name;
    EXPECT_TRUE(env_.Tab(0).Status().LoggedIn) << c.Name;
    page_.Lan = nullptr;
  }

  // Without a gate, or on another tab, the button does nothing.
  page_.OfflineSave.Click();
  UpdateRelay(page_, services_);
  EXPECT_FALSE(form(0).Work);
}

TEST_F(RelayFormTest, TheOfflinePasswordWaitsForAnOnlineTab) {
  testkit::TempDir dir;
  lanaccess::Gate gate;
  gate.Directory = dir.Path().string();
  page_.Lan = &gate;
  page_.OfflineSave.Click();
  UpdateRelay(page_, services_);
  EXPECT_FALSE(form(0).Work);
}

// What the section draws for a tab: the editors or "Log out", "Retry", the
// busy label and the offline password button.
TEST(RelayShownTest, TheFormFollowsItsLinkAndTask) {
  lanaccess::Gate gate;
  ViewerSettings page;
  page.Lan = &gate;
  relay::LinkStatus out;
  relay::LinkStatus in;
  in.LoggedIn = true;
  in.Online = true;
  in.LANAccess = true;
  in.Host = "relay.test";
  in.Email = "a@b.c";
  relay::LinkStatus stopped = in;
  stopped.Online = false;
  stopped.Stopped = true;
  stopped.Message = "The relay is at capacity.";
  relay::LinkStatus no_lan = in;
  no_lan.LANAccess = false;
  const struct {
    std::string Name;
    int Tab;
    relay::LinkStatus Status;
    bool Busy, Gate;
    bool Editors, Logout, Retry, Offline, OfflineEnabled;
    std::string_view Label;
  } cases[] = {
      {"logged out", 0, out, false, true, true, false, false, true, false, "Log in"},
      {"logging in", 0, out, true, true, true, false, false, true, false, "Logging in…"},
      {"logged in", 0, in, false, true, false, true, false, true, true, "Log in"},
      {"busy, logged in", 0, in, true, true, false, true, false, true, false, "Logging in…"},
      {"stopped", 0, stopped, false, true, false, true, true, true, false, "Log in"},
      {"no LAN access", 0, no_lan, false, true, false, true, false, true, false, "Log in"},
      {"tab 2", 1, in, false, true, false, true, false, false, false, "Log in"},
      {"no gate", 0, in, false, false, false, true, false, false, false, "Log in"},
  };
  for (const auto& c : cases) {
    page.Lan = c.Gate ? &gate : nullptr;
    page.Relays[static_cast<std::size_t>(c.Tab)].Work =
        c.Busy ? std::make_shared<RelayWork>() : nullptr;
    const RelayView v = RelayShown(page, c.Tab, c.Status);
    EXPECT_EQ(v.Busy, c.Busy) << c.Name;
    EXPECT_EQ(v.Editors, c.Editors) << c.Name;
    EXPECT_EQ(v.Logout, c.Logout) << c.Name;
    EXPECT_EQ(v.Retry, c.Retry) << c.Name;
    EXPECT_EQ(v.Offline, c.Offline) << c.Name;
    EXPECT_EQ(v.OfflineEnabled, c.OfflineEnabled) << c.Name;
    EXPECT_EQ(v.LoginLabel, c.Label) << c.Name;
    page.Relays[static_cast<std::size_t>(c.Tab)].Work.reset();
  }
  // A task's result stands for the link's status until the next task.
  page.Relays[0].Err = "This relay is already logged in on tab 1.";
  EXPECT_EQ(RelayShown(page, 0, in).Status, "This relay is already logged in on tab 1.");
  page.Relays[0].Err.clear();
  EXPECT_EQ(RelayShown(page, 0, stopped).Status, "The relay is at capacity.");
}

// The drawn password editor holds no copy once its log-in starts (drawn
// or not), nor once the section closes, the toolkit's edit state included.
TEST_F(RelayFormTest, PasswordsLeaveTheDrawnEditorsAtOnce) {
  toolkit::testing::HeadlessImGui ui(ImVec2(480, 1400));
  ASSERT_TRUE(ui.Ready());
  RelayEditors editors;
  toolkit::TextField& field = editors.Form(0)[2];
  ImGuiID item = 0;
  const auto draw = [&] { ui.Frame([&] { RelayLayout(page_, editors, ui.Scale(), 440); }); };
  const auto typed = [&](std::string_view secret) {
    form(0).Password.Set(std::string(secret));
    field.TakeFocus();
    draw();
    draw();
    ASSERT_EQ(field.Text(), secret);
    ASSERT_TRUE(field.Focused());
    item = ImGui::GetActiveID();
  };
  const auto wiped = [&](std::string_view what) {
    EXPECT_EQ(form(0).Password.Text, "") << what;
    EXPECT_EQ(field.Text(), "") << what;
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(item)) {
      for (int i = 0; i < state->TextW.Size; ++i) EXPECT_EQ(state->TextW[i], 0) << what << i;
    }
  };
  fillLogin(0, relay_);
  ASSERT_NO_FATAL_FAILURE(typed("secret-1"));
  form(0).Login.Click();
  UpdateRelay(page_, services_);
  editors.Take(page_);
  ASSERT_TRUE(form(0).Work);
  wiped("log-in");
  finish(0);
  page_.Links->Tab(0)->Logout(base::Context::Background());
  ASSERT_TRUE(env_.Until([&] { return !env_.Tab(0).Status().LoggedIn; }));

  ASSERT_NO_FATAL_FAILURE(typed("secret-2"));
  WipeRelayPasswords(page_, editors);
  wiped("close");
  draw();
  EXPECT_EQ(field.Text(), "");
}

// A form that goes while its task still runs (the offline password waiting
// for its secret window, which the main thread draws) does not wait for it,
// and the task's late result touches nothing.
// The password leaves the form when "Log in" is pressed: closing the window
// meanwhile must not throw the log-in away with it.
TEST_F(RelayFormTest, ALoginOutlivesTheWindowItStartedIn) {
  auto [window, close] = base::WithCancel(base::Context::Background());
  services_.Lifetime = window;
  base::Chan<bool> started(1), release(1);
  auto log_in = services_.LogIn;
  services_.LogIn = [&, log_in](relay::Links* links, const base::Context& ctx, int tab,
                                std::string_view text, std::string_view email,
                                std::string_view password) {
    (void)started.TrySend(true);
    (void)release.Recv(base::Context::Background());
    return log_in(links, ctx, tab, text, email, password);
  };
  fillLogin(0, relay_);
  form(0).Login.Click();
  UpdateRelay(page_, services_);
  ASSERT_TRUE(started.Recv(base::Context::Background()));
  close();
  (void)release.TrySend(true);
  finish(0);
  EXPECT_EQ(form(0).Err, "");
  EXPECT_TRUE(env_.Until([&] { return env_.Tab(0).Status().Online; }));
}

TEST_F(RelayFormTest, AFormThatGoesLeavesItsRunningTaskBehind) {
  ASSERT_NO_FATAL_FAILURE(logIn(0, relay_));
  ASSERT_TRUE(env_.Until([&] { return env_.Tab(0).Status().LANAccess; }));
  testkit::TempDir dir;
  lanaccess::Gate gate;
  gate.Directory = dir.Path().string();
  base::Chan<bool> asked(1);
  base::Chan<bool> release(1);
  services_.Dialog = [&](const base::Context&, const SecretPrompt&) -> base::Result<std::string> {
    (void)asked.TrySend(true);
    (void)release.Recv(base::Context::Background());
    return base::Fail(lanaccess::ErrOfflineCanceled);
  };
  {
    auto page = std::make_unique<ViewerSettings>();
    page->Links = page_.Links;
    page->Lan = &gate;
    page->OfflineSave.Click();
    UpdateRelay(*page, services_);
    ASSERT_TRUE(page->Relays[0].Work);
    ASSERT_TRUE(asked.Recv(base::Context::Background()));
  }
  (void)release.TrySend(true);
  ASSERT_TRUE(env_.Until([&] { return inbox_->Waiting() == 1; }));
  inbox_->Drain();
}
}  // namespace
}  // namespace quarn::remote_client
