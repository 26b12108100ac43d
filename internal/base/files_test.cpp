/*
 * Runs the file helpers against real temporary directories and looks at what is left on disk:
 * contents, modes and directory listings. A listing with just the target's name shows that no
 * temporary file stayed behind. Exclusive creation and locking are tested with forked children,
 * which report through their exit codes. The retry test needs no files and counts calls instead.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testkit/temp_dir.h"

namespace quarn::base::files {
namespace {

// Hidden names are listed too, so a leftover ".state.json.tmp-..." would show. Sorting is needed
// because directory order is unspecified.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesTest, WriteAtomicReplacesAndLeavesNoTemp) {
  testkit::TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(WriteAtomic(path, "one"));
  // The other mode shows that the replacement brings its own and does not inherit the old file's
  // 0644.
  ASSERT_TRUE(WriteAtomic(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(*Mode(path), 0600u);
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"state.json"});
}

TEST(FilesTest, FailedWritesLeaveNoTemp) {
  testkit::TempDir dir;
  fs::create_directory(dir / "target");
  // Renaming a file over a directory fails after the temp file was written.
  auto st = WriteAtomic(dir / "target", "data");
  EXPECT_FALSE(st);
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"target"});
  // Here the temporary file itself can't be opened, as its directory does not exist.
  EXPECT_FALSE(WriteAtomic(dir / "missing" / "f", "data"));
}

TEST(FilesTest, CreateExclusivePublishesOnce) {
  testkit::TempDir dir;
  auto path = dir / "viewer.pem";
  ASSERT_TRUE(CreateExclusive(path, "first", kSecretFile));
  auto again = CreateExclusive(path, "second", kSecretFile);
  ASSERT_FALSE(again);
  // The error comes from link() and must still be recognised as "already exists".
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(*Mode(path), 0600u);
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"viewer.pem"});
}

TEST(FilesTest, CreateExclusiveRaceAcrossProcessesHasOneWinner) {
  testkit::TempDir dir;
  auto path = dir / "race";
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child writes 1000 copies of its own letter, so a mixture of two writers would be
      // visible.
      auto st = CreateExclusive(path, std::string(1000, static_cast<char>('a' + i)));
      // Exit code 0 means created, 1 means another child was first, 2 is any other error. _exit
      // skips the destructors and test teardown that belong to the parent.
      _exit(st ? 0 : (IsExist(st.error()) ? 1 : 2));
    }
    kids.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2);
    // Adds 1 for an exit code of 0.
    winners += WEXITSTATUS(status) == 0;
  }
  EXPECT_EQ(winners, 1);
  auto data = *ReadFile(path);
  EXPECT_EQ(data, std::string(1000, data[0]));  // whole, never mixed
  EXPECT_EQ(names(dir.Path()), std::vector<std::string>{"race"});
}

TEST(FilesTest, PrivateDirectoriesAndReadLimits) {
  testkit::TempDir dir;
  auto nested = dir / "a" / "b";
  ASSERT_TRUE(MakePrivateDir(nested));
  EXPECT_EQ(*Mode(nested), 0700u);
  // The parent made on the way gets the default parent mode, not the private one.
  EXPECT_EQ(*Mode(dir / "a"), 0755u);
  ASSERT_TRUE(MakeDirs(dir / "c" / "d", 0700, 0700));
  EXPECT_EQ(*Mode(dir / "c"), 0700u);
  ASSERT_TRUE(MakePrivateDir(nested));  // existing is fine
  ASSERT_TRUE(WriteSecret(nested / "key", "secret"));
  EXPECT_EQ(*Mode(nested / "key"), 0600u);
  // "secret" is six bytes, so a limit of 6 just fits and 5 does not.
  EXPECT_TRUE(ReadFile(nested / "key", 6));
  auto big = ReadFile(nested / "key", 5);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + (nested / "key").string() + ": file too large");
  EXPECT_TRUE(Is(big.error(), ErrTooLarge));
  EXPECT_TRUE(IsNotExist(ReadFile(dir / "none").error()));
  // A FIFO in a state file's place is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = ReadFile(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "read " + (dir / "fifo").string() + ": not a regular file");
  EXPECT_TRUE(Is(fifo.error(), ErrNotAFile));
  // A folder keeps the system's own error.
  auto folder = ReadFile(dir / "a");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().Message().find("is a directory"), std::string::npos);
  EXPECT_FALSE(MakePrivateDir(nested / "key"));  // a file is in the way
}

TEST(FilesTest, LockExcludesOtherProcesses) {
  testkit::TempDir dir;
  auto path = dir / "profile.lock";
  auto lock = FileLock::Acquire(path);
  ASSERT_TRUE(lock);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens the file anew, so its lock request conflicts with the parent's even though
    // it inherited the parent's descriptor.
    auto other = FileLock::TryAcquire(path);
    _exit(!other && Is(other.error(), ErrLocked) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  lock->Unlock();
  // The lock taken here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(FileLock::TryAcquire(path));
}

TEST(FilesTest, RetryStopsAtFirstSuccessOrAfterTries) {
  int calls = 0;
  auto r = Retry<int>([&]() -> Result<int> {
    // Calls 1 and 2 fail and call 3 succeeds, so the result is 3.
    if (++calls < 3) return Fail("not yet");
    return calls;
  });
  EXPECT_EQ(*r, 3);
  calls = 0;
  auto never = Retry<int>(
      [&]() -> Result<int> {
        ++calls;
        return Fail("never");
      },
      5, std::chrono::milliseconds(1));
  EXPECT_FALSE(never);
  // `tries` counts the first call too: one call and four repeats.
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace quarn::base::files
