// A fixture for tests that draw part of a window in a real toolkit window
// inside the headless compositor: the toolkit started in English, frames
// stepped until the window settled, and a screenshot of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/toolkit.h"

namespace quarn::remote_client::testing {

class DrawnWindowTest : public ::testing::Test {
 protected:
  // `runner` names the plain test that runs the suite in the compositor.
  explicit DrawnWindowTest(std::string runner) : runner_(std::move(runner)) {}

  void SetUp() override {
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a Wayland compositor; " << runner_
                   << " runs this inside scripts/with-wayland";
    }
    i18n::Set("en");
    auto toolkit = toolkit::Toolkit::Start();
    ASSERT_TRUE(toolkit) << toolkit.error().Message();
    toolkit_ = std::move(*toolkit);
  }
  // A suite that keeps pages or applications lets go of them first, then
  // calls this.
  void TearDown() override {
    toolkit::SetThemeChoice(0);
    toolkit_.reset();
  }

  // `frames` redrawn frames, then the picture as it stands.
  void settle(toolkit::Window* window, const std::string& shot, int frames = 3) {
    using std::chrono::steady_clock;
    for (int i = 0; i < frames; ++i) {
      const std::uint64_t before = window->Frames();
      window->Invalidate();
      ASSERT_TRUE(toolkit_->RunUntil([&] { return window->Frames() > before; },
                                     steady_clock::now() + std::chrono::seconds(10)));
    }
    toolkit_->RunUntil([] { return false; }, steady_clock::now() + std::chrono::milliseconds(100));
    toolkit::testing::Screenshot(shot);
  }

  std::unique_ptr<toolkit::Toolkit> toolkit_;

 private:
  std::string runner_;
};

}  // namespace quarn::remote_client::testing
