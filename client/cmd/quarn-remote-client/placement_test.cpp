/*
 * Checks the placement tracker against a real window store in an in-memory directory, with a fake
 * clock for the write delay. The window is replaced by two callbacks that note what a restore
 * asked for. Tests feed configurations and frames the way a window loop would, then compare the
 * stored record, the tracker's own value and the noted requests.
 */
#include "client/cmd/quarn-remote-client/placement.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <vector>

#include "internal/base/log.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

using namespace std::chrono_literals;
using toolkit::WindowMode;
using windowstate::Placement;

// What restoring asked of the window.
struct Applied {
  // Stays empty unless Resize was called, which tells a refused size from an applied one.
  std::optional<std::pair<int, int>> Size;
  bool Maximized = false;
};

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = preferences::NewWindowStore(dir_ / "computers.sqlite3");
    ASSERT_TRUE(ws) << ws.error().Message();
    store_ = std::move(*ws);
  }

  // The callbacks write into the fixture's applied_, so requests from an earlier Restore remain
  // until a test clears it.
  PlacementWindow window() {
    return {.Resize =
                [this](int w, int h) {
                  applied_.Size = std::pair{w, h};
                },
            .Maximize = [this] { applied_.Maximized = true; }};
  }
  std::optional<Placement> stored(std::string_view scope) {
    return store_->Placement(scope).value();
  }
  // A resize as the toolkit reports it, followed by its frame.
  void resize(LinuxPlacement& p, WindowMode mode, int w, int h, float scale = 2) {
    // The configuration comes first because OnFrame takes the density only when the restore mode
    // is windowed, and OnConfigure sets that mode. The default scale of 2 gives 192 DPI.
    p.OnConfigure(mode, w, h, clock_.Now());
    p.OnFrame(scale, mode == WindowMode::kFullscreen, clock_.Now());
  }

  testkit::TempDir dir_ = testkit::TempDir::InMemory();
  std::shared_ptr<preferences::WindowStore> store_;
  base::FakeClock clock_;
  Applied applied_;
};

TEST_F(PlacementTest, Scopes) {
  EXPECT_EQ(PlacementScope(true, "key:ab", "host:1"), "computers");
  EXPECT_EQ(PlacementScope(false, "key:ab", "host:1"), "key:ab");
  EXPECT_EQ(PlacementScope(false, "debug-address:10.0.0.1:4771", "x"),
            "debug-address:10.0.0.1:4771");
  EXPECT_EQ(PlacementScope(false, "", "host:4771"), "target:host:4771");
}

TEST_F(PlacementTest, RestoreAppliesOnlySizesWithinTheLimits) {
  struct Case {
    const char* Name;
    Placement Stored;
    std::optional<std::pair<int, int>> Size;
  };
  // Sizes are scaled by 96 / DPI in whole numbers before the limits apply. At 144 DPI, 1141 × 781
  // gives 760 × 520, just the minimum, while at 192 DPI a width of 32770 gives 16385, one above
  // the maximum. INT_MAX at 97 DPI stays far too large after scaling, and its product with 96 does
  // not fit in 32 bits.
  const Case cases[] = {
      {"192 DPI halves", {.Width = 2400, .Height = 1600, .DPI = 192}, std::pair{1200, 800}},
      {"72 DPI counts as 96", {.Width = 2400, .Height = 1600, .DPI = 72}, std::pair{2400, 1600}},
      {"no DPI", {.Width = 1000, .Height = 700}, std::pair{1000, 700}},
      {"144 DPI rounds down", {.Width = 1141, .Height = 781, .DPI = 144}, std::pair{760, 520}},
      {"the minimum", {.Width = 760, .Height = 520, .DPI = 96}, std::pair{760, 520}},
      {"the maximum", {.Width = 16384, .Height = 16384, .DPI = 96}, std::pair{16384, 16384}},
      {"too narrow", {.Width = 700, .Height = 800, .DPI = 96}, std::nullopt},
      {"too low", {.Width = 1000, .Height = 519, .DPI = 96}, std::nullopt},
      {"too wide", {.Width = 16385, .Height = 800, .DPI = 96}, std::nullopt},
      {"too wide after scaling", {.Width = 32770, .Height = 1600, .DPI = 192}, std::nullopt},
      {"would overflow ×96", {.Width = INT_MAX, .Height = INT_MAX, .DPI = 97}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(store_->SavePlacement("computers", c.Stored));
    // Cleared for each case, or a refused size would still show the one applied before it.
    applied_ = {};
    LinuxPlacement p(store_, clock_);
    p.Restore("computers", window());
    EXPECT_EQ(p.Scope(), "computers");
    EXPECT_EQ(applied_.Size, c.Size);
    EXPECT_FALSE(applied_.Maximized);
    // A refused record is not taken: the window's own size is saved later.
    EXPECT_EQ(p.Value(), c.Size ? c.Stored : Placement{});
  }
}

TEST_F(PlacementTest, MaximizedFlagAppliesEvenWhenTheSizeIsRefused) {
  // The width of 700 is below the minimum of 760, so only the flag can take effect.
  ASSERT_TRUE(store_->SavePlacement("target:pc:4771",
                                    {.Width = 700, .Height = 800, .DPI = 96, .Maximized = true}));
  LinuxPlacement p(store_, clock_);
  p.Restore("target:pc:4771", window());
  EXPECT_EQ(applied_.Size, std::nullopt);
  EXPECT_TRUE(applied_.Maximized);
  EXPECT_EQ(p.RestoreMode(), WindowMode::kMaximized);
  // Maximized with no windowed size ever seen: nothing to write, nothing
  // to wake for.
  resize(p, WindowMode::kMaximized, 3000, 2000);
  EXPECT_EQ(p.Due(), std::nullopt);
  clock_.Advance(1s);
  // Even a forced save writes nothing here: the refused record was not taken and a maximized
  // configuration stores no size, so the tracked width is still 0.
  p.Save(true);
  EXPECT_EQ(stored("target:pc:4771")->Width, 700);
}

TEST_F(PlacementTest, NothingStoredLeavesTheWindowAlone) {
  LinuxPlacement p(store_, clock_);
  p.Restore("computers", window());
  EXPECT_EQ(applied_.Size, std::nullopt);
  EXPECT_FALSE(applied_.Maximized);
  EXPECT_EQ(p.RestoreMode(), WindowMode::kWindowed);
}

TEST_F(PlacementTest, ABurstOfResizesIsWrittenOnce300msAfterItsLastStep) {
  LinuxPlacement p(store_, clock_);
  p.Restore("computers", window());
  for (int i = 0; i < 5; ++i) {
    // Each step restarts the delay, so the due time moves along by 100 ms. The last step, 2040
    // wide, comes at 400 ms and the loop leaves the clock at 500 ms.
    resize(p, WindowMode::kWindowed, 2000 + 10 * i, 1400);
    EXPECT_EQ(p.Due(), clock_.Now() + 300ms);
    clock_.Advance(100ms);
    p.OnFrame(2, false, clock_.Now());
    EXPECT_EQ(stored("computers"), std::nullopt) << i;
  }
  clock_.Advance(199ms);  // 299 ms after the last step
  p.OnFrame(2, false, clock_.Now());
  EXPECT_EQ(stored("computers"), std::nullopt);
  // Exactly 300 ms after the last step the write happens, since Save holds back only while less
  // than the delay has passed.
  clock_.Advance(1ms);
  p.OnFrame(2, false, clock_.Now());
  EXPECT_EQ(stored("computers"), (Placement{.Width = 2040, .Height = 1400, .DPI = 192}));
  EXPECT_FALSE(p.Dirty());
  EXPECT_EQ(p.Due(), std::nullopt);

  // Written once: a record changed behind the tracker's back stays.
  ASSERT_TRUE(store_->SavePlacement("computers", {.Width = 1, .Height = 1}));
  clock_.Advance(1s);
  p.OnFrame(2, false, clock_.Now());
  // Forcing skips the delay but not the check for a change, so the record written above survives.
  p.Save(true);
  EXPECT_EQ(stored("computers")->Width, 1);
}

TEST_F(PlacementTest, ClosingWithin300msWritesAtOnce) {
  LinuxPlacement p(store_, clock_);
  p.Restore("computers", window());
  // A scale of 1.5 gives 1.5 × 96 = 144 DPI.
  resize(p, WindowMode::kWindowed, 1600, 1000, 1.5f);
  clock_.Advance(10ms);
  p.Save(false);
  EXPECT_EQ(stored("computers"), std::nullopt);
  p.Save(true);
  EXPECT_EQ(stored("computers"), (Placement{.Width = 1600, .Height = 1000, .DPI = 144}));
}

TEST_F(PlacementTest, FullScreenAndMinimizedKeepTheStoredSize) {
  LinuxPlacement p(store_, clock_);
  p.Restore("computers", window());
  resize(p, WindowMode::kWindowed, 1600, 1000, 1);
  p.Save(true);
  resize(p, WindowMode::kFullscreen, 3840, 2160, 2);
  resize(p, WindowMode::kMinimized, 0, 0, 3);
  EXPECT_FALSE(p.Dirty());
  EXPECT_EQ(p.RestoreMode(), WindowMode::kWindowed);
  // Frames go on noting the density while minimized, here 3 × 96 = 288, without marking the record
  // as changed. This windowed step sets it back to 96 before the save.
  resize(p, WindowMode::kWindowed, 1600, 1000, 1);
  clock_.Advance(300ms);
  p.OnFrame(1, false, clock_.Now());
  EXPECT_EQ(stored("computers"), (Placement{.Width = 1600, .Height = 1000, .DPI = 96}));
}

TEST_F(PlacementTest, AMaximizedWindowKeepsItsWindowedSize) {
  LinuxPlacement p(store_, clock_);
  p.Restore("computers", window());
  resize(p, WindowMode::kWindowed, 1600, 1000, 1);
  resize(p, WindowMode::kMaximized, 2560, 1440, 2);  // density not taken while maximized
  EXPECT_EQ(p.RestoreMode(), WindowMode::kMaximized);
  // Saves the two steps merged: size and density from the windowed one, the flag from the
  // maximized one.
  p.Save(true);
  EXPECT_EQ(stored("computers"),
            (Placement{.Width = 1600, .Height = 1000, .DPI = 96, .Maximized = true}));

  // Restored: maximized, and the windowed size for when it is unmaximized.
  LinuxPlacement again(store_, clock_);
  again.Restore("computers", window());
  EXPECT_EQ(applied_.Size, std::pair(1600, 1000));
  EXPECT_TRUE(applied_.Maximized);
}

TEST_F(PlacementTest, ANewIdentitySavesUnderTheOldScopeAndRestoresUnderTheNew) {
  const std::string key = "key:" + std::string(64, 'a');
  // Stored beforehand under the new identity, so that the change of scope has something to
  // restore.
  ASSERT_TRUE(store_->SavePlacement(key, {.Width = 2000, .Height = 1200, .DPI = 96}));
  LinuxPlacement p(store_, clock_);
  // With no identity known yet the scope falls back to the address, "target:pc:4771".
  p.Restore(PlacementScope(false, "", "pc:4771"), window());
  resize(p, WindowMode::kWindowed, 900, 600, 1);
  // No time has passed since the resize, so the old record is only written because SetScope forces
  // the save.
  p.SetScope(PlacementScope(false, key, "pc:4771"), window());
  EXPECT_EQ(p.Scope(), key);
  EXPECT_EQ(stored("target:pc:4771"), (Placement{.Width = 900, .Height = 600, .DPI = 96}));
  EXPECT_EQ(applied_.Size, std::pair(2000, 1200));
  EXPECT_EQ(p.Value().Width, 2000);
  // The same scope again changes nothing.
  applied_ = {};
  p.SetScope(key, window());
  EXPECT_EQ(applied_.Size, std::nullopt);
}

TEST_F(PlacementTest, StoreErrorsAreLoggedAndIgnored) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink refers to locals of this test, so it is taken out again before they go away.
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  LinuxPlacement p(store_, clock_);
  p.Restore("computers", window());
  resize(p, WindowMode::kWindowed, 1600, 1000, 1);
  // Closing makes later store calls fail while the tracker still holds a valid pointer to the
  // store.
  ASSERT_TRUE(store_->Close());
  p.Save(true);
  EXPECT_FALSE(p.Dirty());  // not retried on every frame
  p.Restore("computers", window());
  base::SetLogSink(nullptr);
  // One line for the failed save and one for the failed load; the first Restore found no record,
  // which is not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WINDOW] placement save: computer database is closed\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[WINDOW] placement load: computer database is closed\n"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(applied_.Size, std::nullopt);
}

}  // namespace
}  // namespace quarn::remote_client
