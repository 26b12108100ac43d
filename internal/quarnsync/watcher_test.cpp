#include "internal/quarnsync/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/testkit/temp_dir.h"

namespace quarn::quarnsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSettle = 2s;

void putFile(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The test's own change feed. Sync returns once the watcher has handled
// every name pushed before and every settle time already passed.
class ScriptedSource final : public ChangeSource {
 public:
  base::Chan<std::string>& Names() override { return names_; }
  void Close() override { names_.Close(); }

  void Push(const std::string& name) {
    ASSERT_TRUE(names_.Send(base::Context::Background(), name));
  }
  void Sync() {
    // Skipped names: handling them changes nothing. The third is taken only
    // after the watcher went round its loop once more after the first.
    for (const char* mark : {"~sync-1", "~sync-2", "~sync-3"}) Push(mark);
  }

 private:
  base::Chan<std::string> names_{1};
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(tmp_.Path()) / "Quarn Sync";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
  }

  void Start() {
    auto folder = OpenFolder(dir_.string(), std::nullopt, {});
    ASSERT_TRUE(folder) << folder.error().Message();
    auto src = std::make_unique<ScriptedSource>();
    src_ = src.get();
    watcher_ = WatchSource(
        *folder, kSettle,
        [this](const Change& c) {
          std::lock_guard lock(mu_);
          changes_.push_back(c);
          changed_.notify_all();
        },
        std::move(src), &clock_);
    src_->Sync();  // the first look is done
  }

  // Lets the settle time pass `times` times, each handled before the next.
  void Settle(int times = 2) {
    src_->Sync();  // what was pushed is handled before the time moves
    for (int i = 0; i < times; ++i) {
      clock_.Advance(kSettle);
      src_->Sync();
    }
  }

  // The changes reported since the last call, as "name" or "-name" (gone).
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Change& c : changes_) out.push_back((c.Gone ? "-" : "") + c.Info.Name);
    changes_.clear();
    return out;
  }

  base::FakeClock clock_;
  testkit::TempDir tmp_ = testkit::TempDir::InMemory();
  fs::path dir_;
  ScriptedSource* src_ = nullptr;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, FilesPresentAtTheStartAreReportedOnceSettled) {
  putFile(dir_ / "a.txt", "a");
  putFile(dir_ / "Thumbs.db", "skip");
  fs::create_directory(dir_ / "sub");
  Start();
  EXPECT_TRUE(Reported().empty());
  // The first look was at the start, the second a settle time later.
  Settle(1);
  EXPECT_EQ(Reported(), std::vector<std::string>{"a.txt"});
  Settle(3);
  EXPECT_TRUE(Reported().empty());
}

TEST_F(WatcherTest, AFileWrittenOnIsReportedOnceAfterItsWritesStop) {
  Start();
  std::string content;
  for (int i = 0; i < 6; ++i) {
    content += std::string(1000, static_cast<char>('a' + i));
    putFile(dir_ / "movie.mp4", content);
    src_->Push("movie.mp4");
    src_->Sync();
    clock_.Advance(kSettle / 2);
    src_->Sync();
    EXPECT_TRUE(Reported().empty()) << i;
  }
  Settle(2);
  auto reported = Reported();
  ASSERT_EQ(reported, std::vector<std::string>{"movie.mp4"});
  // Touching it without a change of size or time reports nothing new.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "movie.mp4").c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "movie.mp4").c_str(), times, 0), 0);
  src_->Push("MOVIE.mp4");
  Settle(3);
  EXPECT_TRUE(Reported().empty());
  // A new version is reported again, under its latest spelling.
  fs::rename(dir_ / "movie.mp4", dir_ / "Movie.MP4");
  putFile(dir_ / "Movie.MP4", "shorter");
  src_->Push("movie.mp4");
  src_->Push("Movie.MP4");
  Settle(2);
  EXPECT_EQ(Reported(), std::vector<std::string>{"Movie.MP4"});
}

TEST_F(WatcherTest, SkippedNamesAreNeverReported) {
  Start();
  for (const char* name :
       {"~draft.docx", "movie.part", "cache.tmp", "Thumbs.db", ".DS_Store", "desktop.ini"}) {
    putFile(dir_ / name, "x");
    src_->Push(name);
  }
  Settle(4);
  EXPECT_TRUE(Reported().empty());
  src_->Push("");  // a rescan looks at them all
  Settle(4);
  EXPECT_TRUE(Reported().empty());
}

TEST_F(WatcherTest, GoneIsReportedOnlyForKnownFilesAndForWhatReplacedThem) {
  for (const char* name : {"deleted.txt", "dir.txt", "link.txt"}) putFile(dir_ / name, "x");
  Start();
  Settle(2);
  ASSERT_EQ(Reported().size(), 3u);

  putFile(dir_ / "never.txt", "x");
  src_->Push("never.txt");
  fs::remove(dir_ / "never.txt");  // gone before it settled
  fs::remove(dir_ / "deleted.txt");
  src_->Push("deleted.txt");
  fs::remove(dir_ / "dir.txt");
  fs::create_directory(dir_ / "dir.txt");
  src_->Push("dir.txt");
  fs::remove(dir_ / "link.txt");
  fs::create_symlink("/etc/hostname", dir_ / "link.txt");
  src_->Push("link.txt");
  Settle(1);
  auto gone = Reported();
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<std::string>{"-deleted.txt", "-dir.txt", "-link.txt"}));
  Settle(3);
  EXPECT_TRUE(Reported().empty());
}

TEST_F(WatcherTest, FilesThatDoNotOpenPlainlyStayPending) {
  putFile(dir_ / "twice.txt", "x");
  fs::create_hard_link(dir_ / "twice.txt", fs::path(tmp_.Path()) / "other name");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  Start();
  Settle(6);
  EXPECT_TRUE(Reported().empty());
  // Once the second name goes, the file settles.
  fs::remove(fs::path(tmp_.Path()) / "other name");
  Settle(1);
  EXPECT_EQ(Reported(), std::vector<std::string>{"twice.txt"});
}

TEST_F(WatcherTest, LostEventsLeadToARescanThatReportsOnlyWhatDiffers) {
  for (const char* name : {"same.txt", "changed.txt", "removed.txt"}) putFile(dir_ / name, name);
  Start();
  Settle(2);
  ASSERT_EQ(Reported().size(), 3u);
  // Changes the watcher hears nothing of.
  putFile(dir_ / "changed.txt", "a longer content");
  fs::remove(dir_ / "removed.txt");
  putFile(dir_ / "new.txt", "new");
  Settle(2);
  EXPECT_TRUE(Reported().empty());

  src_->Push("");
  src_->Sync();
  EXPECT_EQ(Reported(), std::vector<std::string>{"-removed.txt"});
  Settle(2);
  auto reported = Reported();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"changed.txt", "new.txt"}));
}

TEST_F(WatcherTest, AtMostAThousandAndTwentyFourNamesWait) {
  Start();
  for (std::size_t i = 0; i < kMaxPending + 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    putFile(dir_ / name, "x");
    src_->Push(name);
  }
  Settle(2);
  EXPECT_EQ(Reported().size(), kMaxPending);
  // The dropped ones are armed again by a later event.
  src_->Push("f" + std::to_string(kMaxPending + 3));
  Settle(2);
  EXPECT_EQ(Reported(), std::vector<std::string>{"f" + std::to_string(kMaxPending + 3)});
}

TEST(WatcherNotifyTest, TheKernelsEventsReachTheWatcher) {
  testkit::TempDir tmp = testkit::TempDir::InMemory();
  const fs::path dir = fs::canonical(tmp.Path());
  auto folder = OpenFolder(dir.string(), std::nullopt, {});
  ASSERT_TRUE(folder);

  // The source alone: names directly in the folder, nothing from below it.
  auto src = NotifySource(dir.string());
  ASSERT_TRUE(src) << src.error().Message();
  fs::create_directory(dir / "sub");
  putFile(dir / "sub" / "inner.txt", "x");
  putFile(dir / "top.txt", "x");
  std::vector<std::string> names;
  while (names.empty() || names.back() != "top.txt") {
    auto n = (*src)->Names().RecvFor(base::Context::Background(), 10s);
    ASSERT_TRUE(n) << n.error().Message();
    names.push_back(*n);
  }
  EXPECT_EQ(names.front(), "sub");
  EXPECT_EQ(std::count(names.begin(), names.end(), "inner.txt"), 0);
  // More events than the channel holds, and nobody reading: closing still
  // ends the source.
  for (int i = 0; i < 3 * static_cast<int>(kSourceBacklog); ++i) {
    putFile(dir / ("f" + std::to_string(i)), "x");
  }
  while ((*src)->Names().Size() < kSourceBacklog) std::this_thread::yield();
  (*src)->Close();
  (*src)->Close();
  for (int i = 0; i < 3 * static_cast<int>(kSourceBacklog); ++i) {
    fs::remove(dir / ("f" + std::to_string(i)));
  }

  // The whole watcher on the real clock, with a short settle time.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> seen;
  auto w = Watch(*folder, 20ms, [&](const Change& c) {
    std::lock_guard lock(mu);
    seen.push_back(c);
    cv.notify_all();
  });
  ASSERT_TRUE(w) << w.error().Message();
  putFile(dir / "later.txt", "12345");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return std::any_of(seen.begin(), seen.end(),
                         [](const Change& c) { return c.Info.Name == "later.txt"; });
    }));
  }
  fs::remove(dir / "later.txt");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return std::any_of(seen.begin(), seen.end(), [](const Change& c) {
        return c.Info.Name == "later.txt" && c.Gone && c.Info.Size == 5;
      });
    }));
  }
  (*w)->Stop();
  (*w)->Stop();

  // No notifications for a path that is gone.
  fs::remove_all(dir / "sub");
  auto folder2 = OpenFolder(dir.string(), std::nullopt, {"sub2"});
  ASSERT_TRUE(folder2);
  fs::remove(dir / "sub2");
  EXPECT_FALSE(Watch(*folder2, 20ms, [](const Change&) {}));
}

}  // namespace
}  // namespace quarn::quarnsync
