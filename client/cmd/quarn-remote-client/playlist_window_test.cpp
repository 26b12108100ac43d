// The playlist panel in a real toolkit window, its "Add" answered by the
// fake portal on a private bus. With QUARN_UI_SCREENSHOTS naming a folder
// it leaves screenshots there for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/cmd/quarn-remote-client/fake_portal.h"
#include "client/cmd/quarn-remote-client/playlist_panel.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Starts the drawing test below through the headless helper. The filter names
// PlaylistWindowDrawTest and not this suite, so the inner run does not start this test again.
TEST(PlaylistWindowTest, DrawsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PlaylistWindowDrawTest.*", 1});
}

class PlaylistWindowDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body. TearDown still runs, and then finds an empty
    // picker_ and a null toolkit_, on which both of its steps do nothing.
    if (std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a Wayland compositor; PlaylistWindowTest.DrawsInAHeadlessCompositor "
                      "runs this inside scripts/with-wayland";
    }
    auto bus = testing::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    auto toolkit = toolkit::Toolkit::Start();
    ASSERT_TRUE(toolkit) << toolkit.error().Message();
    toolkit_ = std::move(*toolkit);
  }
  void TearDown() override {
    // Assigning an empty jthread joins the worker it replaces. That comes before the toolkit is
    // reset because the worker calls Invalidate on a window the toolkit opened.
    picker_ = {};
    toolkit_.reset();
  }
  std::string song(const std::string& name) {
    const auto path = dir_ / name;
    std::ofstream(path) << "x";
    return path.string();
  }

  // Members are destroyed from the last to the first: the worker is joined, then the toolkit goes,
  // then the bus, and the song files last.
  testkit::TempDir dir_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<toolkit::Toolkit> toolkit_;
  std::jthread picker_;
};

TEST_F(PlaylistWindowDrawTest, ThreeSongsThenOneAddedThroughThePortal) {
  const std::vector<std::string> songs{song("Morning Walk.mp3"), song("Harbour Lights.ogg"),
                                       song("A very long song name that does not fit.flac")};
  const std::string added = song("Evening Rain.opus");
  std::string uri = "file://";
  // Only spaces are escaped, so "Evening Rain.opus" becomes "Evening%20Rain.opus". The check on
  // the model's last song at the end expects the plain path back.
  for (char c : added) uri += c == ' ' ? std::string("%20") : std::string(1, c);
  auto portal = testing::FakePortal::Start(bus_->Address(), {.Uris = {uri}});
  ASSERT_TRUE(portal) << portal.error().Message();

  PlaylistModel model;
  model.Change([&](preferences::Player& p) { p.Songs = songs; });
  PlaylistPanel panel;
  panel.Buttons().Button.Click();
  presentation::State music;
  music.Mode = "music";
  music.Song = songs[1];
  std::vector<std::string> sent;

  auto opened = toolkit_->Open(
      toolkit::WindowOptions{.Title = "Quarn Zirare — Musicbox", .WidthDp = 560, .HeightDp = 440});
  ASSERT_TRUE(opened) << opened.error().Message();
  toolkit::Window* window = *opened;

  // The choice runs off the frame loop; its result is handed back to it.
  std::mutex mu;
  // The one value that crosses threads, and so the one mu guards. deliver needs no lock: it is set
  // before the worker starts, and the worker does not touch it.
  std::optional<PickedPresentation> result;
  std::function<void(PickedPresentation)> deliver;
  const PickFunc pick_portal = PortalPicker(bus_->Address());
  // folder is captured by value since the parameter is gone once the hook returns, while the
  // worker may still be running.
  const PlaylistPanel::PickHook pick = [&](bool folder, auto d) {
    deliver = std::move(d);
    picker_ = std::jthread([&, folder] {
      auto paths = pick_portal(base::Context::Background(), folder, true);
      std::lock_guard lock(mu);
      result =
          paths ? PickedPresentation{*paths, std::nullopt} : PickedPresentation{{}, paths.error()};
      // The result is picked up only in the layout callback, so the worker has to ask for another
      // frame.
      window->Invalidate();
    });
  };
  window->SetLayout([&](toolkit::Window&, const toolkit::FrameInfo& frame) {
    {
      // The lock ends before panel.Update. A pick started there would replace picker_ and join any
      // earlier worker, which needs mu to finish.
      std::lock_guard lock(mu);
      if (result) {
        deliver(std::move(*result));
        result.reset();
      }
    }
    panel.Update(
        model, [&](const std::string& op, const presentation::Options&) { sent.push_back(op); },
        [](const std::string&) {}, pick, music);
    const toolkit::Metric& m = frame.Scale;
    // At scale 1 the panel spans 24 to 464 across and 24 to 384 down, inside the 560 by 440
    // window.
    ImGui::SetCursorScreenPos(ImVec2(m.Px(24), m.Px(24)));
    panel.Layout(m, model, music, ImVec2(m.Px(440), m.Px(360)));
  });

  ASSERT_TRUE(
      toolkit_->RunUntil([&] { return window->Frames() > 2; }, steady_clock::now() + seconds(10)));
  // The condition never holds, so this runs the loop for the full 300 ms and lets the panel draw
  // before the screenshot.
  toolkit_->RunUntil([] { return false; }, steady_clock::now() + std::chrono::milliseconds(300));
  toolkit::testing::Screenshot("playlist-three-songs");

  panel.Buttons().Add.Click();
  window->Invalidate();
  ASSERT_TRUE(toolkit_->RunUntil([&] { return model.Songs().size() == 4; },
                                 steady_clock::now() + seconds(10)));
  window->Invalidate();
  toolkit_->RunUntil([] { return false; }, steady_clock::now() + std::chrono::milliseconds(300));
  toolkit::testing::Screenshot("playlist-four-songs");
  EXPECT_EQ(model.Songs().back(), added);
  EXPECT_EQ(sent, std::vector<std::string>{"music-update"});
  EXPECT_EQ(portal.value()->Calls().size(), 1u);
}

}  // namespace
}  // namespace quarn::remote_client
