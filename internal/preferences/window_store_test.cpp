#include "internal/preferences/window_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/computers/store_test_util.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::preferences {
namespace {

class WindowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = NewWindowStore(path_);
    ASSERT_TRUE(ws) << ws.error().Message();
    ws_ = std::move(*ws);
  }
  computers::TextMap texts(std::string_view scope) {
    return ws_->Database()->TextSettings(scope).value();
  }
  testkit::TempDir dir_ = testkit::TempDir::InMemory();  // SQLite syncs every commit
  std::filesystem::path path_ = dir_ / "state/computers.sqlite3";
  std::unique_ptr<WindowStore> ws_;
};

// A window reads the record every frame: while another window's save waits
// for the database (here another program holds it), the read still answers
// at once, with the record from before that save.
TEST_F(WindowStoreTest, ASnapshotNeverWaitsForASaveThatWaitsForTheDatabase) {
  const Viewer before = ws_->Snapshot();
  Viewer after = before;
  after.Theme = 1;
  std::atomic<bool> saving{false};
  std::atomic<bool> saved{false};
  std::thread save;
  {
    computers::testing::DatabaseLock other(path_);
    save = std::thread([&] {
      saving = true;
      // Waits out the store's busy time-out, then fails.
      EXPECT_FALSE(ws_->Update(before, after));
      saved = true;
    });
    while (!saving) std::this_thread::yield();
    // Give the save time to reach the database; reading earlier would prove
    // nothing, but never fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ws_->Snapshot().Theme, before.Theme);
    EXPECT_FALSE(saved) << "the read waited for the save";
    save.join();
  }
  EXPECT_EQ(ws_->Snapshot(), before);
}

TEST_F(WindowStoreTest, UpdatesOfTwoWindowsCompose) {
  const Viewer stale = ws_->Snapshot();
  Viewer a = stale;
  a.Statistics = true;
  ASSERT_TRUE(ws_->Update(stale, a));
  Viewer b = stale;  // window B still holds the record from before A's change
  b.Theme = 1;
  auto result = ws_->Update(stale, b);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Statistics);
  EXPECT_EQ(result->Theme, 1);
  EXPECT_EQ(ws_->Snapshot(), *result);
  auto stored = LoadViewer(path_);  // another connection, as the shell program reads it
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Statistics);
  EXPECT_EQ(stored->Theme, 1);
}

TEST_F(WindowStoreTest, UpdateChecks) {
  Viewer base = ws_->Snapshot();
  Viewer named = base;
  named.ControllerName = "  Ann  ";
  ASSERT_EQ(ws_->Update(base, named).value().ControllerName, "  Ann  ");
  EXPECT_EQ(ws_->Snapshot().ControllerName, "  Ann  ");
  EXPECT_EQ(texts("viewer").at("controller_name"), "Ann");

  struct Case {
    std::function<void(Viewer&)> Change;
    const char* Want;
  };
  const Case cases[] = {
      {[](Viewer& v) { v.ControllerName = std::string(81, 'n'); },
       "your name must be at most 80 characters"},
      {[](Viewer& v) { v.Theme = 3; }, "invalid viewer preference"},
      {[](Viewer& v) { v.FullscreenOffset = -5001; }, "invalid viewer preference"},
  };
  for (const Case& c : cases) {
    Viewer before = ws_->Snapshot(), after = before;
    after.Statistics = !before.Statistics;  // must not be applied either
    c.Change(after);
    EXPECT_EQ(testkit::ErrorOrEmpty(ws_->Update(before, after)), c.Want);
    EXPECT_EQ(ws_->Snapshot(), before);
    EXPECT_EQ(texts("viewer").at("controller_name"), "Ann");
    EXPECT_EQ(ws_->Database()->Settings("viewer").value().at("statistics"), 0);
  }

  Viewer before = ws_->Snapshot(), after = before;
  after.ComputersFilter = std::string(600, 'f');
  ASSERT_TRUE(ws_->Update(before, after));
  EXPECT_EQ(ws_->Snapshot().ComputersFilter, "");
  EXPECT_EQ(texts("viewer").at("computers_filter"), "");
}

TEST_F(WindowStoreTest, UpdateWithoutChangesWritesTheCachedRecordAgain) {
  Viewer cached = ws_->Snapshot();
  cached.ControllerName = " Ann ";
  ASSERT_TRUE(ws_->Update(ws_->Snapshot(), cached));
  // Another writer changes the scope behind the cache's back.
  auto db = ws_->Database();
  ASSERT_TRUE(db->SetPreferences("viewer", {{"theme", 2}, {"statistics", 1}},
                                 {{"language", "fr"}, {"controller_name", "Bo"}}));
  auto result = ws_->Update(cached, cached);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, cached);
  EXPECT_EQ(ws_->Snapshot(), cached);
  EXPECT_EQ(db->Settings("viewer").value(), Values(cached));
  EXPECT_EQ(
      texts("viewer"),
      (computers::TextMap{{"computers_filter", ""}, {"controller_name", "Ann"}, {"language", ""}}));
}

TEST_F(WindowStoreTest, PerComputerChoices) {
  const std::string key = "key:" + std::string(64, 'e');
  EXPECT_EQ(ws_->Bitrate(key).value(), 1);
  auto db = ws_->Database();
  for (auto [stored, want] : {std::pair{7, 1}, {0, 0}, {2, 2}, {-1, 1}}) {
    ASSERT_TRUE(db->SetSettings("bitrate:" + key, {{"level", stored}}));
    EXPECT_EQ(ws_->Bitrate(key).value(), want) << stored;
  }
  EXPECT_FALSE(ws_->HQ(key).value());
  ASSERT_TRUE(ws_->SaveHQ(key, true));
  EXPECT_TRUE(ws_->HQ(key).value());
  EXPECT_EQ(ws_->LockOnEnd(key).value(), std::nullopt);
  ASSERT_TRUE(ws_->SaveLockOnEnd(key, false));
  EXPECT_EQ(ws_->LockOnEnd(key).value(), std::optional<bool>(false));

  const windowstate::Placement p{.X = -10,
                                 .Y = 20,
                                 .Width = 800,
                                 .Height = 600,
                                 .DPI = 144,
                                 .WorkX = -1920,
                                 .WorkY = 0,
                                 .Maximized = true};
  EXPECT_EQ(ws_->Placement("computers").value(), std::nullopt);
  ASSERT_TRUE(ws_->SavePlacement("computers", p));
  EXPECT_EQ(ws_->Placement("computers").value(), p);
  ASSERT_TRUE(db->SetSettings("window:computers", {{"height", 0}}));
  EXPECT_EQ(ws_->Placement("computers").value(), std::nullopt);

  ASSERT_TRUE(ws_->Close());
  EXPECT_EQ(testkit::ErrorOrEmpty(ws_->Bitrate(key)), "computer database is closed");
}

TEST_F(WindowStoreTest, PlayerSettings) {
  std::vector<std::string> songs = {"", std::string(5000, 's')};
  for (int i = 0; i < 1200; ++i) songs.push_back(fmt::format("/music/{}.mp3", i));
  ASSERT_TRUE(ws_->SavePlayer(songs, true, false, 4, true));
  auto [player, err] = ws_->Player();
  ASSERT_TRUE(err) << err.error().Message();
  ASSERT_EQ(player.Songs.size(), 1000u);
  EXPECT_EQ(player.Songs.front(), "/music/0.mp3");
  EXPECT_EQ(player.Songs.back(), "/music/999.mp3");
  EXPECT_TRUE(player.MusicLoop && player.Fade && !player.SlideshowLoop);
  EXPECT_EQ(player.Interval, 0);  // 4 is stored as given but reads as 0

  ASSERT_TRUE(ws_->SavePlayer({}, false, true, 30, false));
  EXPECT_EQ(texts("viewer:player").at("playlist"), "[]");
  EXPECT_EQ(ws_->Player().first,
            (Player{.Songs = {}, .MusicLoop = false, .SlideshowLoop = true, .Interval = 30}));

  ASSERT_TRUE(ws_->Database()->SetPreferences("viewer:player", {}, {{"playlist", "not json"}}));
  auto [broken, brokenErr] = ws_->Player();
  EXPECT_EQ(testkit::ErrorOrEmpty(brokenErr), "invalid saved playlist");
  EXPECT_TRUE(WindowStore::DamagedPlayer(brokenErr.error()));
  EXPECT_TRUE(broken.SlideshowLoop);
  EXPECT_TRUE(broken.Songs.empty());

  // Only the playlist has the wider read bound.
  ASSERT_TRUE(
      ws_->Database()->SetPreferences(kPlayerScope, {}, {{"other", std::string(65537, 'x')}}));
  auto [wide, wideErr] = ws_->Player();
  EXPECT_EQ(testkit::ErrorOrEmpty(wideErr), "stored text exceeds bounds");
  EXPECT_TRUE(WindowStore::DamagedPlayer(wideErr.error()));

  // A store that cannot be read just then says nothing of what it holds.
  ASSERT_TRUE(ws_->Database()->Close());
  auto [closed, closedErr] = ws_->Player();
  ASSERT_FALSE(closedErr);
  EXPECT_FALSE(WindowStore::DamagedPlayer(closedErr.error()));
}

TEST_F(WindowStoreTest, LongestPlaylistReadsBack) {
  // 1000 paths of 4096 bytes, each byte escaped to six in JSON: the largest
  // playlist SavePlayer can write, which the usual 64 KiB bound would refuse.
  const std::vector<std::string> songs(kMaxSongs, std::string(kMaxSongBytes, '<'));
  ASSERT_TRUE(ws_->SavePlayer(songs, false, false, 10, false));
  auto [player, err] = ws_->Player();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_EQ(player.Songs, songs);
  EXPECT_EQ(player.Interval, 10);
  // Every other value keeps the usual bound.
  ASSERT_TRUE(
      ws_->Database()->SetPreferences(kPlayerScope, {}, {{"other", std::string(65537, 'x')}}));
  EXPECT_EQ(testkit::ErrorOrEmpty(ws_->Player().second), "stored text exceeds bounds");
}

TEST_F(WindowStoreTest, RecentAddresses) {
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(ws_->Connected(fmt::format("pc{}", i)));
  EXPECT_EQ(
      texts("viewer:addresses"),
      (computers::TextMap{{"0", "pc6"}, {"1", "pc5"}, {"2", "pc4"}, {"3", "pc3"}, {"4", "pc2"}}));
  ASSERT_TRUE(ws_->Connected("PC4:4771"));
  ASSERT_TRUE(ws_->Connected(" pc4 "));
  EXPECT_EQ(
      texts("viewer:addresses"),
      (computers::TextMap{{"0", "pc4"}, {"1", "pc6"}, {"2", "pc5"}, {"3", "pc3"}, {"4", "pc2"}}));
}

TEST_F(WindowStoreTest, RecentComputers) {
  ASSERT_TRUE(ws_->ConnectedComputer("Host:4771", "Host", false, false, "10.0.0.1", ""));
  ASSERT_TRUE(ws_->ConnectedComputer("other", "Other", false, false, "", ""));
  ASSERT_TRUE(ws_->ConnectedComputer("host", "Host", false, false, "10.0.0.2", ""));
  auto recent = ws_->RecentComputers().value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Address, "host");
  EXPECT_EQ(recent[0].IP, "10.0.0.2");
  EXPECT_EQ(recent[1].Address, "other");
  EXPECT_EQ(texts("viewer:recent-computers").at("0"),
            R"({"address":"host","name":"Host","ip":"10.0.0.2"})");

  const computers::TextMap addresses = texts("viewer:addresses");
  const computers::TextMap details = texts("viewer:recent-computers");
  ASSERT_TRUE(ws_->ConnectedComputer("x", "", false, false, "", ""));  // no name: nothing
  ASSERT_TRUE(ws_->ConnectedComputer("", "X", false, false, "", ""));  // no address: nothing
  EXPECT_EQ(texts("viewer:addresses"), addresses);
  EXPECT_EQ(texts("viewer:recent-computers"), details);
  ASSERT_TRUE(ws_->Connected("new"));
  recent = ws_->RecentComputers().value();  // read again: "new" has no details
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Address, "host");

  // A detail that does not decode leaves its address without a name; the next
  // recording drops it from both lists.
  ASSERT_TRUE(ws_->Database()->SetPreferences("viewer:recent-computers", {}, {{"1", "{broken"}}));
  ASSERT_TRUE(ws_->Connected("host"));
  EXPECT_EQ(ws_->RecentComputers().value().size(), 1u);
  ASSERT_TRUE(ws_->ConnectedComputer("third", "Third", false, false, "", ""));
  EXPECT_EQ(texts("viewer:addresses"),
            (computers::TextMap{{"0", "third"}, {"1", "host"}, {"2", ""}, {"3", ""}, {"4", ""}}));

  // An agent's host name too long to read back is not stored: the list goes
  // on working, without that computer.
  for (const std::string& name : {std::string(70000, 'n'), std::string(11000, '<')}) {
    const std::size_t before = ws_->RecentComputers().value().size();
    ASSERT_TRUE(ws_->ConnectedComputer("huge", name, false, false, "", ""));
    EXPECT_EQ(ws_->RecentComputers().value().size(), before);
    ASSERT_TRUE(ws_->ConnectedComputer("fourth", "Fourth", false, false, "", ""));
    recent = ws_->RecentComputers().value();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].Address, "fourth");
  }

  // Such details stored before are read as none, and the next recording
  // writes the list anew.
  ASSERT_TRUE(ws_->Database()->SetPreferences("viewer:recent-computers", {},
                                              {{"1", std::string(70000, 'x')}}));
  ASSERT_TRUE(ws_->Connected("host"));
  EXPECT_TRUE(ws_->RecentComputers().value().empty());
  ASSERT_TRUE(ws_->ConnectedComputer("fifth", "Fifth", false, false, "", ""));
  recent = ws_->RecentComputers().value();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Name, "Fifth");
}

TEST_F(WindowStoreTest, RecentIPOfRelayedComputers) {
  const std::string key = std::string(64, 'a');
  ASSERT_TRUE(ws_->ConnectedComputer("direct", "D", false, false, "10.0.0.9", key));
  ASSERT_TRUE(ws_->ConnectedComputer("aaa-aaa", "R1", true, true, "10.0.0.1", key));
  ASSERT_TRUE(ws_->ConnectedComputer("relay:x", "R2", true, false, "", key));
  ASSERT_TRUE(ws_->RecentIP("key:" + key, "192.0.2.7"));
  auto recent = ws_->RecentComputers().value();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].IP, "192.0.2.7");
  EXPECT_EQ(recent[1].IP, "192.0.2.7");
  EXPECT_EQ(recent[2].IP, "10.0.0.9");  // not relayed: unchanged

  // Nothing changes: nothing is written. A rewrite would drop the padding
  // that this detail text carries and that decoding ignores.
  const std::string padded = " " + texts("viewer:recent-computers").at("0");
  ASSERT_TRUE(ws_->Database()->SetPreferences("viewer:recent-computers", {}, {{"0", padded}}));
  ASSERT_TRUE(ws_->RecentIP("key:" + key, "192.0.2.7"));  // the same IP
  ASSERT_TRUE(ws_->RecentIP("key:", "192.0.2.8"));
  ASSERT_TRUE(ws_->RecentIP("key:" + std::string(64, 'b'), "192.0.2.8"));  // no such key
  EXPECT_EQ(texts("viewer:recent-computers").at("0"), padded);
  EXPECT_EQ(ws_->RecentComputers().value()[0].IP, "192.0.2.7");

  EXPECT_EQ(recent[1].QuarnID(), "aaa-aaa");
  EXPECT_EQ(RecentComputer{.Key = "abcde"}.QuarnID(), "");
  EXPECT_EQ(RecentComputer{.Key = "abcdef12"}.QuarnID(), "abc-def");
}

}  // namespace
}  // namespace quarn::preferences
