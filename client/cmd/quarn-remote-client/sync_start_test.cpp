// Folder sync's start: the Sync folder in the home directory, the problem
// text when it cannot be prepared, and the stored priority.
#include "client/cmd/quarn-remote-client/sync_start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "internal/base/log.h"
#include "internal/quarnsync/viewer.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Returns the permission bits without the file type, or -1 when nothing is there, which no
// expected mode can equal. lstat looks at the entry itself, so a link in place of a folder would
// not pass with its target's mode.
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(LinuxSyncBaseTest, RefusesAHomeThatIsNotAnAbsolutePathOrIsMissing) {
  const testkit::TempDir dir = testkit::TempDir::InMemory();
  for (const std::string home : {"", "home/user", "./user"}) {
    SCOPED_TRACE(home);
    auto base = LinuxSyncBase(home);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().Message(), "home directory is unavailable");
  }
  // An absolute path gets past the first check and fails in realpath instead, so the error must
  // still be recognisable as "not exist" after it was wrapped.
  auto missing = LinuxSyncBase((dir.Path() / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();
}

TEST(LinuxSyncBaseTest, AHomeThatIsALinkIsResolvedAndTheFoldersAreMadeInItsTarget) {
  const testkit::TempDir dir = testkit::TempDir::InMemory();
  // The temporary directory's own path may contain links, so it is made canonical before being
  // compared with what realpath returns.
  const fs::path target = fs::canonical(dir.Path()) / "real-home";
  fs::create_directory(target);
  fs::create_directory_symlink(target, dir.Path() / "home");
  auto base = LinuxSyncBase((dir.Path() / "home").string());
  ASSERT_TRUE(base) << base.error().Message();
  EXPECT_EQ(*base, target.string());
  EXPECT_EQ(modeOf(target / "Quarn Sync"), 0700);
  EXPECT_EQ(modeOf(target / "Quarn Sync" / "inbound"), 0700);
}

TEST(LinuxSyncBaseTest, ASyncFolderThatIsALinkIsRefusedAndNotFollowed) {
  const testkit::TempDir dir = testkit::TempDir::InMemory();
  const fs::path elsewhere = dir.Path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory(dir.Path() / "home");
  fs::create_directory_symlink(elsewhere, dir.Path() / "home" / "Quarn Sync");
  EXPECT_FALSE(LinuxSyncBase((dir.Path() / "home").string()));
  // A refusal alone would not show that nothing was made through the link, so its target is
  // checked too.
  EXPECT_FALSE(fs::exists(elsewhere / "inbound")) << "the link was followed";
}

TEST(UserHomeTest, UnsetOrEmptyIsNotDefined) {
  const char* saved = std::getenv("HOME");
  // Copied because changing the environment may invalidate the pointer from getenv; afterwards
  // saved is only compared with null.
  const std::string before = saved != nullptr ? saved : "";
  ::unsetenv("HOME");
  auto unset = UserHome();
  ::setenv("HOME", "", 1);
  auto empty = UserHome();
  // HOME is restored before the assertions, since a failing ASSERT leaves the test at once and
  // later tests would see the changed value.
  if (saved != nullptr) {
    ::setenv("HOME", before.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().Message(), "$HOME is not defined");
  ASSERT_FALSE(empty);
}

class SyncStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines may come from other threads, hence the lock. They arrive with their line ends, so
    // they are appended without a separator.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The event task calls into the application, so it is stopped before the application goes. The
    // sink is removed last because it uses this fixture, and lines may still be written during
    // shutdown.
    if (service_) service_->Stop();
    app_.reset();
    base::SetLogSink(nullptr);
  }

  // The application with the service started on `home`.
  quarnsync::Viewer& start(std::string home) {
    app_ = std::make_unique<ViewerApplication>(fx_.Services(), fx_.Runner);
    SyncStartOptions o;
    // Stands in for UserHome, so the tests neither read nor change $HOME.
    o.Home = [home]() -> base::Result<std::string> { return home; };
    service_ = SyncStart(std::move(o))(*app_);
    // The service is there even when the folder failed, because SyncStart sets it in both cases.
    return *app_->Services().SyncService;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(SyncStartTest, AFolderThatCannotBePreparedIsTheServicesProblem) {
  // The Home function succeeds here; it is LinuxSyncBase that refuses the relative path, and its
  // message appears in both the problem text and the log.
  quarnsync::Viewer& sync = start("relative/home");
  EXPECT_TRUE(app_->Services().Sync) << "sessions are dialled with sync channels";
  EXPECT_EQ(sync.Snapshot().Problem,
            "The Quarn Sync folder could not be prepared: home directory is unavailable");
  EXPECT_THAT(log(),
              HasSubstr("[SYNC] the folder could not be prepared: home directory is unavailable"));
  // With no base directory set, the snapshot gives just the folder's name instead of a full path.
  EXPECT_EQ(sync.Snapshot().Folder, "Quarn Sync");
}

TEST_F(SyncStartTest, TheFolderIsInTheResolvedHomeAndTheStoredPriorityApplies) {
  preferences::Viewer before = fx_.Store->Snapshot();
  preferences::Viewer after = before;
  after.SyncHigh = true;
  // Stored before the start, because SyncStart reads the priority once, when it makes the service.
  ASSERT_TRUE(fx_.Store->Update(before, after));
  const fs::path target = fs::canonical(fx_.Dir.Path());
  // The home is a link to the very directory that holds it, so the snapshot and the log must name
  // the target and not "home-link".
  fs::create_directory_symlink(target, fx_.Dir.Path() / "home-link");

  quarnsync::Viewer& sync = start((fx_.Dir.Path() / "home-link").string());
  const quarnsync::SyncSnapshot s = sync.Snapshot();
  EXPECT_EQ(s.Problem, "");
  EXPECT_EQ(s.Folder, (target / "Quarn Sync").string());
  EXPECT_TRUE(s.High);
  EXPECT_THAT(log(), HasSubstr("[SYNC] folder: " + (target / "Quarn Sync").string() + "\n"));
  // Stopping ends the event task at once.
  service_->Stop();
  // A repeated stop must be harmless: the subscription is already given up and the task joined.
  // TearDown stops the service once more.
  service_->Stop();
}

}  // namespace
}  // namespace quarn::remote_client
