/*
 * Drives a PlaylistPanel by clicking its Clickables and running Update, then checks the model, the
 * recorded hook calls and the message. The fixture plays the part of the window: music_ is the
 * state reported to the panel, and deliver_ holds a choice's callback until the test decides to
 * finish it. Clicks take effect at the next update(), so each step is click, update, check. The
 * last two tests also run Layout in a headless ImGui and find what was drawn by its colour.
 */
#include "client/cmd/quarn-remote-client/playlist_panel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

// A panel over a model of three songs, with hooks that record what they
// were asked.
class PlaylistPanelTest : public ::testing::Test {
 protected:
  // The model is never given a store, so the songs live in memory. The panel starts closed and
  // ignores most clicks, hence the click that opens it.
  void SetUp() override {
    for (const char* n : {"a.mp3", "b.ogg", "c.flac"}) songs_.push_back(song(n));
    model_.Change([&](preferences::Player& p) { p.Songs = songs_; });
    panel_.Buttons().Button.Click();
    update();
  }
  std::string song(const std::string& name) {
    const auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }
  // One frame's update; the Musicbox runs when `music_.Mode` is "music".
  void update(bool with_change = true) {
    const PlaylistPanel::ChangeHook change = [this](const std::string& op,
                                                    const presentation::Options& o) {
      // Recorded as "op" or "op song", so one vector shows both the order and the song asked for.
      sent_.push_back(o.Song.empty() ? op : op + " " + o.Song);
    };
    const PlaylistPanel::StartHook start = [this](const std::string& s) { started_.push_back(s); };
    const PlaylistPanel::PickHook pick = [this](bool folder, auto deliver) {
      picks_.push_back(folder);
      // Keeps the callback instead of calling it, which leaves the choice pending for as long as
      // the test wants.
      deliver_ = std::move(deliver);
    };
    panel_.Update(model_, with_change ? change : PlaylistPanel::ChangeHook{}, start, pick, music_);
  }
  // Changes just the reported state; the panel counts as running from the next update().
  void running(const std::string& song, bool paused = false) {
    music_.Mode = "music";
    music_.Song = song;
    music_.Paused = paused;
  }

  testkit::TempDir dir_;
  std::vector<std::string> songs_;
  PlaylistModel model_;
  PlaylistPanel panel_;
  presentation::State music_;
  std::vector<std::string> sent_;
  std::vector<std::string> started_;
  std::vector<bool> picks_;
  std::function<void(PickedPresentation)> deliver_;
};

TEST_F(PlaylistPanelTest, RemovingThePlayingSongSkipsToTheNext) {
  // The playing song is now listed twice. One click must remove both entries and send a single
  // skip.
  model_.Change([&](preferences::Player& p) { p.Songs.push_back(songs_[1]); });
  running(songs_[1]);
  panel_.Row(songs_[1]).Remove.Click();
  update();
  EXPECT_EQ(model_.Songs(), (std::vector<std::string>{songs_[0], songs_[2]}));
  EXPECT_EQ(sent_, std::vector<std::string>{"music-next"});
  update();  // the row goes once its path is seen gone
  EXPECT_EQ(panel_.Rows(), 2u);

  panel_.Row(songs_[0]).Remove.Click();
  update();
  EXPECT_EQ(model_.Songs(), std::vector<std::string>{songs_[2]});
  // music_ still names the removed song, so taking out another one sends nothing more.
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(PlaylistPanelTest, TransportWhileTheMusicboxRuns) {
  running(songs_[0], /*paused=*/true);
  update();
  EXPECT_EQ(panel_.PlayText(music_), "Play");
  EXPECT_EQ(panel_.StatusText(model_, music_), "3 songs · paused");
  auto& b = panel_.Buttons();
  for (Clickable* c : {&b.Play, &b.Back, &b.Forward, &b.Stop}) c->Click();
  panel_.Row(songs_[2]).Play.Click();
  update();
  // The clicks were made as play, back, forward, stop; Update sends stop before the other two and
  // handles the rows last.
  EXPECT_EQ(sent_, (std::vector<std::string>{"music-resume", "music-stop", "music-prev",
                                             "music-next", "music-play " + songs_[2]}));
  EXPECT_TRUE(started_.empty());

  music_.Paused = false;
  // No update() is needed in between: the pause state is read from music_ itself, and running_ is
  // still set from before.
  EXPECT_EQ(panel_.PlayText(music_), "Pause");
  EXPECT_EQ(panel_.StatusText(model_, music_), "3 songs");
  music_.Note = "Song skipped: x.mp3: broken";
  EXPECT_EQ(panel_.StatusText(model_, music_), music_.Note);
  b.Play.Click();
  update();
  EXPECT_EQ(sent_.back(), "music-pause");
}

TEST_F(PlaylistPanelTest, WithoutTheMusicboxSongsAndPlayStartIt) {
  // A Musicbox state without a change hook does not count as running.
  running(songs_[0]);
  auto& b = panel_.Buttons();
  for (Clickable* c : {&b.Back, &b.Forward, &b.Stop}) c->Click();
  update(/*with_change=*/false);
  // The three clicks were used up although nothing could be sent.
  EXPECT_TRUE(sent_.empty());

  b.Add.Click();
  update(false);
  deliver_(PickedPresentation{{}, base::Error("Choose local files.")});
  update(false);
  EXPECT_EQ(panel_.Message(), "Choose local files.");
  // Starting a song also clears the error left by the failed choice.
  panel_.Row(songs_[1]).Play.Click();
  update(false);
  EXPECT_EQ(panel_.Message(), "");
  // The first choice's callback is called a second time. The panel has let go of that slot, so
  // "again" must never show up as a message.
  deliver_(PickedPresentation{{}, base::Error("again")});
  b.Add.Click();
  update(false);
  b.Play.Click();
  update(false);
  // A click on a name starts at that song; the play button passes "" to start from the beginning.
  EXPECT_EQ(started_, (std::vector<std::string>{songs_[1], ""}));
  EXPECT_EQ(panel_.Message(), "");
}

TEST_F(PlaylistPanelTest, ChoicesAddSongsAndTellARunningMusicbox) {
  running(songs_[0]);
  const std::string d = song("d.opus");
  auto& b = panel_.Buttons();
  b.Add.Click();
  b.Folder.Click();  // ignored: a choice is pending
  update();
  EXPECT_EQ(picks_, std::vector<bool>{false});
  EXPECT_TRUE(panel_.Picking());
  // The same path twice in one choice: one song is added and one "music-update" sent.
  deliver_(PickedPresentation{{d, d}, std::nullopt});
  update();
  EXPECT_FALSE(panel_.Picking());
  EXPECT_EQ(model_.Songs().back(), d);
  EXPECT_EQ(model_.Songs().size(), 4u);
  EXPECT_EQ(sent_, std::vector<std::string>{"music-update"});

  // A folder whose songs are all listed: nothing added, nothing said.
  b.Folder.Click();
  update();
  EXPECT_EQ(picks_.back(), true);
  deliver_(PickedPresentation{{dir_.Path().string()}, std::nullopt});
  update();
  EXPECT_EQ(model_.Songs().size(), 4u);
  EXPECT_EQ(panel_.Message(), "");
  EXPECT_EQ(sent_.size(), 1u);

  // Cancelled: nothing at all.
  b.Add.Click();
  update();
  // An empty result with no error is how a cancelled choice arrives.
  deliver_(PickedPresentation{});
  update();
  EXPECT_EQ(panel_.Message(), "");

  b.Add.Click();
  update();
  // This file was never created, so Add meets a missing path and not an unsuitable file.
  deliver_(PickedPresentation{{(dir_ / "cover.jpg").string()}, std::nullopt});
  update();
  EXPECT_NE(panel_.Message(), "");  // a missing path: the file system's error
  EXPECT_EQ(model_.Songs().size(), 4u);
}

TEST_F(PlaylistPanelTest, OpeningClosingAndAChoiceThatEndsWhileClosed) {
  auto& b = panel_.Buttons();
  b.Loop.Click();
  update();
  EXPECT_TRUE(model_.Loop());

  b.Add.Click();
  update();
  b.Close.Click();
  update();
  EXPECT_FALSE(panel_.Open());
  const std::string e = song("sub/e.mp3");
  // The result waits in the slot, since Update returns early while the panel is closed.
  deliver_(PickedPresentation{{e}, std::nullopt});
  update();
  EXPECT_EQ(model_.Songs().size(), 3u);  // not taken while closed
  // Update opens the panel before it looks at the slot, so one update both reopens it and adds the
  // song.
  b.Button.Click();
  update();
  EXPECT_TRUE(panel_.Open());
  EXPECT_EQ(model_.Songs().back(), e);

  b.Add.Click();
  update();
  deliver_(PickedPresentation{{(dir_ / "cover.jpg").string()}, std::nullopt});
  update();
  const std::string message = panel_.Message();
  EXPECT_NE(message, "");
  b.Close.Click();
  update();
  EXPECT_FALSE(panel_.Open());
  EXPECT_EQ(panel_.Message(), message);  // "×" keeps it
  b.Button.Click();
  update();
  EXPECT_TRUE(panel_.Open());
  EXPECT_EQ(panel_.Message(), "");  // the button clears it
}

TEST_F(PlaylistPanelTest, StatusOfAnEmptyListAndAFullOne) {
  model_.Change([](preferences::Player& p) { p.Songs.clear(); });
  EXPECT_EQ(panel_.StatusText(model_, music_),
            "Music beside your pictures, or on its own · MP3, OGG, FLAC");
  // 999 songs leave one free place. Of the three files chosen below, the first fills it and the
  // second meets the limit, and that message takes the place of the count.
  model_.Change([](preferences::Player& p) {
    for (int i = 0; i < 999; ++i) p.Songs.push_back("/x/" + std::to_string(i) + ".mp3");
  });
  panel_.Buttons().Add.Click();
  update();
  deliver_(PickedPresentation{songs_, std::nullopt});
  update();
  EXPECT_EQ(panel_.StatusText(model_, music_), "The playlist holds 1000 songs.");
}

TEST_F(PlaylistPanelTest, DrawsTheCardAndTakesAClickOnASongName) {
  toolkit::testing::HeadlessImGui gui(ImVec2(800, 600));
  ASSERT_TRUE(gui.Ready());
  running(songs_[1]);
  update();
  const ImVec2 size(420, 360);
  auto frame = [&] {
    gui.Frame([&] {
      ImGui::SetCursorPos(ImVec2(10, 10));
      panel_.Layout(gui.Scale(), model_, music_, size);
    });
  };
  frame();
  const auto card = gui.Find(toolkit::UiOverlay());
  ASSERT_TRUE(card);
  EXPECT_NEAR(card->X1 - card->X0, size.x, 1.5);
  EXPECT_NEAR(card->Y1 - card->Y0, size.y, 1.5);
  // The current row's "▶" in the accent colour, on the surface fill.
  const toolkit::Palette& p = toolkit::CurrentPalette();
  const auto mark = gui.Find(p.Accent);
  ASSERT_TRUE(mark);
  // The selected play button is accent too; the row's mark is the lowest.
  const float x = card->X0 + 80, y = mark->Y1 - 4;
  // The point lies 80 px in from the card's edge, on the song's name, and just above the mark's
  // lower end. ImGui reports a click on release, so press and release need a frame each.
  gui.Pointer(x, y, true);
  frame();
  gui.Pointer(x, y, false);
  frame();
  // Layout has only noted the click on the row; this update sends it.
  update();
  EXPECT_EQ(sent_, std::vector<std::string>{"music-play " + songs_[1]});
}

TEST_F(PlaylistPanelTest, TheButtonGroupsShareALineOnlyWhenBothFit) {
  toolkit::testing::HeadlessImGui gui(ImVec2(800, 600));
  ASSERT_TRUE(gui.Ready());
  const toolkit::Palette& p = toolkit::CurrentPalette();
  // The top of the one selected button: "Loop" (first group) or the play
  // button (second group).
  auto selected_top = [&](bool loop, bool run, float width) {
    model_.Change([&](preferences::Player& pl) { pl.MusicLoop = loop; });
    // Starts from a state in which nothing runs, so that in each call just one button is selected.
    music_ = {};
    // With no song named, no row is current, and the accent-coloured mark cannot be mistaken for
    // the play button.
    if (run) running("");
    // Layout draws the running state stored by Update, so the new state has to pass through here
    // first.
    update();
    gui.Frame([&] {
      ImGui::SetCursorPos(ImVec2(0, 0));
      panel_.Layout(gui.Scale(), model_, music_, ImVec2(width, 300));
    });
    const auto box = gui.Find(p.Accent);
    // The -1 for a colour not found makes the check on loop_top below fail instead of comparing a
    // made-up position.
    return box ? box->Y0 : -1.0f;
  };
  // The same two groups at both widths: the wide card has room for them side by side, the narrow
  // one does not.
  for (const float width : {480.0f, 260.0f}) {
    const float loop_top = selected_top(true, false, width);
    const float play_top = selected_top(false, true, width);
    ASSERT_GT(loop_top, 0);
    if (width > 400) {
      EXPECT_NEAR(play_top, loop_top, 0.5);
    } else {
      EXPECT_GT(play_top, loop_top + 20);  // the second group on a line of its own
    }
  }
}

}  // namespace
}  // namespace quarn::remote_client
