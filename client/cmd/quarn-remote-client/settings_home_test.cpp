#include "client/cmd/quarn-remote-client/settings_home.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Waits up to 10 s for a change the kernel reports to the watch.
bool homeEventually(const std::function<bool()>& pred) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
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
    services.LoadHome = [this, dir = dir_.Path(), id = *services.Certificate] {
      loads_.fetch_add(1);
      if (block_.load()) gate_.get_future().wait();
      ViewerHome home;
      auto loaded = homegroup::Load(dir, homegroup::kHomeFile, homegroup::Purpose::kClientAuth,
                                    std::chrono::system_clock::now(), id);
      if (loaded) {
        home.Identity = *loaded;
      } else {
        home.Error = loaded.error();
      }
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

}  // namespace
}  // namespace quarn::remote_client
