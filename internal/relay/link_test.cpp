/*
 * Runs the relay tabs against a fake relay and a fake clock, and checks their status, their saved
 * records and the sentences shown to the user. A test puts options and files in place before
 * TabsEnv::Start builds the tabs, then logs in and lets the background run tasks connect. Their
 * results arrive on other threads, so Until polls for them instead of reading once. Waits pass
 * only when a test moves the fake clock, and the sleepers must be counted first, or a wait could
 * begin after the move and never end. Two further tests check the message tables without any tab.
 */
#include "internal/relay/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "internal/base/base64.h"
#include "internal/base/files.h"
#include "internal/base/x509.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/relay_state_internal.h"
#include "internal/relay/trust.h"

namespace quarn::relay {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testing::FakeViewerRelay;
using testing::FakeViewerRelayOptions;
using testing::HellosOf;
using testing::TabsEnv;

// Shared by the pushed inventory and the Session calls, so that a session is asked for the very
// computer the relay lists.
const std::string kAgent(64, 'c');

// Only the LAN grant and the operating system vary. Two messages with the same `os` therefore
// report an identical computer, while another `os` makes it a changed report.
json::Value agentsMessage(bool lan, const std::string& os = "Windows") {
  return json::Value{
      {"type", "agents"},
      {"lan_access", lan},
      {"agents", json::Value::array({json::Value{
                     {"fingerprint", kAgent}, {"name", "office-pc"}, {"system", {{"os", os}}}}})}};
}

TEST(RelayLinkTest, TabsStartEmptyWithoutAFile) {
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.Tabs);
  ASSERT_EQ(env.Tabs->Count(), kTabs);
  for (int i = 0; i < kTabs; ++i) {
    LinkStatus s = env.Tab(i).Status();
    EXPECT_FALSE(s.Configured);
    EXPECT_EQ(s.ID, "");
    EXPECT_EQ(s.Message, "");
    EXPECT_FALSE(s.LoggedIn);
  }
}

// One byte over kMaxRelayState makes the file unreadable by size alone. The message must show on
// all tabs, because they share the one file, and the next successful log-in writes a fresh file
// over it.
TEST(RelayLinkTest, UnreadableSettingsShowOnEveryTabAndAreReplaced) {
  FakeViewerRelay relay;
  TabsEnv env;
  ASSERT_TRUE(
      base::files::WriteAtomic(env.Dir / kRelayStateFile, std::string(kMaxRelayState + 1, ' ')));
  env.Start();
  for (int i = 0; i < kTabs; ++i) {
    EXPECT_EQ(env.Tab(i).Status().Message, kSettingsUnreadable);
  }
  ASSERT_TRUE(env.LogIn(1, relay));
  ViewerState saved = env.Saved();
  // The first tab's record is the top level of ViewerState and the later tabs sit in More, so tab
  // 1 is More[0]. The size of one shows that the unused tabs after it are not written.
  EXPECT_TRUE(saved.Relay.empty());
  ASSERT_EQ(saved.More.size(), 1u);
  EXPECT_EQ(saved.More[0].Relay, relay.ViewerString());
}

TEST(RelayLinkTest, LogInSavesConnectsAndTracksTheInventory) {
  FakeViewerRelay relay;
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  Link& tab = env.Tab(0);
  EXPECT_TRUE(tab.Status().LoggedIn);
  EXPECT_EQ(tab.Setup(),
            (std::pair<std::string, std::string>{relay.ViewerString(), "user@example.com"}));
  ViewerState saved = env.Saved();
  EXPECT_EQ(saved.Relay, relay.ViewerString());
  EXPECT_EQ(saved.Email, "user@example.com");
  EXPECT_FALSE(saved.Certificate.empty());
  EXPECT_TRUE(saved.LANAccess);
  // The tab must present the same certificate that was saved, compared here as DER bytes.
  EXPECT_EQ(base::x509::CertificateDER(tab.Certificate().Cert()).value_or(base::Bytes{}),
            saved.Certificate);

  // LogIn returns before the control connection is up. The run task opens that connection
  // afterwards, so Online has to be waited for.
  ASSERT_TRUE(env.Until([&] { return tab.Status().Online; }));
  LinkStatus s = tab.Status();
  EXPECT_EQ(s.ID, ParseViewerString(relay.ViewerString())->Address());
  EXPECT_TRUE(s.LANAccess);
  EXPECT_EQ(s.Message, "");

  ASSERT_TRUE(relay.Push(agentsMessage(true)));
  ASSERT_TRUE(env.Until([&] { return tab.Machines()->size() == 1; }));
  base::WallTime first = (*tab.Machines())[0].Reported;
  EXPECT_EQ(first, env.Clock.Wall());
  EXPECT_TRUE(tab.Lists(kAgent));

  // The same report keeps its time; a changed one gets the new time. The
  // relay withdrawing LAN access is saved and answered without traffic.
  const int hellos = static_cast<int>(relay.Hellos().size());
  // The wall clock moves on so that a report stamped again by mistake would differ from `first`.
  // Without the step both times would be equal and the check below would prove nothing.
  env.Clock.SetWall(env.Clock.Wall() + 1min);
  ASSERT_TRUE(relay.Push(agentsMessage(false)));
  // Waiting for the file, not the status, shows that the withdrawn grant got as far as the disk.
  ASSERT_TRUE(env.Until([&] { return !env.Saved().LANAccess; }));
  EXPECT_EQ((*tab.Machines())[0].Reported, first);
  EXPECT_FALSE(tab.Status().LANAccess);
  auto policy = tab.LANPolicy(base::Context::Background());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_FALSE(policy->LANAccess);
  EXPECT_EQ(policy->Email, "user@example.com");
  // An unchanged number of hellos proves that LANPolicy answered from the live connection and did
  // not open a "viewer_policy" connection.
  EXPECT_EQ(static_cast<int>(relay.Hellos().size()), hellos);

  ASSERT_TRUE(relay.Push(agentsMessage(false, "Linux")));
  ASSERT_TRUE(env.Until([&] { return (*tab.Machines())[0].System.OS == "Linux"; }));
  // The wall clock still stands one minute after `first`, so this equality holds only if the
  // changed report was stamped anew.
  EXPECT_EQ((*tab.Machines())[0].Reported, env.Clock.Wall());

  auto pair = tab.Session(base::Context::Background(), kAgent);
  EXPECT_TRUE(pair) << pair.error().Message();
}

TEST(RelayLinkTest, LogInRefusals) {
  // The reply callback captures both by reference, so the test can switch the relay from accepting
  // to refusing after it was built. They are atomic because the relay may read them on another
  // thread.
  std::atomic<int> retry_after{0};
  std::atomic<bool> refuse{false};
  FakeViewerRelayOptions options;
  // The callback receives the hello and the reply the relay is about to send, and returns the one
  // to send instead. Passing `v` through keeps the normal answer.
  options.Reply = [&](const testing::FakeRelayHello& h,
                      json::Value v) -> std::optional<json::Value> {
    if (h.Role == "login" && refuse.load()) {
      json::Value e{{"type", "error"}, {"code", "auth"}};
      if (retry_after.load() > 0) e["retry_after"] = retry_after.load();
      return e;
    }
    return v;
  };
  FakeViewerRelay relay(options);
  TabsEnv env;
  env.Start();
  Link& tab = env.Tab(2);
  auto bg = base::Context::Background();
  struct Case {
    std::string Relay, Email, Password, Want;
  };
  const std::string good = relay.ViewerString();
  // These run while `refuse` is still false, so the errors come from the checks on the input and
  // not from the scripted refusal: a string without a PIN, an address with a display name, and an
  // empty password.
  for (const Case& c : std::vector<Case>{
           {"relay.example", "user@example.com", "pw",
            "the relay string must look like HOST:4223#PIN"},
           {good, "User <user@example.com>", "pw",
            "Enter the email address of your relay user account. Admin accounts manage the relay "
            "and cannot log in here."},
           {good, "user@example.com", "", "enter your password"},
       }) {
    auto st = tab.LogIn(bg, c.Relay, c.Email, c.Password);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.Want);
  }
  refuse = true;
  retry_after = 1;
  auto auth = tab.LogIn(bg, good, "user@example.com", "wrong");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().Message(), "Wrong email address or password. You can try again in 1 s.");
  // The sentence for the user must not replace the relay's typed refusal: callers can still find
  // the Error in the chain and read its code.
  ASSERT_NE(auth.error().As<Error>(), nullptr);
  EXPECT_FALSE(tab.Status().LoggedIn);
  EXPECT_FALSE(tab.Status().Configured);
  // A refused log-in must leave no trace, neither in the tab's status nor in the file.
  EXPECT_TRUE(env.Saved().Empty());
}

TEST(RelayLinkTest, Messages) {
  auto refusal = [](std::string code, std::chrono::nanoseconds retry = {}) {
    return base::Error::Typed(Error{std::move(code), retry});
  };
  struct Case {
    base::Error Err;
    std::string LogIn;
    std::string Link;
  };
  // Waits are cut to whole seconds but never below one: 1900 ms gives 1 s, 2500 ms gives 2 s, and
  // 300 ms would give 0 and is raised to 1 s. Without a wait, "auth" drops the second sentence
  // while "throttled" still says 1 s. The two functions differ only for these two codes, and an
  // empty code is reported as an unreachable relay.
  const std::vector<Case> cases = {
      {refusal("auth", 1900ms), "Wrong email address or password. You can try again in 1 s.",
       "The relay refused: auth."},
      {refusal("auth", 2500ms), "Wrong email address or password. You can try again in 2 s.",
       "The relay refused: auth."},
      {refusal("auth", 300ms), "Wrong email address or password. You can try again in 1 s.",
       "The relay refused: auth."},
      {refusal("auth"), "Wrong email address or password.", "The relay refused: auth."},
      {refusal("throttled"), "Too many wrong passwords. Try again in 1 s.",
       "The relay refused: throttled."},
      {refusal("busy"), "This viewer is already connected to the relay from several programs.",
       "This viewer is already connected to the relay from several programs."},
      {refusal("capacity"), "The relay is at capacity.", "The relay is at capacity."},
      {refusal("logged_out"), "This viewer is not logged in at the relay.",
       "This viewer is not logged in at the relay."},
      {base::Wrap(refusal(""), "dial"), "The relay could not be reached: dial: relay refused: ",
       "The relay could not be reached: dial: relay refused: "},
      {base::Error("dial tcp: connection refused"),
       "The relay could not be reached: dial tcp: connection refused",
       "The relay could not be reached: dial tcp: connection refused"},
      {base::Wrap(ErrPinMismatch, "tls"),
       "The relay presented another certificate than the one in the relay string. Nothing was "
       "sent.",
       "The relay presented another certificate than the one in the relay string. Nothing was "
       "sent."},
      {ErrUnknownStep, "The relay asks for a step this viewer does not know. Update the viewer.",
       "The relay asks for a step this viewer does not know. Update the viewer."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogInMessage(c.Err), c.LogIn) << c.Err.Message();
    EXPECT_EQ(LinkMessage(c.Err), c.Link) << c.Err.Message();
  }
  ClockError skew{std::chrono::minutes(10), false, ""};
  base::Error clock = base::Wrap(base::Error::Typed(skew), "login");
  // The sentence is taken from the ClockError inside the chain, so the "login" wrapping does not
  // appear in it.
  EXPECT_EQ(LinkMessage(clock), skew.Message());
}

// Every idle tab sleeps on the fake clock too (up to an hour at a time), so
// the tests below wait for all five sleepers before they move the clock.
TEST(RelayLinkTest, RelayEndingTheLoginForgetsTheCertificate) {
  FakeViewerRelay relay;
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  // Set before the relay ends the login, to show that the short name outlives it together with the
  // relay string and the e-mail.
  ASSERT_TRUE(SetShortName(env.Tabs.get(), 0, "HOME"));
  Link& tab = env.Tab(0);
  ASSERT_TRUE(env.Until([&] { return tab.Status().Online; }));

  ASSERT_TRUE(relay.Push(json::Value{{"type", "logged_out"}}));
  ASSERT_TRUE(env.Until([&] { return tab.Status().Message == kLoggedOutAtRelay; }));
  LinkStatus s = tab.Status();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_FALSE(s.Online);
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Email, "user@example.com");
  EXPECT_EQ(s.ShortName, "HOME");
  ViewerState saved = env.Saved();
  EXPECT_EQ(saved.Relay, relay.ViewerString());
  EXPECT_EQ(saved.ShortName, "HOME");
  EXPECT_TRUE(saved.Certificate.empty());
  // Nothing is left to tell the relay, since it ended the login itself, so no log-out may be left
  // pending.
  EXPECT_FALSE(saved.PendingLogout);

  // It does not reconnect, not even after the idle hour.
  const int controls = HellosOf(relay, "viewer");
  // The first wait makes sure that the five run tasks are asleep before the clock jumps past their
  // longest sleep. The second lets them wake, act and sleep again, so a wrong reconnect would
  // already be in the count below.
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
  env.Clock.Advance(2h);
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
  EXPECT_EQ(HellosOf(relay, "viewer"), controls);
  // This must fail at once. Were Session to wait for the tab, it would sleep on the fake clock,
  // which nobody moves here, and the test would hang.
  auto session = tab.Session(base::Context::Background(), kAgent);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), kLoggedOutAtRelay);
}

// Only the "viewer" role is refused, so the log-in itself succeeds and the failures all come from
// the control connection.
TEST(RelayLinkTest, TenFailuresStopTheTabUntilRetry) {
  FakeViewerRelayOptions options;
  options.Reply = [](const testing::FakeRelayHello& h,
                     json::Value v) -> std::optional<json::Value> {
    if (h.Role == "viewer") return json::Value{{"type", "error"}, {"code", "capacity"}};
    return v;
  };
  FakeViewerRelay relay(options);
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  Link& tab = env.Tab(0);
  // The first attempt follows the log-in and each of the nine advances releases one more, which
  // makes ten. Waiting for the sleepers also ensures that the failure was recorded before the
  // status is read.
  for (int n = 1; n < 10; ++n) {
    ASSERT_TRUE(env.Until([&] { return HellosOf(relay, "viewer") == n; })) << n;
    ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
    EXPECT_FALSE(tab.Status().Stopped) << n;
    EXPECT_EQ(tab.Status().Message, "The relay is at capacity.");
    env.Clock.Advance(15s);  // the longest delay with a zero random draw
  }
  ASSERT_TRUE(env.Until([&] { return tab.Status().Stopped; }));
  EXPECT_EQ(HellosOf(relay, "viewer"), 10);
  EXPECT_EQ(tab.Status().Message, "The relay is at capacity.");
  auto session = tab.Session(base::Context::Background(), kAgent);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "The relay is at capacity.");

  // The relay still refuses, so the eleventh hello shows that Retry alone set the run task going
  // again.
  tab.Retry();
  ASSERT_TRUE(env.Until([&] { return HellosOf(relay, "viewer") == 11; }))
      << HellosOf(relay, "viewer") << " " << tab.Status().Stopped << " " << tab.Status().Message;
  ASSERT_TRUE(env.Until([&] { return !tab.Status().Stopped; }));
}

TEST(RelayLinkTest, SessionWaitsWhileReconnecting) {
  FakeViewerRelayOptions options;
  options.Reply = [](const testing::FakeRelayHello& h,
                     json::Value v) -> std::optional<json::Value> {
    if (h.Role == "viewer") return json::Value{{"type", "error"}, {"code", "capacity"}};
    return v;
  };
  FakeViewerRelay relay(options);
  TabsEnv env;
  // A high draw lengthens the back-off. It must be set before Start, because a tab keeps its own
  // constant copy of the options.
  env.Options().Random = [] { return 0.99; };
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  Link& tab = env.Tab(0);
  ASSERT_TRUE(env.Until([&] { return HellosOf(relay, "viewer") == 1; }));
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
  // Session blocks until the fake clock moves, and this thread has to move it, so the call runs on
  // another one.
  auto waiting = std::async(std::launch::async,
                            [&] { return tab.Session(base::Context::Background(), kAgent); });
  // The extra sleeper is the Session call beside the five run tasks. Only once it sleeps does the
  // advance of 10 s cover its whole wait.
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs + 1));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  env.Clock.Advance(10s);
  auto session = waiting.get();
  ASSERT_FALSE(session);
  // When the wait runs out, the caller gets the tab's last connection failure, not a plain
  // timeout.
  EXPECT_EQ(session.error().Message(), "The relay is at capacity.");
}

TEST(RelayLinkTest, LogoutWithTheRelayDownIsFinishedLater) {
  std::atomic<bool> down{false};
  FakeViewerRelayOptions options;
  options.Reply = [&](const testing::FakeRelayHello& h,
                      json::Value v) -> std::optional<json::Value> {
    if (h.Role == "viewer" && down.load()) {
      return json::Value{{"type", "error"}, {"code", "unavailable"}};
    }
    return v;
  };
  // A relay going down drops the connection the logout went out on.
  std::atomic<FakeViewerRelay*> serving{nullptr};
  // An empty list sends no answer, while nullopt leaves the request to the relay's normal
  // handling. The callback is made before the relay exists, so it reaches the relay through
  // `serving`, which is set before any tab connects.
  options.Answer = [&](const json::Value& req) -> std::optional<std::vector<json::Value>> {
    if (down.load() && req.value("type", "") == "logout") {
      EXPECT_TRUE(serving.load()->DropControl());
      return std::vector<json::Value>{};
    }
    return std::nullopt;
  };
  FakeViewerRelay relay(options);
  serving = &relay;
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  Link& tab = env.Tab(0);
  ASSERT_TRUE(env.Until([&] { return tab.Status().Online; }));

  down = true;
  tab.Logout(base::Context::Background());
  EXPECT_EQ(tab.Status().Message, kWaitingForLogout);
  EXPECT_FALSE(tab.Status().LoggedIn);
  ViewerState saved = env.Saved();
  // The local log-out is complete without the relay: the certificate is gone, and only the pending
  // mark keeps the relay's part to be done.
  EXPECT_TRUE(saved.PendingLogout);
  EXPECT_TRUE(saved.Certificate.empty());
  EXPECT_EQ(saved.Email, "user@example.com");

  // The run task asks again every 15 s.
  ASSERT_TRUE(env.Until([&] { return HellosOf(relay, "viewer") >= 2; }));
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
  int before = HellosOf(relay, "viewer");
  // 14 s falls one second short of the 15 s interval and must cause no hello; the next second
  // completes it and causes exactly one.
  env.Clock.Advance(14s);
  EXPECT_EQ(HellosOf(relay, "viewer"), before);
  env.Clock.Advance(1s);
  ASSERT_TRUE(env.Until([&] { return HellosOf(relay, "viewer") == before + 1; }));
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));

  // Even the same relay and account are refused here, because a new login would replace the record
  // that still holds the pending log-out.
  auto again =
      tab.LogIn(base::Context::Background(), relay.ViewerString(), "user@example.com", "secret");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "The previous relay logout is still pending. Reconnect to that relay to finish it.");

  down = false;
  // The next attempt is now accepted and the log-out goes through. That clears the pending mark
  // and the message but keeps the e-mail, which prefills the settings form.
  env.Clock.Advance(15s);
  ASSERT_TRUE(env.Until([&] { return !env.Saved().PendingLogout; }));
  ASSERT_TRUE(env.Until([&] { return tab.Status().Message.empty(); }));
  EXPECT_FALSE(tab.Status().LoggedIn);
  EXPECT_EQ(env.Saved().Email, "user@example.com");
}

// A directory in the state file's place: every save fails at the rename,
// also for root.
void blockStateFile(const TabsEnv& env) {
  std::filesystem::remove(env.Dir / kRelayStateFile);
  std::filesystem::create_directory(env.Dir / kRelayStateFile);
}

TEST(RelayLinkTest, FailedSavesShowInTheMessage) {
  FakeViewerRelay relay;
  TabsEnv env;
  env.Start();
  Link& tab = env.Tab(0);

  // A login the relay granted but that could not be saved is not used.
  blockStateFile(env);
  ASSERT_FALSE(env.LogIn(0, relay));
  EXPECT_FALSE(tab.Status().LoggedIn);
  EXPECT_FALSE(tab.Status().Configured);
  // Also removes the empty directory that blocked the file, so the next log-in can be saved.
  std::filesystem::remove(env.Dir / kRelayStateFile);

  ASSERT_TRUE(env.LogIn(0, relay));
  ASSERT_TRUE(env.Until([&] { return tab.Status().Online; }));
  blockStateFile(env);

  ASSERT_TRUE(relay.Push(agentsMessage(false)));
  ASSERT_TRUE(
      env.Until([&] { return tab.Status().Message == "The LAN policy could not be saved."; }));
  // A withdrawn grant takes effect in memory even when it cannot be saved; a full disk must not
  // keep LAN access alive.
  EXPECT_FALSE(tab.Status().LANAccess);

  // Halfway through the certificate's life it is renewed; the new one is
  // used although it could not be saved.
  auto der = [](const base::tls::KeyPair& k) {
    return base::x509::CertificateDER(k.Cert()).value_or(base::Bytes{});
  };
  const base::Bytes first = der(tab.Certificate());
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs + 1));  // with the heartbeat and the keeper
  // Takes the clock past the halfway point. The six sleepers awaited before are the four idle tabs
  // plus the heartbeat and the keeper of the connected one; without that wait the keeper might
  // start its sleep only after the jump.
  env.Clock.Advance(31min);
  ASSERT_TRUE(env.Until([&] {
    return tab.Status().Message.starts_with("The certificate could not be saved: ");
  })) << tab.Status().Message;
  EXPECT_NE(der(tab.Certificate()), first);
}

// A connection that stayed up for a minute or more starts the count of
// failures again: the next attempt comes after the first delay.
TEST(RelayLinkTest, ALongConnectionStartsTheBackOffAgain) {
  std::atomic<int> controls{0};
  FakeViewerRelayOptions options;
  options.Reply = [&](const testing::FakeRelayHello& h,
                      json::Value v) -> std::optional<json::Value> {
    // The role is tested first, so the log-in's hello does not raise the count. Only the first
    // control connection is refused.
    if (h.Role == "viewer" && ++controls == 1) {
      return json::Value{{"type", "error"}, {"code", "capacity"}};
    }
    return v;
  };
  FakeViewerRelay relay(options);
  TabsEnv env;  // a zero random draw: each delay is half the nominal one
  env.Start();
  ASSERT_TRUE(env.LogIn(0, relay));
  Link& tab = env.Tab(0);
  ASSERT_TRUE(env.Until([&] { return tab.Status().Message == "The relay is at capacity."; }));
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
  // The first nominal delay is 1 s, and half of it is 500 ms.
  env.Clock.Advance(500ms);
  ASSERT_TRUE(env.Until([&] { return tab.Status().Online; }));
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs + 1));  // with the heartbeat and the keeper
  // 90 s is over the minute a connection must last to clear the earlier failure.
  env.Clock.Advance(90s);

  ASSERT_TRUE(relay.Push(json::Value{{"type", "error"}, {"code", "capacity"}}));
  // The message is the same as after the first refusal, so Online is checked in the same snapshot
  // to tell that this connection has ended.
  ASSERT_TRUE(env.Until([&] {
    LinkStatus s = tab.Status();
    return !s.Online && s.Message == "The relay is at capacity.";
  }));
  ASSERT_TRUE(env.Clock.WaitForSleepers(kTabs));
  env.Clock.Advance(499ms);
  EXPECT_EQ(HellosOf(relay, "viewer"), 2);
  env.Clock.Advance(1ms);  // a second failure in a row would wait 1 s
  ASSERT_TRUE(env.Until([&] { return tab.Status().Online; }));
  // The three are the refused attempt, the long connection and the one after it.
  EXPECT_EQ(HellosOf(relay, "viewer"), 3);
}

// A tab presents the relay's certificate only if it was issued for this viewer's key and is still
// valid; otherwise it falls back to the viewer's own certificate.
TEST(RelayLinkTest, CertificateTowardsAgents) {
  FakeViewerRelay relay;
  TabsEnv env;
  testing::ViewerKey other;
  auto spki_of = [](const testing::ViewerKey& k) { return base::Base64Encode(k.ID.SPKI); };
  ViewerState s;
  s.Relay = relay.ViewerString();
  s.Email = "user@example.com";
  s.Certificate = relay.Issue(spki_of(env.Key));
  // The list copies `s` before the assignment, so both copies have an empty More of their own.
  // They become tabs 1 and 2, and the next line gives tab 1 a certificate for a foreign key. Tab 3
  // gets no record.
  s.More = {s, s};
  s.More[0].Certificate = relay.Issue(spki_of(other));
  ASSERT_TRUE(saveViewerState(env.Dir.Path(), s));
  env.Start();
  auto der = [](const base::tls::KeyPair& k) {
    return base::x509::CertificateDER(k.Cert()).value_or(base::Bytes{});
  };
  EXPECT_EQ(der(env.Tab(0).Certificate()), s.Certificate);
  EXPECT_EQ(der(env.Tab(1).Certificate()), env.Key.Cert.DER);  // another key
  EXPECT_EQ(der(env.Tab(3).Certificate()), env.Key.Cert.DER);  // none
  // Only the time changes, so the different result shows that the expiry is checked when the
  // certificate is asked for, not just when it is loaded.
  env.Clock.SetWall(env.Clock.Wall() + 2h);                    // expired by then
  EXPECT_EQ(der(env.Tab(0).Certificate()), env.Key.Cert.DER);
}

TEST(RelayConnectMessageTest, RefusalsBecomeSentences) {
  using std::chrono::milliseconds;
  struct {
    std::string Code;
    std::chrono::nanoseconds RetryAfter;
    std::string Text;
  } cases[] = {
      {"denied",
       {},
       "The computer did not admit this viewer: your email address is not trusted there."},
      {"capacity", {}, "The relay or the computer has no free session."},
      {"throttled", milliseconds(400),
       "The computer refused this viewer just now. Try again in 1 seconds."},
      {"throttled", milliseconds(30900),
       "The computer refused this viewer just now. Try again in 30 seconds."},
      {"throttled", {}, "The computer refused this viewer just now. Try again in 1 seconds."},
      {"unavailable", {}, "The computer is not available through the relay."},
      {"odd", {}, "The relay refused: odd."},
  };
  // Each refusal is tried bare and wrapped, since the Error may sit anywhere in the chain. Waits
  // are cut as for log-ins: 30900 ms gives 30, while 400 ms or no wait gives 1. An unknown code is
  // named in the sentence.
  for (const auto& c : cases) {
    const base::Error refusal = base::Error::Typed(Error{c.Code, c.RetryAfter});
    EXPECT_EQ(ConnectMessage(refusal).value_or("none"), c.Text) << c.Code;
    EXPECT_EQ(ConnectMessage(base::Wrap(refusal, "connect")).value_or("none"), c.Text) << c.Code;
  }
  // An error that holds no refusal from the relay yields no sentence, so the caller can tell the
  // two apart.
  EXPECT_FALSE(ConnectMessage(base::Error("relay is unreachable")));
}

}  // namespace
}  // namespace quarn::relay
