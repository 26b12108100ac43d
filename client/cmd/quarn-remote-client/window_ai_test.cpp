// The program's start sequence with its own services, the real toolkit and
// the GUI host in the headless compositor, its relay tab logged in at the
// fake relay: an AI login request opens an approval window, Accept goes
// back to the relay, and the Computers window offers the AI Team panel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client/cmd/quarn-remote-client/gui.h"
#include "client/cmd/quarn-remote-client/run.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "internal/base/json.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/links.h"
#include "internal/testkit/temp_dir.h"
#include "internal/transport/identity.h"

namespace quarn::remote_client {
namespace {

namespace json = base::json;

TEST(WindowAITest, ProgramTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"AIProgramTest.*", 1});
}

// Runs functions on the GUI host's main thread between its steps.
class MainThreadJobs {
 public:
  void Attach(GuiHost& gui) {
    gui.SetAfterStep([this](GuiHost& g) { drain(g); });
  }
  // Runs `fn` on the main thread and returns its result (10 s at most).
  template <class R>
  std::optional<R> Run(std::function<R(GuiHost&)> fn) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([fn = std::move(fn), promise](GuiHost& g) { promise->set_value(fn(g)); });
    }
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    SDL_PushEvent(&e);  // wakes the step
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  void drain(GuiHost& gui) {
    std::deque<std::function<void(GuiHost&)>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job(gui);
  }
  std::mutex mu_;
  std::deque<std::function<void(GuiHost&)>> jobs_;
};

class AIProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a compositor; WindowAITest.ProgramTestsInAHeadlessCompositor runs it";
    }
  }
  // Polls on the main thread until `pred` holds (20 s at most).
  bool until(const std::function<bool(GuiHost&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = jobs_.Run<bool>(pred);
      if (got && *got) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static void screenshot(const char* name) { toolkit::testing::Screenshot(name); }
  // A press and, once a frame took it, the release at window pixel (x, y).
  void clickAt(std::uint32_t window, int x, int y) {
    for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
      auto frames = jobs_.Run<std::uint64_t>([window](GuiHost& g) { return framesOf(g, window); });
      ASSERT_TRUE(frames);
      SDL_Event e{};
      e.type = SDL_MOUSEMOTION;
      e.motion.windowID = window;
      e.motion.x = x;
      e.motion.y = y;
      SDL_PushEvent(&e);
      e = SDL_Event{};
      e.type = type;
      e.button.windowID = window;
      e.button.button = SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
      SDL_PushEvent(&e);
      // A window that closed draws no more frames.
      (void)until([&](GuiHost& g) { return framesOf(g, window) != *frames; });
    }
  }
  static std::uint64_t framesOf(GuiHost& g, std::uint32_t window) {
    if (g.CurrentToolkit() == nullptr) return 0;
    for (const auto& w : g.CurrentToolkit()->Windows()) {
      if (w->ID() == window) return w->Frames();
    }
    return 0;
  }

  testkit::TempDir dir_;
  MainThreadJobs jobs_;
};

TEST_F(AIProgramTest, AnApprovalWindowAnswersAndTheAITeamPanelShowsTheLogin) {
  // The relay tab is logged in as a person would from the settings page.
  const std::filesystem::path state = dir_.Path() / "state";
  auto identity = transport::ViewerIdentity(state, "viewer-host");
  ASSERT_TRUE(identity) << identity.error().Message();
  relay::testing::FakeViewerRelay fake;
  {
    auto links = relay::NewLinks(state, "viewer-host", {}, *identity);
    ASSERT_TRUE(links) << links.error().Message();
    const auto st = relay::LogIn(links->get(), base::Context::Background(), 0, fake.ViewerString(),
                                 "user@example.com", "secret");
    (*links)->Close();
    ASSERT_TRUE(st) << st.error().Message();
  }
  const std::size_t login_hellos = fake.Hellos().size();

  auto gui = std::make_shared<GuiHost>();
  jobs_.Attach(*gui);
  RunEnvironment env = SystemEnvironment(gui);
  env.Lock = nullptr;
  env.Browse = nullptr;  // no multicast from a test
  env.Sync = nullptr;    // no Sync folder in the home of whoever runs the tests
  LinuxOptions options;
  options.StateDir = state.string();
  auto [stop, stop_main] = base::WithCancel(base::Context::Background());
  base::Status result = base::Ok();
  std::jthread run([&, stop_main = stop_main] {
    result = remote_client::Run(options, env);
    stop_main();
  });

  std::jthread driver([&, stop_main = stop_main] {
    const std::string account(43, 'A');
    const std::string request(43, 'Q');
    auto steps = [&]() -> bool {
      // The program's relay tab comes back with AI prompts.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        const auto hellos = fake.Hellos();
        bool viewer = false;
        for (std::size_t i = login_hellos; i < hellos.size(); ++i) {
          viewer = viewer || hellos[i].Role == "viewer";
        }
        if (viewer) break;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(
          fake.Push({{"type", "ais"},
                     {"ais", {{{"account", account}, {"name", "Bot"}, {"logged_in", false}}}}}));
      EXPECT_TRUE(fake.Push({{"type", "ai_login_request"},
                             {"request", request},
                             {"ai", "Bot"},
                             {"from", "laptop"},
                             {"code", "123 456"}}));
      // The approval window opens on its own and draws its content.
      if (!until([](GuiHost& g) {
            auto prompts = g.Prompts();
            return prompts.size() == 1 && prompts[0].first->Frames() > 2 &&
                   prompts[0].second->Prompt().AcceptDrawn != toolkit::Rect{};
          })) {
        ADD_FAILURE() << "no approval window";
        return false;
      }
      auto at = jobs_.Run<std::pair<std::uint32_t, toolkit::Rect>>([](GuiHost& g) {
        auto p = g.Prompts()[0];
        EXPECT_EQ(p.first->Title(), "Quarn Zirare — AI login");
        return std::make_pair(p.first->ID(), p.second->Prompt().AcceptDrawn);
      });
      if (!at) return false;
      screenshot("ai-login");
      const toolkit::Rect accept = at->second;
      clickAt(at->first, (accept.X0 + accept.X1) / 2, (accept.Y0 + accept.Y1) / 2);
      auto answer = fake.NextRequest();
      EXPECT_TRUE(answer) << (answer ? "" : answer.error().Message());
      if (answer) {
        EXPECT_EQ(
            *answer,
            (json::Value{{"type", "ai_login_answer"}, {"request", request}, {"accept", true}}));
      }
      EXPECT_TRUE(until([](GuiHost& g) { return g.Prompts().empty(); })) << "still open";

      // The relay lists Bot as logged in: the Computers window's AI button
      // is primary, and its click opens the panel.
      EXPECT_TRUE(
          fake.Push({{"type", "ais"},
                     {"ais", {{{"account", account}, {"name", "Bot"}, {"logged_in", true}}}}}));
      EXPECT_TRUE(until([](GuiHost& g) {
        auto loops = g.Loops();
        return loops.size() == 1 && loops[0]->Actions().AIOffered() &&
               loops[0]->Actions().AILoggedIn();
      })) << "no AI button in its primary look";
      (void)jobs_.Run<bool>([](GuiHost& g) {
        g.Loops()[0]->Actions().AIButton().Click();
        g.Loops()[0]->Invalidate();
        return true;
      });
      EXPECT_TRUE(until([](GuiHost& g) {
        auto loops = g.Loops();
        return loops.size() == 1 && loops[0]->Actions().ShowAI() &&
               loops[0]->Picture().Viewport().Exclude.size() > 0;
      }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      screenshot("ai-team");
      // Settings and the AI panel close each other; without listed
      // accounts the button and the panel go.
      auto press = [&](bool ai) {
        (void)jobs_.Run<bool>([ai](GuiHost& g) {
          WindowActions& a = g.Loops()[0]->Actions();
          (ai ? a.AIButton() : a.Settings()).Click();
          g.Loops()[0]->Invalidate();
          return true;
        });
      };
      press(false);
      EXPECT_TRUE(until([](GuiHost& g) {
        return g.Loops()[0]->Settings().Shown() && !g.Loops()[0]->Actions().ShowAI();
      }));
      press(true);
      EXPECT_TRUE(until([](GuiHost& g) {
        return !g.Loops()[0]->Settings().Shown() && g.Loops()[0]->Actions().ShowAI();
      }));
      EXPECT_TRUE(fake.Push({{"type", "ais"}, {"ais", json::Value::array()}}));
      EXPECT_TRUE(until([](GuiHost& g) {
        return !g.Loops()[0]->Actions().AIOffered() && !g.Loops()[0]->Actions().ShowAI();
      }));
      (void)jobs_.Run<bool>([](GuiHost& g) {
        for (WindowLoop* loop : g.Loops()) loop->OS()->Close();
        return true;
      });
      return true;
    };
    if (!steps()) stop_main();
  });

  gui->Main(stop);
  driver.join();
  run.join();
  EXPECT_TRUE(result) << result.error().Message();
}

}  // namespace
}  // namespace quarn::remote_client
