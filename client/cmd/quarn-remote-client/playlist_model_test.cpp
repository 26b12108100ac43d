/*
 * Checks a PlaylistModel against a real SQLite store: what it loads, what it writes back, and when
 * it must leave the store alone. The fixture opens the store and then captures log lines, so a
 * test can check both the saved state and what was logged. Tests change the list through Add,
 * Remove or Change and read it back through a second model, the same model or the store itself.
 * Where saves run on other threads, the test calls Flush before reading.
 */
#include "client/cmd/quarn-remote-client/playlist_model.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <thread>

#include "internal/base/log.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

// A real window store in a temporary directory, and empty media files.
class PlaylistModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = openStore();
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  // The sink captures this fixture, so it is taken out before log_ and log_mu_ are destroyed.
  void TearDown() override { base::SetLogSink(nullptr); }

  std::shared_ptr<preferences::WindowStore> openStore() {
    auto ws = preferences::NewWindowStore(dir_ / "state/computers.sqlite3");
    EXPECT_TRUE(ws) << ws.error().Message();
    return std::shared_ptr<preferences::WindowStore>(std::move(*ws));
  }
  std::string file(const std::string& name) {
    const auto path = dir_ / "media" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before store_, so it is destroyed after the fixture's reference to the store has
  // gone.
  testkit::TempDir dir_ = testkit::TempDir::InMemory();
  std::shared_ptr<preferences::WindowStore> store_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(PlaylistModelTest, ChangesSurviveARestart) {
  const std::string a = file("a.mp3"), b = file("b.flac");
  {
    // This model is destroyed before the second one loads, so what `again` reports has come
    // through the store.
    PlaylistModel model;
    model.Load(store_);
    EXPECT_EQ(model.Add({a, b}).Count, 2);
    model.Change([](preferences::Player& p) {
      p.MusicLoop = true;
      p.Interval = 12;
      p.Fade = true;
    });
    model.Remove(a);
  }
  PlaylistModel again;
  again.Load(store_);
  EXPECT_EQ(again.Songs(), std::vector<std::string>{b});
  EXPECT_TRUE(again.Loop());
  EXPECT_EQ(again.SlideshowLook(), (std::pair<int, bool>{12, true}));
  EXPECT_FALSE(again.SlideshowLoop());
}

TEST_F(PlaylistModelTest, AThousandLongestSongsSurviveARestart) {
  // Every byte of the longest path escaped when written: the largest
  // playlist text the store must read back.
  std::vector<std::string> songs;
  // Each path is 1 + 4 + 4091 = 4096 bytes long; the four digits keep the paths distinct.
  for (int i = 0; i < 1000; ++i)
    songs.push_back(fmt::format("/{:04}{}", i, std::string(4091, '<')));
  PlaylistModel model;
  model.Load(store_);
  // Set through Change, since no such files exist on disk for Add to find.
  model.Change([&](preferences::Player& p) { p.Songs = songs; });
  PlaylistModel again;
  again.Load(store_);
  EXPECT_EQ(again.Songs(), songs);
}

TEST_F(PlaylistModelTest, AddKeepsEachPathOnceAndStopsAtAThousand) {
  PlaylistModel model;
  model.Load(store_);
  model.Change([](preferences::Player& p) {
    for (int i = 0; i < 999; ++i) p.Songs.push_back(fmt::format("/old/{}.mp3", i));
  });
  const std::string x = file("x.mp3"), y = file("y.ogg"), z = file("z.opus");
  // The list holds 999 songs: x becomes the 1000th, the second x is a duplicate, and y finds the
  // list full. The count is therefore 1 and the message names the limit.
  const auto added = model.Add({x, x, y, z});
  EXPECT_EQ(added.Count, 1);
  EXPECT_EQ(added.Message, "The playlist holds 1000 songs.");
  const auto songs = model.Songs();
  ASSERT_EQ(songs.size(), 1000u);
  EXPECT_EQ(songs.back(), x);
}

TEST_F(PlaylistModelTest, AddReportsWhatItCouldNotAdd) {
  PlaylistModel model;
  model.Load(store_);
  const std::string x = file("x.mp3");
  file("cover.jpg");
  EXPECT_EQ(model.Add({x, x}).Count, 1);
  EXPECT_EQ(model.Songs(), std::vector<std::string>{x});

  // A folder whose sound files are all listed adds nothing and says nothing.
  const auto again = model.Add({(dir_ / "media").string()});
  EXPECT_EQ(again.Count, 0);
  EXPECT_EQ(again.Message, "");

  const auto none = model.Add({(dir_ / "media/cover.jpg").string()});
  EXPECT_EQ(none.Count, 0);
  EXPECT_EQ(none.Message, "No MP3, OGG or FLAC files there.");

  const auto missing = model.Add({(dir_ / "gone.mp3").string()});
  EXPECT_EQ(missing.Count, 0);
  EXPECT_NE(missing.Message, "");
  EXPECT_EQ(model.Songs(), std::vector<std::string>{x});
}

TEST_F(PlaylistModelTest, AnUnreadablePlaylistLoadsEmptyAndIsOverwritten) {
  ASSERT_TRUE(store_->SavePlayer({"/keep.mp3"}, true, true, 7, true));
  // Replaces just the playlist value, with valid JSON of the wrong shape. The loop and slideshow
  // settings saved above stay readable and must still load.
  ASSERT_TRUE(store_->Database()->SetPreferences(preferences::kPlayerScope, {},
                                                 {{"playlist", R"({"not":"a list"})"}}));
  PlaylistModel model;
  model.Load(store_);
  EXPECT_TRUE(logged("[PLAYER] playlist: invalid saved playlist"));
  EXPECT_TRUE(model.Songs().empty());
  EXPECT_TRUE(model.Loop());
  EXPECT_EQ(model.SlideshowLook(), (std::pair<int, bool>{7, true}));

  const std::string a = file("a.mp3");
  model.Add({a});
  // Read without a Flush: this model was given no runner, and the test counts on its save being
  // done when Add returns.
  auto [read, status] = store_->Player();
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_EQ(read.Songs, std::vector<std::string>{a});
  EXPECT_EQ(read.Interval, 7);
}

TEST_F(PlaylistModelTest, APlaylistThatCouldNotBeReadJustThenIsNotOverwritten) {
  ASSERT_TRUE(store_->SavePlayer({"/keep.mp3"}, true, false, 9, false));
  // Another process holds the file for longer than the store's busy wait.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state/computers.sqlite3").c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
  // SQLite locks apply between connections, so a second connection in the same process can stand
  // in for another process.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  PlaylistModel model;
  model.Load(store_);
  // Closing the connection rolls back its transaction and frees the file. A save could now
  // succeed, so finding /keep.mp3 afterwards shows that the model itself held back.
  other.reset();
  EXPECT_TRUE(logged("[PLAYER] playlist: this run's changes are not saved"));

  const std::string a = file("a.mp3");
  EXPECT_EQ(model.Add({a}).Count, 1);
  EXPECT_EQ(model.Songs(), std::vector<std::string>{a});
  // Lets a save that was queued after all reach the store before it is read.
  model.Flush();
  auto [read, status] = store_->Player();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(read.Songs, std::vector<std::string>{"/keep.mp3"});
  EXPECT_EQ(read.Interval, 9);
}

TEST_F(PlaylistModelTest, AFailedSaveIsLoggedAndTheChangeKept) {
  PlaylistModel model;
  model.Load(store_);
  // Closed after Load, so that reading succeeds and the later save is what fails.
  ASSERT_TRUE(store_->Close());
  const std::string a = file("a.mp3");
  EXPECT_EQ(model.Add({a}).Count, 1);
  EXPECT_TRUE(logged("[PLAYER] playlist not saved: "));
  EXPECT_EQ(model.Songs(), std::vector<std::string>{a});
}

TEST_F(PlaylistModelTest, NothingIsSavedBeforeAStoreIsGiven) {
  PlaylistModel model;
  model.Change([](preferences::Player& p) { p.Songs = {"/x.mp3"}; });
  // Loading without a store must leave the songs already in the model as they are.
  model.Load(nullptr);
  EXPECT_EQ(model.Songs(), std::vector<std::string>{"/x.mp3"});
  auto [read, status] = store_->Player();
  EXPECT_TRUE(read.Songs.empty());
}

TEST_F(PlaylistModelTest, SavesRunOnTheRunnerOneAfterAnotherNewestLast) {
  std::vector<std::jthread> workers;
  std::mutex workers_mu;
  // Runs each save on a thread of its own. The editors can call this at the same time, hence the
  // lock around the vector.
  PlaylistModel model([&](std::function<void()> fn) {
    std::lock_guard lock(workers_mu);
    workers.emplace_back(std::move(fn));
  });
  model.Load(store_);
  std::vector<std::jthread> editors;
  for (int t = 0; t < 4; ++t) {
    editors.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        model.Change(
            [&](preferences::Player& p) { p.Songs.push_back(fmt::format("/{}-{}", t, i)); });
      }
    });
  }
  // Destroying a jthread joins it, so all 4 × 25 = 100 changes are made before Flush.
  editors.clear();
  model.Flush();
  {
    std::lock_guard lock(workers_mu);
    workers.clear();
  }
  auto [read, status] = store_->Player();
  EXPECT_EQ(read.Songs.size(), 100u);
  // An older save landing last would leave fewer songs than the model holds; equal lists also show
  // that their order was kept.
  EXPECT_EQ(read.Songs, model.Songs());
}

}  // namespace
}  // namespace quarn::remote_client
