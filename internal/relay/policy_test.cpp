/*
 * Checks how a tab learns the relay's LAN policy: SavedPolicy reads the login from a state
 * directory and asks the relay on a connection of its own, while a link's LANPolicy falls back to
 * that when its tab is offline. Most tests write a state file first, call SavedPolicy, and then
 * look at the error's kind or at the hellos the fake relay counted. The kind matters because a
 * relay that cannot be reached is told apart from one that was reached but gave no usable answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/stream.h"
#include "internal/relay/link.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/relay_state_internal.h"

namespace quarn::relay {
namespace {

namespace json = base::json;
using testing::FakeViewerRelay;
using testing::FakeViewerRelayOptions;
using testing::HellosOf;
using testing::TabsEnv;

// The certificate is a single byte. That is enough, because LoggedIn only asks that it is not
// empty.
ViewerState savedLogin(const std::string& relay_string) {
  ViewerState s;
  s.Relay = relay_string;
  s.Email = "user@example.com";
  s.Certificate = {1};
  return s;
}

TEST(RelayPolicyTest, WithoutASavedLogin) {
  TabsEnv env;
  auto bg = base::Context::Background();
  auto none = SavedPolicy(bg, env.Dir.Path(), env.Identity());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoSavedLogin));
  EXPECT_FALSE(none.error().Is(ErrUnreachable));
  EXPECT_EQ(none.error().Message(), "Sign in with LAN access to connect");

  // A complete login that waits for its log-out counts as none, so the address in it is not
  // dialled.
  ViewerState pending = savedLogin("127.0.0.1:1#" + std::string(64, 'a'));
  pending.PendingLogout = true;
  ASSERT_TRUE(saveViewerState(env.Dir.Path(), pending));
  EXPECT_TRUE(SavedPolicy(bg, env.Dir.Path(), env.Identity()).error().Is(ErrNoSavedLogin));

  // The text is not empty, so the record passes as logged in and fails only when the relay string
  // is parsed.
  ASSERT_TRUE(saveViewerState(env.Dir.Path(), savedLogin("no relay")));
  EXPECT_EQ(SavedPolicy(bg, env.Dir.Path(), env.Identity()).error().Message(),
            "the relay string must look like HOST:4223#PIN");
}

TEST(RelayPolicyTest, AsksTheRelayOfTabOne) {
  FakeViewerRelayOptions options;
  // With access switched off at the relay, the false checked below shows that the relay's answer
  // arrives unchanged.
  options.LANAccess = false;
  FakeViewerRelay relay(options);
  TabsEnv env;
  ASSERT_TRUE(saveViewerState(env.Dir.Path(), savedLogin(relay.ViewerString())));
  auto policy = SavedPolicy(base::Context::Background(), env.Dir.Path(), env.Identity());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_FALSE(policy->LANAccess);
  EXPECT_EQ(policy->Email, "user@example.com");
  // One question takes exactly one policy connection.
  ASSERT_EQ(HellosOf(relay, "viewer_policy"), 1);
  EXPECT_EQ(relay.Hellos().back().JSON.size(), 3u);  // type, role and spki only
}

TEST(RelayPolicyTest, RelayFailures) {
  // The listener is opened only to learn a port number and is closed at the end of the block, so a
  // dial to that port is refused.
  std::uint16_t closed = 0;
  {
    auto listener = base::ListenTCP("127.0.0.1", 0).value();
    closed = listener->Port();
  }  // nothing listens there any more
  FakeViewerRelayOptions old_relay;
  old_relay.Reply = [](const testing::FakeRelayHello&,
                       json::Value v) -> std::optional<json::Value> {
    // Answers the policy question with "ok", the type SavedPolicy takes as a sign that the relay
    // lacks this role.
    v["type"] = "ok";
    return v;
  };
  FakeViewerRelay old(old_relay);
  FakeViewerRelayOptions other_email;
  // This relay answers properly but for another address than the one saved by savedLogin, which
  // has to be an error too.
  other_email.Email = "someone@example.com";
  FakeViewerRelay other(other_email);

  TabsEnv env;
  auto bg = base::Context::Background();
  ASSERT_TRUE(saveViewerState(env.Dir.Path(), savedLogin("127.0.0.1:" + std::to_string(closed) +
                                                         "#" + std::string(64, 'a'))));
  auto down = SavedPolicy(bg, env.Dir.Path(), env.Identity());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(ErrUnreachable));
  EXPECT_TRUE(down.error().Message().starts_with("relay is unreachable: "));

  // A relay whose certificate is not the pinned one was reached: no
  // stand-in for it.
  std::string wrong_pin = other.ViewerString();
  // The pin is the last 64 characters of the relay string. Swapping only those keeps the address
  // right, so the dial reaches the relay and fails on its certificate.
  wrong_pin.replace(wrong_pin.size() - 64, 64, std::string(64, 'a'));
  ASSERT_TRUE(saveViewerState(env.Dir.Path(), savedLogin(wrong_pin)));
  auto pin = SavedPolicy(bg, env.Dir.Path(), env.Identity());
  ASSERT_FALSE(pin);
  EXPECT_TRUE(pin.error().Is(ErrPinMismatch)) << pin.error().Message();
  EXPECT_FALSE(pin.error().Is(ErrUnreachable));

  ASSERT_TRUE(saveViewerState(env.Dir.Path(), savedLogin(old.ViewerString())));
  auto update = SavedPolicy(bg, env.Dir.Path(), env.Identity());
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().Message(), "relay does not support LAN policy checks; update the relay");
  // An outdated relay did answer, so it must not be reported as unreachable.
  EXPECT_FALSE(update.error().Is(ErrUnreachable));

  ASSERT_TRUE(saveViewerState(env.Dir.Path(), savedLogin(other.ViewerString())));
  auto mismatch = SavedPolicy(bg, env.Dir.Path(), env.Identity());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "the relay signed the login for another email address");
}

// Tab 1 offline and tab 2 online: tab 1's policy is asked on a policy socket
// to tab 1's relay.
TEST(RelayPolicyTest, OfflineTabAsksOnAPolicySocket) {
  FakeViewerRelayOptions refusing;
  refusing.Reply = [](const testing::FakeRelayHello& h,
                      json::Value v) -> std::optional<json::Value> {
    // Only the "viewer" role is refused. That keeps tab 1 offline, while its relay still answers
    // the policy question.
    if (h.Role == "viewer") return json::Value{{"type", "error"}, {"code", "capacity"}};
    return v;
  };
  FakeViewerRelay first(refusing), second;
  TabsEnv env;
  env.Start();
  ASSERT_TRUE(env.LogIn(0, first));
  ASSERT_TRUE(env.LogIn(1, second));
  // Tab 2 being online shows that the links are running, so the check on tab 1 that follows is
  // made against a working set of tabs.
  ASSERT_TRUE(env.Until([&] { return env.Tab(1).Status().Online; }));
  EXPECT_FALSE(env.Tab(0).Status().Online);
  auto policy = env.Tab(0).LANPolicy(base::Context::Background());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_TRUE(policy->LANAccess);
  // Tab(0) is tab 1. Its own relay was asked once, and the relay of the online tab not at all.
  EXPECT_EQ(HellosOf(first, "viewer_policy"), 1);
  EXPECT_EQ(HellosOf(second, "viewer_policy"), 0);
}

}  // namespace
}  // namespace quarn::relay
