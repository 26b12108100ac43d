// One agent's requests and dials, driven through sessions made by hand:
// requests that cannot be sent, the question on the control channel alone,
// the dial's deadline and its cancellation; and the folders the service
// prepares and measures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "internal/quarnsync/folder.h"
#include "internal/quarnsync/viewer.h"
#include "internal/quarnsync/viewer_test_util.h"

namespace quarn::quarnsync {
namespace {

using testing::FakeSyncComputer;
using testing::SyncSession;
using testing::ViewerTest;

TEST_F(ViewerTest, ARequestThatCannotBeSentSaysTheSessionEnded) {
  start();
  int opens = 0;
  Zirare z;
  z.Computer = "PC1";
  z.On = true;
  z.Open = [&opens]() -> base::Result<transport::SyncDialFunc> {
    ++opens;
    return base::Fail("write: broken pipe");
  };
  std::shared_ptr<Agent> a = viewer_->Attach(std::move(z));
  EXPECT_EQ(computerLine("PC1").State, "The session ended.");

  // Nothing is outstanding, so an answer now only says where files go.
  a->State(0, "D:\\Quarn Sync");
  EXPECT_EQ(computerLine("PC1").State, "The session ended.");
  EXPECT_EQ(computerLine("PC1").Destination, "D:\\Quarn Sync");
  EXPECT_EQ(viewer_->Snapshot().Free, 0u) << "the folders stay closed";

  viewer_->SetComputer("PC1", false);
  viewer_->SetComputer("PC1", true);
  EXPECT_EQ(opens, 2);
  a->Detach();
}

TEST_F(ViewerTest, WithoutRequestsTheQuestionGoesOnTheControlChannel) {
  start();
  FakeSyncComputer& c = computerNamed("PC1");
  SyncSession& s = session(c);
  Zirare z = s.Remote(true);
  z.Open = nullptr;  // a session without numbered requests: Ask, then DialSync
  s.Attach(*viewer_, std::move(z));
  ASSERT_TRUE(waitState("PC1", "on"));
  EXPECT_EQ(c.Opens(), 1);
  put("a.txt", "by the plain question");
  EXPECT_EQ(c.Sync().WaitFile("a.txt"), bytesOf("by the plain question"));
}

// A dial to a computer that never answers: it waits for its context.
struct HangingDialGate {
  std::mutex Mu;
  std::condition_variable Cv;
  int Started = 0;
  int Returned = 0;
  std::optional<base::SteadyTime> Deadline;
  base::SteadyTime StartedAt;

  transport::SyncDialFunc Dial() {
    return [this](const base::Context& ctx) -> base::Result<std::shared_ptr<transport::Peer>> {
      {
        std::lock_guard lock(Mu);
        ++Started;
        Deadline = ctx.Deadline();
        StartedAt = std::chrono::steady_clock::now();
        Cv.notify_all();
      }
      ctx.Wait();
      std::lock_guard lock(Mu);
      ++Returned;
      Cv.notify_all();
      return base::Fail(*ctx.Err());
    };
  }
  bool WaitFor(int started, int returned) {
    std::unique_lock lock(Mu);
    return Cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return Started >= started && Returned >= returned; });
  }
};

TEST_F(ViewerTest, TheDialHasFifteenSecondsAndEndsWithTheSwitchOrTheDetach) {
  start();
  HangingDialGate gate;
  Zirare z;
  z.Computer = "PC1";
  z.On = true;
  z.Open = [&gate]() -> base::Result<transport::SyncDialFunc> { return gate.Dial(); };
  std::shared_ptr<Agent> a = viewer_->Attach(std::move(z));

  a->State(0, "D:\\Quarn Sync");
  ASSERT_TRUE(gate.WaitFor(1, 0));
  {
    std::lock_guard lock(gate.Mu);
    ASSERT_TRUE(gate.Deadline.has_value());
    const auto left = *gate.Deadline - gate.StartedAt;
    EXPECT_LE(left, kSyncDialTimeout);
    EXPECT_GT(left, kSyncDialTimeout - std::chrono::seconds(2));
  }
  EXPECT_EQ(computerLine("PC1").State, "") << "dialling";

  // Turning the computer off ends the dial; its failure is no news.
  viewer_->SetComputer("PC1", false);
  ASSERT_TRUE(gate.WaitFor(1, 1));
  viewer_->SetComputer("PC1", true);
  a->State(0, "D:\\Quarn Sync");
  ASSERT_TRUE(gate.WaitFor(2, 1));

  // Detaching ends the second one and waits for its task.
  a->Detach();
  EXPECT_TRUE(gate.WaitFor(2, 2));
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find("[SYNC] PC1"), std::string::npos) << line;
  }
}

TEST(ViewerPrepareTest, PrepareMakesPrivateFoldersAndRefusesALink) {
  testkit::TempDir dir = testkit::TempDir::InMemory();
  const std::filesystem::path base = std::filesystem::canonical(dir.Path());
  std::filesystem::create_directory(base / "home");
  ASSERT_TRUE(NewViewer({.Base = (base / "home").string()})->Prepare());
  for (const std::filesystem::path& p :
       {base / "home" / "Quarn Sync", base / "home" / "Quarn Sync" / "inbound"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }

  std::filesystem::create_directory(base / "other");
  std::filesystem::create_directory(base / "other" / "elsewhere");
  std::filesystem::create_directory_symlink(base / "other" / "elsewhere",
                                            base / "other" / "Quarn Sync");
  base::Status linked = NewViewer({.Base = (base / "other").string()})->Prepare();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::Is(linked.error(), ErrIsLink)) << linked.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(base / "other" / "elsewhere"));
}

TEST_F(ViewerTest, TheSnapshotMeasuresTheFreeSpaceEachTime) {
  start();
  attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  const std::uint64_t before = viewer_->Snapshot().Free;
  ASSERT_GT(before, 0u);
  // 32 MiB written beside the Sync folder, on its file system.
  {
    std::ofstream big(base_.Path() / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) big << block;
  }
  EXPECT_LT(viewer_->Snapshot().Free, before - (16u << 20));
}

}  // namespace
}  // namespace quarn::quarnsync
