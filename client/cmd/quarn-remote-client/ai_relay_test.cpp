// The approval loop against a real relay connection: the fake relay lists
// an AI account and pushes a login request over the WebSocket; the answer
// given in the approval window goes back to it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/cmd/quarn-remote-client/ai_prompts.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/fake_ai_viewer.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/results.h"

namespace quarn::remote_client {
namespace {

namespace json = base::json;

bool relayEventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(AIRelayTest, ADenialInTheWindowReachesTheRelay) {
  relay::testing::FakeViewerRelay fake;
  relay::testing::ViewerKey key;
  testing::AppFixture fx;
  std::shared_ptr<relay::Viewer> viewer;
  ViewerServices services = fx.Services();
  services.AIViewers = [&viewer] { return AITabs{{AIRelay{AdaptRelayViewer(viewer), "r1"}}, 1}; };
  ViewerApplication app(std::move(services), fx.Runner);
  relay::ViewerConfig config = relay::testing::ConfigFor(fake, key);
  config.AIChanged = [&app] { app.Invalidate(); };
  auto logged_in = relay::Login(base::Context::Background(), config);
  ASSERT_TRUE(logged_in) << testkit::ErrorText(logged_in);
  viewer = std::move(*logged_in);
  ASSERT_TRUE(viewer->AIPrompts());
  auto runner = std::make_shared<testing::FakePromptRunner>();
  AIPrompts prompts(app, runner);

  const std::string account(43, 'A');
  const std::string request(43, 'Q');
  ASSERT_TRUE(fake.Push(
      {{"type", "ais"}, {"ais", {{{"account", account}, {"name", "Bot"}, {"logged_in", false}}}}}));
  // A pass sees the relay before the request comes: the first pass for a
  // connection is its baseline and writes nothing.
  ASSERT_TRUE(relayEventually([&] { return prompts.Passes() >= 1; }));
  ASSERT_TRUE(fake.Push({{"type", "ai_login_request"},
                         {"request", request},
                         {"ai", "Bot"},
                         {"from", "laptop"},
                         {"code", "123 456"}}));
  ASSERT_TRUE(relayEventually([&] { return runner->Windows().size() == 1; }));
  const auto shown = runner->Windows()[0];
  EXPECT_EQ(shown.State->Prompt().Request,
            (relay::AILoginRequest{request, "Bot", "laptop", "123 456"}));
  EXPECT_TRUE(relayEventually([&] {
    const auto lines = app.AIEvents().Lines();
    return !lines.empty() && lines[0].Text == "Bot asks to log in (code 123 456)";
  }));

  toolkit::testing::HeadlessImGui gui(ImVec2(440, 340));
  shown.State->Prompt().Deny.Click();
  gui.Frame([&] { shown.State->Frame(*shown.Window, {440, 340, gui.Scale(), {}}); });
  EXPECT_EQ(shown.Window->Closes, 1);
  auto answer = fake.NextRequest();
  ASSERT_TRUE(answer) << testkit::ErrorText(answer);
  EXPECT_EQ(*answer,
            (json::Value{{"type", "ai_login_answer"}, {"request", request}, {"accept", false}}));
  EXPECT_TRUE(relayEventually([&] {
    const auto lines = app.AIEvents().Lines();
    return !lines.empty() && lines[0].Text == "Bot not logged in (denied by you)";
  }));
  prompts.Stop();
  // The connection ends before the application its callback reaches.
  viewer->Close();
  viewer.reset();
}

}  // namespace
}  // namespace quarn::remote_client
