/*
 * Exercises the history's rules through real files in a temporary folder: what a first release
 * writes, what is refused, and what stays unchanged after a refusal. The fixture's step runs the
 * manifest step against one history path, and stepError turns its result into a string to compare.
 * The last test holds the lock itself, lets a forked child and a thread queue behind it, and
 * checks that one of their conflicting manifests is stored and the other refused. It reads
 * /proc/locks, so it needs Linux.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/x509.h"
#include "internal/testkit/temp_dir.h"
#include "internal/updater/history_internal.h"

namespace quarn::updater::internal {
namespace {

namespace fs = std::filesystem;

const std::string kRevokedA(40, 'a');
const std::string kRevokedB(40, 'b');

// Collects the names that fit writeHistory's temporary pattern; an empty result shows that no
// write left such a file behind.
std::vector<std::string> tmpFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find("-") != std::string::npos && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

class HistoryTest : public ::testing::Test {
 protected:
  base::Status step(std::int64_t revision, std::vector<std::string> revoked, std::string version,
                    std::string_view bytes) {
    return manifest(&history_, revision, revoked, version, base::AsBytes(bytes));
  }
  std::string stepError(std::int64_t revision, std::vector<std::string> revoked,
                        std::string version, std::string_view bytes) {
    auto st = step(revision, std::move(revoked), std::move(version), bytes);
    return st ? "accepted" : st.error().Message();
  }
  std::string fileText() { return base::files::ReadFile(path_).value_or("<none>"); }

  // The order matters: members are initialised from top to bottom, and each one here is built from
  // the one above it.
  testkit::TempDir dir_;
  fs::path folder_ = dir_ / "config" / "QuarnRemote";
  fs::path path_ = folder_ / "updater-feed-0123.json";
  History history_{path_.string(), ""};
};

TEST_F(HistoryTest, FirstReleaseCreatesThePrivateFolderLockAndOneLine) {
  ASSERT_TRUE(step(1700000000, {kRevokedB, kRevokedA}, "0.70.1", "manifest one"));
  EXPECT_EQ(*base::files::Mode(dir_ / "config"), 0700u);
  EXPECT_EQ(*base::files::Mode(folder_), 0700u);
  EXPECT_EQ(*base::files::Mode(path_.string() + ".lock"), 0600u);
  EXPECT_EQ(*base::files::Mode(path_), 0600u);
  // The list is stored as observed (the policy sorts it).
  EXPECT_EQ(fileText(), R"({"certificate":{"revision":1700000000,"revoked":[")" + kRevokedB +
                            R"(",")" + kRevokedA +
                            R"("]},"manifest_version":"0.70.1","manifest_sha256":")" +
                            base::x509::Sha256Hex(base::AsBytes("manifest one")) + "\"}\n");

  // With the file gone the record starts empty, so revision 5 passes although 1700000000 was
  // stored before. A certificate step alone leaves the manifest fields empty, and empty fields are
  // left out of the JSON.
  fs::remove(path_);
  ASSERT_TRUE(certificate(&history_, 5, {}));
  EXPECT_EQ(fileText(), "{\"certificate\":{\"revision\":5}}\n");
  EXPECT_TRUE(tmpFiles(folder_).empty());
}

TEST_F(HistoryTest, TheSameManifestAgainWritesNothing) {
  ASSERT_TRUE(step(10, {kRevokedA}, "0.70.1", "manifest"));
  struct stat before = statOf(path_);
  ASSERT_TRUE(step(10, {kRevokedA}, "0.70.1", "manifest"));
  ASSERT_TRUE(certificate(&history_, 10, {kRevokedA}));
  struct stat after = statOf(path_);
  // A write renames a new file over the old one, which would show as another inode; the
  // modification time would also reveal a rewrite in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(HistoryTest, RefusesAnythingOlderAndLeavesTheFileAsItWas) {
  ASSERT_TRUE(step(100, {kRevokedA}, "0.70.1", "manifest"));
  const std::string stored = fileText();
  // Each case is tried against revision 100, {A} and 0.70.1. The certificate is checked before the
  // manifest, so the last two cases fail on it although 0.71.0 is a newer release.
  struct Case {
    const char* Name;
    std::int64_t Revision;
    std::vector<std::string> Revoked;
    std::string Version;
    std::string Bytes;
    std::string Want;
  } cases[] = {
      {"older release",
       100,
       {kRevokedA},
       "0.70.0",
       "other",
       "The signed release 0.70.0 is older than release 0.70.1 already seen."},
      {"one byte changed",
       100,
       {kRevokedA},
       "0.70.1",
       "manifest ",
       "The signed manifest changed for a release version already seen."},
      {"certificate one second older",
       99,
       {kRevokedA},
       "0.71.0",
       "newer",
       "The release certificate is older than one already seen."},
      {"revocation dropped at a higher revision",
       200,
       {kRevokedB},
       "0.71.0",
       "newer",
       "The release certificate omits a previously seen revocation."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stepError(c.Revision, c.Revoked, c.Version, c.Bytes), c.Want) << c.Name;
    EXPECT_EQ(fileText(), stored) << c.Name;
  }
  EXPECT_EQ(certificate(&history_, 99, {kRevokedA}).error().Message(),
            "The release certificate is older than one already seen.");
  EXPECT_TRUE(tmpFiles(folder_).empty());

  // An equal certificate and a newer release pass, whatever the digest; a
  // new revocation is taken.
  EXPECT_EQ(stepError(100, {kRevokedA, kRevokedB}, "0.71.0", "anything"), "accepted");
  auto now = readHistory(path_);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Manifest, "0.71.0");
  EXPECT_EQ(now->Certificate.Revoked, (std::vector<std::string>{kRevokedA, kRevokedB}));
}

TEST_F(HistoryTest, AFileThatCannotBeReadBlocksEveryCheck) {
  ASSERT_TRUE(base::files::MakeDirs(folder_));
  ASSERT_TRUE(base::files::WriteAtomic(path_, "{not json"));
  auto st = step(1, {}, "0.70.1", "m");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Could not read the update history: "))
      << st.error().Message();
  // The damaged file stays as it is: replacing it with a fresh record would forget what had been
  // seen.
  EXPECT_EQ(fileText(), "{not json");

  // A stored version that no longer reads blocks the manifest step only.
  ASSERT_TRUE(base::files::WriteAtomic(
      path_, R"({"certificate":{"revision":1},"manifest_version":"1.2","manifest_sha256":"x"})"));
  // The JSON itself decodes, so the error comes from ParseVersion inside the callback and carries
  // no prefix from remember. The certificate step does not parse the stored version, and takes
  // revision 2 after 1.
  EXPECT_EQ(stepError(1, {}, "0.70.1", "m"), R"(invalid version "1.2")");
  EXPECT_TRUE(certificate(&history_, 2, {}));
  EXPECT_TRUE(tmpFiles(folder_).empty());
}

TEST_F(HistoryTest, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  auto r = decodeHistory(R"({"CERTIFICATE":{"Revision":7,"REVOKED":["ab"]},"Manifest_Version":)"
                         R"("0.70.1","manifest_sha256":"d","comment":true})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Certificate.Revision, 7);
  EXPECT_EQ(r->Certificate.Revoked, std::vector<std::string>{"ab"});
  EXPECT_EQ(r->Manifest, "0.70.1");
  EXPECT_EQ(r->Digest, "d");
  // A revision given as text is refused rather than converted, and so is a top-level array.
  EXPECT_FALSE(decodeHistory(R"({"certificate":{"revision":"7"}})"));
  EXPECT_FALSE(decodeHistory("[]"));
  EXPECT_EQ(*readHistory(dir_ / "missing.json"), FeedHistory{});
}

TEST_F(HistoryTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  // Renaming over a folder that holds something fails after the temporary
  // file was written.
  fs::create_directories(dir_ / "target.json" / "inside");
  EXPECT_FALSE(writeHistory(dir_ / "target.json", FeedHistory{}));
  EXPECT_TRUE(tmpFiles(dir_.Path()).empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "target.json" / "inside"));
}

TEST_F(HistoryTest, TheMachinesHistoryIsCheckedFirstAndNeverWritten) {
  fs::path machine = dir_ / "machine.json";
  const std::string machine_text =
      R"({"certificate":{"revision":50},"manifest_version":"0.71.0","manifest_sha256":"x"})";
  ASSERT_TRUE(base::files::WriteAtomic(machine, machine_text));
  history_.ReadOnly = machine.string();
  // Revision 50 equals the machine's and passes; the version then fails, 0.70.1 against 0.71.0.
  // remember returns before it makes the user's folder.
  EXPECT_EQ(stepError(50, {}, "0.70.1", "m"),
            "The signed release 0.70.1 is older than release 0.71.0 already seen.");
  // Refused before the user's history is touched.
  EXPECT_FALSE(fs::exists(folder_));

  // Both histories accept this step: it is newer than the machine's record, and the user's is
  // still empty. Only the user's file takes the result.
  EXPECT_EQ(stepError(60, {}, "0.72.0", "m"), "accepted");
  EXPECT_EQ(*base::files::ReadFile(machine), machine_text);
  EXPECT_FALSE(fs::exists(machine.string() + ".lock"));
  EXPECT_EQ(readHistory(path_)->Manifest, "0.72.0");

  ASSERT_TRUE(base::files::WriteAtomic(machine, "garbage"));
  auto st = step(60, {}, "0.72.0", "m");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("Could not read the machine's update history: "));

  // Without a history nothing is checked or stored.
  EXPECT_TRUE(manifest(nullptr, 0, {}, "0.1.0", base::AsBytes("m")));
  EXPECT_TRUE(certificate(nullptr, 0, {}));
}

// The waiters /proc/locks lists for the lock file: proof that a caller
// blocks on the lock rather than merely being slow.
int lockWaiters(const fs::path& lock) {
  // In /proc/locks the inode stands between a colon and a space. With both in the needle, inode
  // 234 does not match an entry for 1234. Entries that wait for a lock are marked "->".
  std::string needle = ":" + std::to_string(statOf(lock).st_ino) + " ";
  std::ifstream in("/proc/locks");
  int waiters = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) ++waiters;
  }
  return waiters;
}

TEST_F(HistoryTest, ProcessesAndThreadsTakeTurnsAndTheSecondSeesTheFirst) {
  // Creates the folder and the lock file needed below. It stores no manifest, so whichever
  // contender comes first will be accepted.
  ASSERT_TRUE(certificate(&history_, 1, {}));
  fs::path lock_path = path_.string() + ".lock";
  auto held = base::files::FileLock::Acquire(lock_path);
  ASSERT_TRUE(held);
  const std::string changed = "The signed manifest changed for a release version already seen.";

  // The same version with two different manifests: whichever runs second
  // must see what the first wrote and refuse.
  pid_t child = ::fork();
  // The fork comes before the worker starts, so the child is not a copy of a process whose other
  // thread is in the middle of a step.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Leaving through _exit skips the destructors and exit handlers copied from the parent, whose
    // test is still running. The exit code is 0 for accepted, 2 for refused as a changed manifest
    // and 1 for another error.
    auto st = step(1, {}, "0.70.1", "manifest from the process");
    ::_exit(st ? 0 : (st.error().Message() == changed ? 2 : 1));
  }
  base::Status from_thread = base::Ok();
  std::jthread worker([&] { from_thread = step(1, {}, "0.70.1", "manifest from the thread"); });

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until both contenders queue on the lock, so that neither has read the history before it
  // is released. The 20 second limit keeps a failure from hanging the test; the check after the
  // loop reports it.
  while (lockWaiters(lock_path) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(lockWaiters(lock_path), 2);
  held->Unlock();
  // from_thread is written by the worker, so it may be read only after this join.
  worker.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  int child_code = WEXITSTATUS(status);

  auto stored = readHistory(path_);
  ASSERT_TRUE(stored);
  // The lock does not decide who goes first, so both outcomes are allowed: the winner's digest is
  // stored, and the loser reports the changed manifest.
  if (from_thread) {
    EXPECT_EQ(child_code, 2);
    EXPECT_EQ(stored->Digest, base::x509::Sha256Hex(base::AsBytes("manifest from the thread")));
  } else {
    EXPECT_EQ(from_thread.error().Message(), changed);
    EXPECT_EQ(child_code, 0);
    EXPECT_EQ(stored->Digest, base::x509::Sha256Hex(base::AsBytes("manifest from the process")));
  }
}

}  // namespace
}  // namespace quarn::updater::internal
