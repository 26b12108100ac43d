// The secret window as the viewer shows it: opened by the GUI host on this
// (the main) thread for a caller on a task of its own, typed into with the
// compositor's virtual keyboard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/cmd/quarn-remote-client/gui.h"
#include "client/cmd/quarn-remote-client/secret_dialog.h"
#include "client/cmd/quarn-remote-client/secret_dialog_test_util.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/lanaccess/gate.h"

namespace quarn::remote_client {
namespace {

TEST(WindowSecretTest, SecretWindowsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"SecretWindowCompositorTest.*", 4});
}

// A key pressed and released in window `id`, and text typed there, as SDL
// delivers them.
void pushKey(std::uint32_t id, SDL_Scancode key) {
  for (const bool down : {true, false}) testing::PushKey(id, key, down);
}
void pushText(std::uint32_t id, const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  e.text.windowID = id;
  std::strncpy(e.text.text, text, sizeof e.text.text - 1);
  SDL_PushEvent(&e);
}

// Sends the focused window the compositor's close, as its title bar would.
int closeFocusedWindow() {
  return std::system(
      "swaymsg -s \"$(ls \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock | head -1)\" kill >/dev/null 2>&1");
}

// With QUARN_UI_SCREENSHOTS set, saves the screen there as `name`.png.
void secretScreenshot(const std::string& name) {
  const char* dir = std::getenv("QUARN_UI_SCREENSHOTS");
  if (dir == nullptr) return;
  (void)std::system(("grim '" + std::string(dir) + "/" + name + ".png'").c_str());
}

class SecretWindowCompositorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a compositor; WindowSecretTest.SecretWindowsInAHeadlessCompositor "
                      "runs these";
    }
    ASSERT_NO_FATAL_FAILURE(keyboard_.Hold());
  }

  // Runs `ask` on a task of its own while the GUI host steps the windows
  // here; `each` runs after every step with the open secret window, if any.
  base::Result<std::string> run(
      const std::function<base::Result<std::string>(const SecretDialogFunc&)>& ask,
      const std::function<void(toolkit::Window&, SecretWindow&)>& each) {
    auto host = std::make_shared<GuiHost>();
    auto [stop, end] = base::WithCancel(base::Context::Background());
    base::Result<std::string> result = base::Fail(base::Error("never asked"));
    const SecretDialogFunc dialog = [host](const base::Context& ctx, const SecretPrompt& p) {
      return SecretDialog(*host, base::RealClock(), ctx, p);
    };
    host->SetAfterStep([&](GuiHost& h) {
      for (auto [w, hosted] : h.Hosted()) {
        if (auto* secret = dynamic_cast<SecretWindow*>(hosted)) each(*w, *secret);
      }
    });
    std::jthread asker([&, end = end] {
      result = ask(dialog);
      end();
    });
    host->Main(stop);
    asker.join();
    return result;
  }

  testing::VirtualKeyboard keyboard_;
};

// A PIN typed twice: letters are refused, Tab goes to the repeat field and
// Enter there submits.
TEST_F(SecretWindowCompositorTest, DigitsTypedTwiceAndEnterInTheSecondField) {
  SecretPrompt p = testing::PinLikePrompt();
  p.Note = "At least 4 digits.";
  std::atomic<int> typed{-1};
  std::atomic<int> repeated{-1};
  std::jthread typing;
  std::jthread repeating;
  std::string title;
  bool shot = false;
  // The repeat is typed once a frame shows the focus in its field, so that
  // the test sees the Tab taken. A dialogue that never ends fails the test
  // rather than hanging it.
  auto [limited, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto got = run(
      [&](const SecretDialogFunc& d) { return d(limited, p); },
      [&](toolkit::Window& w, SecretWindow& s) {
        title = w.Title();
        if (w.Frames() > 2 && !typing.joinable()) {
          typing =
              std::jthread([&] { typed = std::system("wtype -s 300 12ab34 && wtype -k Tab"); });
        }
        if (typed.load() == 0 && s.Focus() == 1 && !repeating.joinable()) {
          repeating =
              std::jthread([&] { repeated = std::system("wtype -s 300 1234 && wtype -k Return"); });
        }
        if (!shot && s.First().Chars() == 4 && s.Second().Chars() > 0) {
          shot = true;
          secretScreenshot("secret-window");
        }
      });
  stop();
  typing.join();
  if (repeating.joinable()) repeating.join();
  EXPECT_EQ(typed.load(), 0);
  EXPECT_EQ(repeated.load(), 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "1234");
  EXPECT_EQ(title, "Quarn Zirare — Viewer PIN");
}

// Digits, Backspace, Tab, digits and Enter typed faster than a frame: each
// acts where it was typed, as it would between frames.
TEST_F(SecretWindowCompositorTest, KeysAndCharactersOfOneFrameKeepTheirOrder) {
  const SecretPrompt p = testing::PinLikePrompt();
  bool pushed = false;
  // Digits all in the first field would not match: the dialogue would stay.
  auto [limited, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto got = run([&](const SecretDialogFunc& d) { return d(limited, p); },
                 [&](toolkit::Window& w, SecretWindow&) {
                   if (pushed || w.Frames() < 3) return;
                   pushed = true;
                   pushText(w.ID(), "12");
                   pushKey(w.ID(), SDL_SCANCODE_BACKSPACE);
                   pushText(w.ID(), "345");
                   pushKey(w.ID(), SDL_SCANCODE_TAB);
                   pushText(w.ID(), "1345");
                   pushKey(w.ID(), SDL_SCANCODE_RETURN);
                   w.Invalidate();
                 });
  stop();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "1345");
}

// The compositor's close is a cancel; both fields are wiped.
TEST_F(SecretWindowCompositorTest, TheWindowManagersCloseCancels) {
  SecretWindow* seen = nullptr;
  std::atomic<bool> closing = false;
  std::jthread closer;
  auto got = run(
      [&](const SecretDialogFunc& d) {
        return d(base::Context::Background(), PasswordPrompt("Offline admin password", true));
      },
      [&](toolkit::Window& w, SecretWindow& s) {
        seen = &s;
        if (w.Frames() > 2 && s.First().Chars() == 0 && !closing) {
          s.First().Type("typed");
          closing = true;
          closer = std::jthread([] { (void)closeFocusedWindow(); });
        }
      });
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), lanaccess::ErrOfflineCanceled)) << got.error().Message();
  ASSERT_NE(seen, nullptr);
}

// Without a terminal the offline administrator password is asked in a
// window with one field; a normal field takes any character.
TEST_F(SecretWindowCompositorTest, TheOfflinePasswordWithoutATerminal) {
  std::atomic<int> typed{-1};
  std::jthread typing;
  std::string title;
  bool repeat = true;
  auto got = run(
      [&](const SecretDialogFunc& d) {
        return PromptOfflinePassword(
            base::Context::Background(), d,
            [](const base::Context&, std::string_view) -> base::Result<std::string> {
              return base::Fail(lanaccess::ErrNoConsole);
            });
      },
      [&](toolkit::Window& w, SecretWindow& s) {
        title = w.Title();
        repeat = !s.Prompt().RepeatLabel.empty();
        if (w.Frames() > 2 && !typing.joinable()) {
          typing = std::jthread(
              [&] { typed = std::system("wtype -s 300 'pa ss9!' && wtype -k KP_Enter"); });
        }
      });
  typing.join();
  EXPECT_EQ(typed.load(), 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "pa ss9!");
  EXPECT_EQ(title, "Quarn Zirare — Offline admin password");
  EXPECT_FALSE(repeat);
}

}  // namespace
}  // namespace quarn::remote_client
