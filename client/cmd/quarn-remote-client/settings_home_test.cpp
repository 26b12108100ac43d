#include "client/cmd/quarn-remote-client/settings_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "internal/homegroup/group.h"
#include "internal/homegroup/homegroup_test_util.h"
#include "internal/homegroup/membership.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeHomeTestFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Waits up to a minute for a change the kernel reports to the watch.
bool homeEventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An application over a temporary state directory whose membership loads
// are counted, with a viewer identity and a group file beside it.
class HomeSectionTest : public ::testing::Test {
 protected:
  HomeSectionTest()
      : root_(testkit::MakeCert(homegroup::testing::RootSpec())),
        viewer_(homegroup::testing::LocalIdentity()) {
    ViewerServices services;
    services.Directory = dir_.Path();
    services.Certificate = homegroup::testing::KeyPairOf(viewer_);
    // A blocked load has read the file before it waits.
    services.LoadHome = [this, dir = dir_.Path(), id = *services.Certificate] {
      loads_.fetch_add(1);
      ViewerHome home;
      auto loaded = homegroup::Load(dir, homegroup::kHomeFile, homegroup::Purpose::kClientAuth,
                                    std::chrono::system_clock::now(), id);
      if (loaded) {
        home.Identity = *loaded;
      } else {
        home.Error = loaded.error();
      }
      if (block_.exchange(false)) gate_.get_future().wait();
      return home;
    };
    app_ = std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
    group_file_ = dir_.Path() / "in" / "quarn-remote-home.cfg";
    fs::create_directories(group_file_.parent_path());
    writeHomeTestFile(group_file_, homegroup::testing::GroupFile(root_));
    home_.Application = app_.get();
  }

  // The group ID's first 12 digits, as the state line shows them.
  std::string shortID() const { return homegroup::Membership{root_.DER, {}}.ID().substr(0, 12); }
  fs::path homeFile() const { return dir_.Path() / homegroup::kHomeFile; }
  std::string state() const { return HomeStateText(app_->HomeRecord().get()); }

  testkit::TempDir dir_;
  testkit::Cert root_;
  testkit::Cert viewer_;
  fs::path group_file_;
  std::atomic<int> loads_{0};
  std::atomic<bool> block_{false};
  std::promise<void> gate_;
  std::unique_ptr<ViewerApplication> app_;
  HomeSettings home_;
};

TEST(HomeFilePathTest, OuterSpacesThenOuterQuotesGo) {
  const struct {
    std::string_view Typed;
    std::string_view Path;
  } cases[] = {
      {R"(  "/tmp/quarn-remote-home.cfg"  )", "/tmp/quarn-remote-home.cfg"},
      {R"("/tmp/my "home" group.cfg")", R"(/tmp/my "home" group.cfg)"},
      {"\t/tmp/a b.cfg \n", "/tmp/a b.cfg"},
      // Quotes first, then spaces inside them stay.
      {R"(" /tmp/x.cfg ")", " /tmp/x.cfg "},
      {"   ", ""},
      {R"("")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HomeFilePath(c.Typed), c.Path) << c.Typed;
}

// "Load home group file" takes clicks only for a path that is not blank;
// "Leave" is offered for a membership and for one needing repair.
TEST(HomeButtonsTest, LoadNeedsAPathAndLeaveAMembership) {
  for (std::string_view typed : {"", "   ", "\t\n"}) EXPECT_FALSE(HomeLoadEnabled(typed)) << typed;
  EXPECT_TRUE(HomeLoadEnabled(" /tmp/quarn-remote-home.cfg "));
  EXPECT_FALSE(HomeLeaveShown(nullptr));
  EXPECT_FALSE(HomeLeaveShown(std::make_shared<ViewerHome>().get()));
  ViewerHome broken;
  broken.Error = base::Error("damaged");
  EXPECT_TRUE(HomeLeaveShown(&broken));
  ViewerHome joined;
  joined.Identity = std::make_shared<homegroup::Identity>();
  EXPECT_TRUE(HomeLeaveShown(&joined));
}

TEST_F(HomeSectionTest, JoiningAndLeavingShowTheirResults) {
  app_->ReloadHome();
  EXPECT_EQ(state(), "No home group");

  home_.Path.Set("  \"" + group_file_.string() + "\"  ");
  home_.Load.Click();
  UpdateHome(home_);
  EXPECT_EQ(home_.Message, "Home group file loaded.");
  EXPECT_EQ(home_.Path.Text, "");
  EXPECT_TRUE(home_.Path.Reload);
  EXPECT_TRUE(fs::exists(homeFile()));
  EXPECT_EQ(state(), "Joined home group " + shortID());
  ASSERT_TRUE(app_->Home().Identity);
  EXPECT_EQ(app_->Home().Identity->ID.substr(0, 12), shortID());

  // Removed by hand, then left: no error.
  fs::remove(homeFile());
  home_.Leave.Click();
  UpdateHome(home_);
  EXPECT_EQ(home_.Message, "Left the home group on this viewer.");
  EXPECT_EQ(state(), "No home group");
}

TEST_F(HomeSectionTest, AFailedJoinKeepsThePathAndTheMembership) {
  home_.Path.Set(group_file_.string());
  home_.Load.Click();
  UpdateHome(home_);
  const auto joined = app_->HomeRecord();
  ASSERT_TRUE(joined && joined->Identity);
  const std::string saved = [&] {
    std::ifstream in(homeFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  const testkit::Cert expired =
      testkit::MakeCert(homegroup::testing::RootSpec(std::chrono::minutes(-30)));
  const fs::path expired_file = dir_.Path() / "in" / "expired.cfg";
  writeHomeTestFile(expired_file, homegroup::testing::GroupFile(expired));
  const struct {
    fs::path Path;
    std::string Message;
  } cases[] = {
      {expired_file,
       "Could not load the home group file. Invalid or expired Quarn Zirare home group file."},
      {dir_.Path() / "in", "Could not load the home group file. Choose a regular home group file."},
  };
  for (const auto& c : cases) {
    home_.Path.Set(c.Path.string());
    // A leave clicked in the same frame does not run after a failed join.
    home_.Load.Click();
    home_.Leave.Click();
    UpdateHome(home_);
    EXPECT_EQ(home_.Message, c.Message);
    EXPECT_EQ(home_.Path.Text, c.Path.string());
    EXPECT_EQ(app_->HomeRecord(), joined);
    std::ifstream in(homeFile());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved);
  }
}

TEST_F(HomeSectionTest, AMembershipForAnotherViewerNeedsRepair) {
  auto group = homegroup::Read(group_file_, std::chrono::system_clock::now());
  ASSERT_TRUE(group);
  const testkit::Cert other = homegroup::testing::LocalIdentity();
  auto issued = (*group)->Issue(homegroup::Purpose::kClientAuth, std::chrono::system_clock::now(),
                                homegroup::testing::KeyPairOf(other));
  ASSERT_TRUE(issued);
  ASSERT_TRUE(
      homegroup::Save(dir_.Path(), homegroup::kHomeFile, issued->RootDER, issued->MemberDER));
  app_->ReloadHome();
  EXPECT_EQ(state(), "Saved home group needs repair. Load its file again or leave the group.");
  EXPECT_FALSE(app_->Home().Identity);
  EXPECT_TRUE(app_->Home().Error);
}

TEST_F(HomeSectionTest, TheWatchFollowsTheFileInAnyLetterCase) {
  auto stop = WatchHome(*app_, dir_.Path());
  EXPECT_GE(loads_.load(), 1);
  EXPECT_EQ(state(), "No home group");

  // Another viewer process joins, then leaves.
  ASSERT_TRUE(app_->JoinHome(group_file_));
  ASSERT_TRUE(homeEventually([&] { return state() != "No home group"; }));
  fs::remove(homeFile());
  ASSERT_TRUE(homeEventually([&] { return state() == "No home group"; }));

  // A file of the same name in capitals reloads too; the reload still
  // reads "home-viewer.json".
  const int before = loads_.load();
  writeHomeTestFile(dir_.Path() / "HOME-VIEWER.JSON", "{}");
  ASSERT_TRUE(homeEventually([&] { return loads_.load() > before; }));
  EXPECT_EQ(state(), "No home group");

  stop();
  stop();  // a second stop does nothing
}

TEST_F(HomeSectionTest, AWatchThatCannotStartStillLoadsOnce) {
  auto stop = WatchHome(*app_, dir_.Path() / "missing");
  EXPECT_EQ(loads_.load(), 1);
  ASSERT_TRUE(app_->HomeRecord());
  stop();
  EXPECT_EQ(loads_.load(), 1);
}

TEST_F(HomeSectionTest, ReadingTheMembershipNeverWaitsForALoad) {
  ASSERT_TRUE(app_->JoinHome(group_file_));
  const auto joined = app_->HomeRecord();
  block_ = true;
  std::thread reload([&] { app_->ReloadHome(); });
  ASSERT_TRUE(homeEventually([&] { return loads_.load() == 2; }));
  // The load holds the home lock now; readers get the previous record.
  EXPECT_EQ(app_->HomeRecord(), joined);
  EXPECT_TRUE(app_->Home().Identity);
  gate_.set_value();
  reload.join();
  EXPECT_NE(app_->HomeRecord(), joined);
}

// The kernel drops events once the watcher's queue is full and says so with
// one overflow event: the membership file's own change may be among those
// lost, so the overflow reloads.
TEST_F(HomeSectionTest, AnOverflowingWatchQueueReloads) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > 100000) {
    GTEST_SKIP() << "inotify queue limit " << queue_limit;
  }
  ASSERT_TRUE(app_->JoinHome(group_file_));
  auto stop = WatchHome(*app_, dir_.Path());
  ASSERT_EQ(state(), "Joined home group " + shortID());

  // The watch stops in a reload that has read the joined file.
  const int before = loads_.load();
  block_ = true;
  writeHomeTestFile(dir_.Path() / "HOME-VIEWER.JSON", "{}");
  ASSERT_TRUE(homeEventually([&] { return loads_.load() > before; }));
  // Meanwhile the queue fills with other names, and the removal is lost.
  const fs::path a = dir_.Path() / "a";
  const fs::path b = dir_.Path() / "b";
  writeHomeTestFile(a, "x");
  for (int i = 0; i < queue_limit / 2 + 16; ++i) {
    fs::rename(a, b);
    fs::rename(b, a);
  }
  fs::remove(homeFile());
  gate_.set_value();
  EXPECT_TRUE(homeEventually([&] { return state() == "No home group"; })) << state();
  stop();
}

// A failed read of the watcher reloads once and the watch goes on.
TEST_F(HomeSectionTest, TheWatchGoesOnAfterAReadError) {
  std::atomic<int> reads{0};
  auto stop = WatchHome(*app_, dir_.Path(), [&reads](int fd, void* buf, std::size_t size) {
    if (reads.fetch_add(1) == 0) {
      errno = EIO;
      return ssize_t{-1};
    }
    return ::read(fd, buf, size);
  });
  const int before = loads_.load();
  writeHomeTestFile(dir_.Path() / "other", "x");
  ASSERT_TRUE(homeEventually([&] { return reads.load() >= 1 && loads_.load() > before; }));

  ASSERT_TRUE(app_->JoinHome(group_file_));
  fs::remove(homeFile());
  // Only the watch reloads after the removal.
  EXPECT_TRUE(homeEventually([&] { return state() == "No home group"; })) << state();
  EXPECT_GE(reads.load(), 2);
  stop();
}

// A membership file that cannot be written or removed (a directory of that
// name): the join and the leave say why and keep the membership.
TEST_F(HomeSectionTest, AFailedSaveOrLeaveSaysWhy) {
  fs::create_directories(homeFile() / "inside");
  app_->ReloadHome();
  const auto before = app_->HomeRecord();
  home_.Path.Set(group_file_.string());
  home_.Load.Click();
  UpdateHome(home_);
  EXPECT_TRUE(home_.Message.starts_with("Could not load the home group file. ")) << home_.Message;
  EXPECT_GT(home_.Message.size(), std::string("Could not load the home group file. ").size());
  EXPECT_EQ(home_.Path.Text, group_file_.string());
  EXPECT_EQ(app_->HomeRecord(), before);

  home_.Leave.Click();
  UpdateHome(home_);
  EXPECT_TRUE(home_.Message.starts_with("Could not leave the home group. ")) << home_.Message;
  EXPECT_NE(home_.Message.find(homegroup::kHomeFile), std::string::npos) << home_.Message;
  EXPECT_EQ(app_->HomeRecord(), before);
  EXPECT_TRUE(fs::is_directory(homeFile()));
}

}  // namespace
}  // namespace quarn::remote_client
