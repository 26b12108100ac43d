// The player's card and the playlist's place, laid out in a headless ImGui
// context with the viewer's fonts, and clicked there.
#include <gtest/gtest.h>

#include "client/cmd/quarn-remote-client/player.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/base/worker_pool.h"
#include "internal/presentation/fake_presentation_agent.h"

namespace quarn::remote_client {
namespace {

// Lays out the player's card in a headless ImGui frame and checks the rectangles, texts and
// control boxes that the layout leaves behind. A test writes a presentation::State by hand and
// passes it to bar(), so no media has to play. Controls() and Drawn() describe the last bar()
// call, and click() takes its target from them, so a card must be drawn before it is clicked.
// Clicks are only recorded; update() is the step that acts on them, and Press() followed by
// update() opens the player.
class PlayerBarTest : public ::testing::Test {
 protected:
  PlayerBarTest()
      : ui_(ImVec2(2000, 800)), player_(model_, [](const base::Context&, bool, bool) {
          return base::Result<std::vector<std::string>>(std::vector<std::string>{});
        }) {
    // Both worker roles share one pool here. Outcomes come back through inbox_, so the player sees
    // them only once update() drains it.
    player_.SetWorkers(pool(), pool(), MainThreadPoster(inbox_));
    sender_ = presentation::Sender::New(base::Context::Background(), agent_.Send(), [] {});
    agent_.Attach(sender_);
  }
  // Tasks are joined first, so none still uses the sender or the fixture's members when these go.
  ~PlayerBarTest() override {
    player_.JoinTasks();
    sender_->Close();
  }
  // One frame's step. Draining the inbox first lets the player see finished outcomes within the
  // same frame.
  void update(bool allowed = true) {
    inbox_->Drain();
    PlayerFrame f;
    f.Sender = sender_;
    f.Allowed = allowed;
    player_.Update(f);
  }
  toolkit::Rect bar(int width, const presentation::State& state, bool allowed = true) {
    toolkit::Rect r;
    ui_.Frame([&] {
      r = player_.Bar(ui_.Scale(), width, 600, allowed, "Helper", toolkit::Hex(0x3070F0), state);
    });
    return r;
  }
  // Presses and releases the pointer over a control of the last card.
  void click(const std::string& control, const presentation::State& state) {
    // The box comes from the previous layout, so that layout must have used the same width and
    // state as the frames drawn below.
    const auto it = player_.Controls().find(control);
    // The fatal assertion leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(it, player_.Controls().end()) << control;
    const float x = static_cast<float>(it->second.X0 + it->second.X1) / 2;
    const float y = static_cast<float>(it->second.Y0 + it->second.Y1) / 2;
    // Hover, press, release: ImGui needs a frame for each step, and counts a click when press and
    // release fall on the same item.
    for (bool down : {false, true, false}) {
      ui_.Pointer(x, y, down);
      bar(1000, state);
    }
  }

  toolkit::testing::HeadlessImGui ui_;
  presentation::testing::FakePresentationAgent agent_;
  std::shared_ptr<presentation::Sender> sender_;
  PlaylistModel model_;
  std::shared_ptr<MainInbox> inbox_ = std::make_shared<MainInbox>(nullptr, nullptr);
  base::WorkerPool workers_{2};
  // Runs a task on the fixture's workers.
  BackgroundWork::Poster pool() {
    // The task captures the fixture through the pool, so the destructor must join before members
    // are destroyed.
    return [this](std::function<void()> fn) { (void)workers_.Submit(std::move(fn)); };
  }
  // Declared last: it is built after the model it is given, and destroyed before the pool and the
  // inbox it posts to.
  PresentationUI player_;
};

TEST_F(PlayerBarTest, TheCardIsCentredAboveTheBottomOrAbsent) {
  ASSERT_TRUE(ui_.Ready());
  // Press() is not called, so the player stays closed. Bar() draws the card all the same;
  // Layout(), at the end, is the call that looks at whether it is open.
  update();
  const presentation::State idle;
  // 200 dp + 16 px is the least.
  EXPECT_EQ(bar(215, idle), toolkit::Rect{});
  // 216 - 16 leaves exactly 200, so one dp is one pixel at this scale.
  EXPECT_NE(bar(216, idle), toolkit::Rect{});
  const toolkit::Rect r = bar(1000, idle);
  // The card is 900 wide in a window of 1000, which leaves (1000 - 900) / 2 = 50 on each side.
  EXPECT_EQ(r.X0, 50);
  EXPECT_EQ(r.X1, 950);
  EXPECT_EQ(r.Y1, 600 - 44);
  EXPECT_GT(r.Y1 - r.Y0, 40);
  // Closed, the window's call draws nothing.
  ui_.Frame(
      [&] { EXPECT_EQ(player_.Layout(ui_.Scale(), 1000, 600, true, "", {}), toolkit::Rect{}); });
}

TEST_F(PlayerBarTest, TextsOfTheLines) {
  player_.Press();
  update();
  presentation::State s;
  // With nothing shown, the key hint is followed by the reason why sharing is not offered.
  EXPECT_EQ(player_.StatusText(s), "Space pause · ← → · Share screen: not on Linux yet");
  EXPECT_EQ(player_.IdleText(false), "Showing needs Assist on this computer.");
  s.Mode = "slides";
  s.Note = "b.gif: not a PNG or JPEG it can show";
  // A note takes the place of the sharing reason.
  EXPECT_EQ(player_.StatusText(s), "Space pause · ← → · b.gif: not a PNG or JPEG it can show");
  s.Mode = "show";
  // A single picture has nothing to pause or step through, so the key hint goes and the note
  // stands alone.
  EXPECT_EQ(player_.StatusText(s), "b.gif: not a PNG or JPEG it can show");
  s.Note.clear();
  EXPECT_EQ(player_.StatusText(s), "");
  s.Mode = "live";
  s.Name = "Screen 1";
  s.Covered = true;
  EXPECT_EQ(player_.StatusText(s), "Paused while a session window is on Screen 1");
  s.Covered = false;
  EXPECT_EQ(player_.StatusText(s), "Live: the person sees this screen as you do");

  // The time beside the slider: the position under a dragged slider.
  presentation::State v;
  v.Mode = "play";
  // Positions and durations are in microseconds: 600'000'000 is 10:00 and 12'000'000 is 0:12.
  v.Duration = 600'000'000;
  v.Position = 12'000'000;
  EXPECT_EQ(player_.TimeText(v), "0:12 / 10:00");
  player_.Seek().Dragging = true;
  // While dragging, the slider's fraction replaces the position: 0.5 of 600 s is 300 s, or 5:00.
  player_.Seek().Value = 0.5f;
  EXPECT_EQ(player_.TimeText(v), "5:00 / 10:00");
  // Beyond the end the value is clamped; unclamped, 1.5 would read 15:00.
  player_.Seek().Value = 1.5f;
  EXPECT_EQ(player_.TimeText(v), "10:00 / 10:00");
  player_.Seek().Dragging = false;
  // A zero duration means the length is unknown, so the total is left out.
  v.Duration = 0;
  EXPECT_EQ(player_.TimeText(v), "0:12");
}

TEST_F(PlayerBarTest, ControlsTakeClicksOnlyWhenTheyMay) {
  ASSERT_TRUE(ui_.Ready());
  player_.Press();
  update();
  const presentation::State idle;
  // Not allowed: no picker, no share, no full screen.
  bar(1000, idle, false);
  // A control that may not be used is missing from the map altogether, so there is no box to
  // click.
  for (const char* c : {"select", "folder", "share", "full"}) {
    EXPECT_FALSE(player_.Controls().contains(c)) << c;
  }
  // Allowed on Linux: the pickers, not the share.
  bar(1000, idle);
  EXPECT_TRUE(player_.Controls().contains("select"));
  EXPECT_TRUE(player_.Controls().contains("full"));
  EXPECT_FALSE(player_.Controls().contains("share"));
  EXPECT_FALSE(player_.Controls().contains("stop"));

  presentation::State play;
  play.Mode = "play";
  // Above normal speed the sound controls are withheld, even though the file has sound.
  play.Speed = 2;
  play.Sound = true;
  play.Duration = 60'000'000;
  bar(1000, play);
  EXPECT_FALSE(player_.Controls().contains("mute"));  // "No sound at 2×"
  EXPECT_FALSE(player_.Controls().contains("volume"));
  EXPECT_TRUE(player_.Controls().contains("seek"));
  EXPECT_TRUE(player_.Controls().contains("speed-4"));
  EXPECT_FALSE(player_.Controls().contains("back"));  // one file
  play.Speed = 1;
  bar(1000, play);
  EXPECT_TRUE(player_.Controls().contains("mute"));
  EXPECT_TRUE(player_.Controls().contains("volume"));
  // Without a known length a slider fraction maps to no position, so there is nothing to seek
  // with.
  play.Duration = 0;
  bar(1000, play);
  EXPECT_FALSE(player_.Controls().contains("seek"));

  // A click is recorded for the next update.
  ASSERT_NO_FATAL_FAILURE(click("speed-4", play));
  // Speed() takes an index, not a factor: index 2 is the button drawn as "speed-4".
  EXPECT_TRUE(player_.Speed(2).Clicked());
  ASSERT_NO_FATAL_FAILURE(click("faster", play));
  EXPECT_TRUE(player_.Faster().Clicked());
  // "−" at 5 s takes none.
  EXPECT_FALSE(player_.Controls().contains("slower"));
}

TEST_F(PlayerBarTest, TextsAreCutToTheirRoomAndSlidersStayLow) {
  ASSERT_TRUE(ui_.Ready());
  player_.Press();
  update();
  const toolkit::Metric& m = ui_.Scale();
  // A long name gives way to its tag, which stays whole before "Pause".
  presentation::State slides;
  slides.Mode = "slides";
  // Far wider than the card, so the name has to be cut.
  slides.Name = std::string(300, 'n') + ".png";
  slides.Slide = 3;
  slides.Slides = 12;
  const toolkit::Rect card = bar(1000, slides);
  const auto& drawn = player_.Drawn();
  // Checked fatally because at() throws on a missing key.
  ASSERT_TRUE(drawn.contains("name") && drawn.contains("tag"));
  EXPECT_TRUE(drawn.at("name").Text.ends_with("…")) << drawn.at("name").Text;
  EXPECT_EQ(drawn.at("tag").Text, "3 / 12");
  // From left to right: cut name, whole tag, then the "pause" button, without overlap.
  EXPECT_GT(drawn.at("tag").Box.X0, drawn.at("name").Box.X1);
  EXPECT_LE(drawn.at("tag").Box.X1, player_.Controls().at("pause").X0);
  EXPECT_LE(player_.Controls().at("stop").X1, card.X1 - m.Dp(10));

  // A covered live share: its name and "paused".
  presentation::State live;
  live.Mode = "live";
  live.Name = "Screen 1";
  live.Covered = true;
  bar(1000, live);
  EXPECT_EQ(player_.Drawn().at("name").Text, "Screen 1");
  EXPECT_EQ(player_.Drawn().at("tag").Text, "paused");

  // The time is 12 sp monospace; the sliders are 16 dp high.
  presentation::State play;
  play.Mode = "play";
  play.Speed = 1;
  play.Sound = true;
  // 61 s, so the label reads 1:01.
  play.Position = 61'000'000;
  play.Duration = 600'000'000;
  const toolkit::Rect playing = bar(1000, play);
  // Everything of the second line stays inside the card, the slider
  // long enough to use.
  EXPECT_LE(player_.Controls().at("musicbox").X1, playing.X1 - m.Dp(10));
  EXPECT_GE(player_.Controls().at("seek").X1 - player_.Controls().at("seek").X0, m.Dp(96));
  ASSERT_TRUE(player_.Drawn().contains("time"));
  EXPECT_EQ(player_.Drawn().at("time").Text, "1:01 / 10:00");
  EXPECT_EQ(player_.Drawn().at("time").FontSize, static_cast<float>(m.Sp(12)));
  for (const char* slider : {"seek", "volume"}) {
    const toolkit::Rect r = player_.Controls().at(slider);
    EXPECT_EQ(r.Y1 - r.Y0, m.Dp(16)) << slider;
  }
  EXPECT_EQ(player_.Controls().at("volume").X1 - player_.Controls().at("volume").X0, m.Dp(90));

  // The chooser's label is cut so that every offered screen's button stays
  // inside the card.
  std::vector<screenshare::Screen> screens;
  // Three uncovered screens; a single one would be shared at once without the chooser.
  for (int n = 1; n <= 3; ++n) screens.push_back({n, "S" + std::to_string(n), false});
  // The hook refers to the local list, so it must not be called once the test body has ended.
  player_.ListShare = [&](const std::vector<std::uintptr_t>&) {
    return std::pair{screens, std::string()};
  };
  player_.Share().Click();
  update();
  ASSERT_TRUE(player_.Choosing());
  const presentation::State idle;
  const toolkit::Rect wide = bar(1000, idle);
  EXPECT_EQ(player_.Drawn().at("chooser").Text, "Share which screen?");
  const toolkit::Rect narrow = bar(760, idle);
  // Makes sure the second card really is narrower; otherwise an uncut label would prove nothing.
  ASSERT_LT(narrow.X1 - narrow.X0, wide.X1 - wide.X0);
  const std::string cut = player_.Drawn().at("chooser").Text;
  // With no room even for a shortened label, it may vanish entirely.
  EXPECT_TRUE(cut.empty() || cut.ends_with("…")) << cut;
  EXPECT_NE(cut, "Share which screen?");
  EXPECT_LE(player_.Controls().at("screen-S3").X1, narrow.X1 - m.Dp(10));
}

TEST_F(PlayerBarTest, ThePlaylistStandsAtTheRightEdge) {
  ASSERT_TRUE(ui_.Ready());
  player_.Press();
  update();
  // The playlist is still closed, so it takes no space.
  ui_.Frame([&] { EXPECT_EQ(player_.PlaylistLayout(ui_.Scale(), 400, 700, 60), toolkit::Rect{}); });
  player_.Playlist().Buttons().Button.Click();
  update();
  ASSERT_TRUE(player_.PlaylistVisible());
  toolkit::Rect narrow, wide;
  ui_.Frame([&] {
    narrow = player_.PlaylistLayout(ui_.Scale(), 400, 700, 60);
    wide = player_.PlaylistLayout(ui_.Scale(), 2000, 700, 60);
  });
  // 8 px margins: 400 - 8 = 392 at the right and 700 - 8 = 692 at the bottom, with the last
  // argument, 60, as the top.
  EXPECT_EQ(narrow, (toolkit::Rect{8, 60, 392, 692}));
  // In a wide window the width stops at 480 (1992 - 1512), and the panel keeps to the right edge.
  EXPECT_EQ(wide, (toolkit::Rect{1512, 60, 1992, 692}));
}

}  // namespace
}  // namespace quarn::remote_client
