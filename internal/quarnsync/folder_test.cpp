/*
 * Drives Folder and Temp against a real directory tree and compares the outcome with exact error
 * texts and with what the standard library finds on disk. The fixture opens a folder two levels
 * below a temporary base, and the tests disturb that tree from outside through std::filesystem:
 * they rename it, put links in its place or add entries. One helper takes a temporary file as far
 * as a passed check, so a test has only the Commit left to try. Another turns the folder's calls
 * into a list of texts that a single comparison can judge.
 */
#include "internal/quarnsync/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/files.h"
#include "internal/quarnsync/link_test_util.h"
#include "internal/quarnsync/names.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::quarnsync {
namespace {

namespace fs = std::filesystem;
using testing::Pattern;
using testing::SumOf;

// The stream is a temporary, so the content is flushed and the file closed by the end of the
// statement, before any folder call looks at its size.
void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// A failed read comes back as the message in angle brackets, so a comparison with the wanted
// content fails and shows the cause.
std::string readFile(const fs::path& p) {
  auto r = base::files::ReadFile(p);
  return r ? *r : "<" + r.error().Message() + ">";
}

// Success becomes a text of its own, so a comparison with the wanted message fails readably
// instead of asking a good result for its error.
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}

// A folder at <tmp>/home/Quarn Sync/inbound on a file system with O_TMPFILE.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path is resolved first because OpenFolder refuses a symbolic link anywhere on
    // the way; a linked temporary directory would otherwise fail the tests for the wrong reason.
    base_ = fs::canonical(tmp_.Path()) / "home";
    // Only the base is made here. The two components below it are left for OpenFolder to create,
    // which the mode check in the first test relies on.
    fs::create_directory(base_);
    auto f = OpenFolder(base_.string(), std::nullopt, {"Quarn Sync", "inbound"});
    ASSERT_TRUE(f) << f.error().Message();
    folder_ = *f;
    // Where the file system has no unnamed files the test is skipped, not failed. The probe is
    // dropped when SetUp returns and leaves no entry, so tests start with an empty folder.
    auto probe = folder_->CreateTemp();
    if (!probe) GTEST_SKIP() << "no unnamed temporary files here: " << probe.error().Message();
  }

  fs::path dir() const { return base_ / "Quarn Sync" / "inbound"; }

  // A verified temporary file holding `content`.
  std::unique_ptr<Temp> verifiedTemp(std::string_view content) {
    auto t = folder_->CreateTemp();
    EXPECT_TRUE(t) << errorOf(t);
    // ASSERT_TRUE works only in a function returning void, so a failed creation is recorded above
    // and handed to the caller as null.
    if (!t) return nullptr;
    EXPECT_TRUE((*t)->Write(base::AsBytes(content)));
    auto ok = (*t)->Verify(SumOf(base::AsBytes(content)));
    EXPECT_TRUE(ok && *ok);
    return std::move(*t);
  }

  // The error texts of every operation of the folder.
  std::vector<std::string> everyOperation() {
    // The order is List, Stat, OpenRead, Settled, CreateTemp, Free; the expected lists in the
    // tests match it position by position.
    std::vector<std::string> out;
    out.push_back(errorOf(folder_->List()));
    out.push_back(errorOf(folder_->Stat("a.txt")));
    out.push_back(errorOf(folder_->OpenRead("a.txt")));
    base::Status settled = folder_->Settled("a.txt");
    out.push_back(settled ? "<no error>" : settled.error().Message());
    out.push_back(errorOf(folder_->CreateTemp()));
    // Free has no error to give, so a refusal shows only as 0.
    out.push_back(folder_->Free() == 0 ? "free 0" : "free > 0");
    return out;
  }

  // Declared before folder_ and so destroyed after it: the fixture lets go of the folder before
  // the tree below it.
  testkit::TempDir tmp_ = testkit::TempDir::InMemory();
  fs::path base_;
  std::shared_ptr<Folder> folder_;
};

TEST_F(FolderTest, OpeningCreatesPrivateComponentsAndRefusesBadPaths) {
  for (const fs::path& p : {base_ / "Quarn Sync", dir()}) {
    auto mode = base::files::Mode(p);
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(folder_->Path(), dir().string());
  // Opening again finds what exists.
  EXPECT_TRUE(OpenFolder(base_.string() + "//./", std::nullopt, {"Quarn Sync", "inbound"}));

  struct Case {
    std::string Base;
    std::vector<std::string> Components;
    std::optional<Ownership> Owner;
    std::string Err;
  };
  // Each row is wrong in one respect, so the text tells which check refused it. The name with a
  // NUL is built with its length of 3, since a plain literal would end after the first letter and
  // give a valid component.
  const Case cases[] = {
      {"relative/home", {"Quarn Sync"}, std::nullopt, "folder path must be absolute"},
      {"", {"Quarn Sync"}, std::nullopt, "folder path must be absolute"},
      {base_.string(), {".."}, std::nullopt, "invalid path component"},
      {base_.string(), {"."}, std::nullopt, "invalid path component"},
      {base_.string(), {""}, std::nullopt, "invalid path component"},
      {base_.string(), {"a/b"}, std::nullopt, "invalid path component"},
      {base_.string(), {std::string("a\0b", 3)}, std::nullopt, "invalid path component"},
      {base_.string(),
       {"Quarn Sync"},
       Ownership{1000, 1000},
       "POSIX agent ownership is unsupported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(OpenFolder(c.Base, c.Owner, c.Components)), c.Err) << c.Base;
  }
}

TEST_F(FolderTest, ComponentsMadeAtTheSameMomentByAnotherOpenerAreAccepted) {
  // A collision depends on timing, so twenty rounds are tried, each below a new leaf such as
  // race0, where none of the three components exists when the openers start.
  for (int round = 0; round < 20; ++round) {
    const std::string leaf = "race" + std::to_string(round);
    std::atomic<int> ok{0};
    {
      // Each jthread joins in its destructor, so leaving this scope waits for the four openers
      // before the counter is read.
      std::vector<std::jthread> openers;
      for (int i = 0; i < 4; ++i) {
        openers.emplace_back([&] {
          if (OpenFolder(base_.string(), std::nullopt, {leaf, "a", "b"})) ++ok;
        });
      }
    }
    EXPECT_EQ(ok.load(), 4) << leaf;
  }
}

TEST_F(FolderTest, ALinkAnywhereOnThePathRefusesEveryOperation) {
  // The file is present and plain, so a link error from OpenRead can come only from the path and
  // not from the file.
  writeFile(dir() / "a.txt", "hello");
  struct Case {
    std::string What;
    std::function<void()> Swap;
  };
  const Case cases[] = {
      {"the folder",
       [&] {
         // The link leads to the very directory that was opened. Comparing directories alone would
         // notice nothing; the walk has to refuse the link itself.
         fs::rename(dir(), base_ / "elsewhere");
         fs::create_directory_symlink(base_ / "elsewhere", dir());
       }},
      {"a directory above it",
       [&] {
         fs::rename(base_ / "Quarn Sync", base_ / "elsewhere");
         fs::create_directory_symlink(base_ / "elsewhere", base_ / "Quarn Sync");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto f = OpenFolder(base_.string(), std::nullopt, {"Quarn Sync", "inbound"});
    ASSERT_TRUE(f);
    folder_ = *f;
    // Made before the swap, because CreateTemp is refused after it and Commit would have nothing
    // to try.
    auto temp = verifiedTemp("x");
    c.Swap();
    EXPECT_EQ(everyOperation(), (std::vector<std::string>{"is a link", "is a link", "is a link",
                                                          "is a link", "is a link", "free 0"}));
    EXPECT_EQ(errorOf(temp->Commit("b.txt", false)), "is a link");
    // Opening through the link is refused too, recognisably.
    auto again = OpenFolder(base_.string(), std::nullopt, {"Quarn Sync", "inbound"});
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrIsLink)) << again.error().Message();
    EXPECT_EQ(again.error().Message(),
              (c.What == "the folder" ? "inbound" : "Quarn Sync") + std::string(": is a link"));
    // Undo for the next case.
    fs::remove(c.What == "the folder" ? dir() : base_ / "Quarn Sync");
    // The line above removed only the link, not its target, so the real directory is still there
    // to be moved back.
    fs::rename(base_ / "elsewhere", c.What == "the folder" ? dir() : base_ / "Quarn Sync");
  }
}

TEST_F(FolderTest, AFolderMovedAwayAndReplacedRefusesEveryOperation) {
  auto temp = verifiedTemp("x");
  fs::rename(dir(), base_ / "moved");
  fs::create_directory(dir());
  // With a readable a.txt in the newcomer, Stat and OpenRead can fail only because of the folder
  // and not because the file is absent.
  writeFile(dir() / "a.txt", "new");
  const std::string moved = "sync folder moved or replaced";
  EXPECT_EQ(everyOperation(),
            (std::vector<std::string>{moved, moved, moved, moved, moved, "free 0"}));
  EXPECT_EQ(errorOf(temp->Commit("b.txt", false)), moved);
  // The refused Commit must not have named the file in the directory that was moved away either.
  EXPECT_TRUE(fs::is_empty(base_ / "moved"));

  // A vanished folder gives the open's own error.
  fs::remove_all(dir());
  auto list = folder_->List();
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::IsNotExist(list.error())) << list.error().Message();
}

TEST_F(FolderTest, AClosedFolderRefusesEverything) {
  auto temp = verifiedTemp("x");
  folder_->Close();
  folder_->Close();
  const std::string closed = "file already closed";
  EXPECT_EQ(everyOperation(),
            (std::vector<std::string>{closed, closed, closed, closed, closed, "free 0"}));
  // The temporary file has its own descriptor and outlives the Close, but naming it goes through
  // the folder and is refused with it.
  EXPECT_EQ(errorOf(temp->Commit("b.txt", false)), closed);
}

TEST_F(FolderTest, NamesAreFoundInAnyLetterCaseUnlessAmbiguous) {
  writeFile(dir() / "Report.pdf", "12345");
  auto info = folder_->Stat("report.PDF");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "Report.pdf");
  EXPECT_EQ(info->Size, 5);
  EXPECT_FALSE(info->Dir || info->Link);
  auto opened = folder_->OpenRead("REPORT.pdf");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Info.Name, "Report.pdf");
  EXPECT_EQ(opened->File->Name(), "Report.pdf");
  std::uint8_t buf[16];
  auto n = opened->File->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "12345");
  ASSERT_TRUE(opened->File->Rewind());
  // Five bytes again show that Rewind went back to the start; without it this read would find the
  // end of the file.
  EXPECT_EQ(*opened->File->Read(buf), 5u);

  writeFile(dir() / "a.txt", "1");
  writeFile(dir() / "A.txt", "2");
  // An exact spelling does not win: with a.txt and A.txt both present, either name is refused.
  EXPECT_EQ(errorOf(folder_->Stat("a.txt")), "ambiguous case-insensitive sync name");
  EXPECT_EQ(errorOf(folder_->Stat("A.TXT")), "ambiguous case-insensitive sync name");
  auto missing = folder_->Stat("nothing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "file does not exist");
  EXPECT_EQ(errorOf(folder_->Stat("../x")), "invalid path component");

  auto list = folder_->List();
  ASSERT_TRUE(list);
  // Report.pdf, a.txt and A.txt: List still shows both halves of an ambiguous pair.
  EXPECT_EQ(list->size(), 3u);
}

TEST_F(FolderTest, OnlyPlainFilesWithOneLinkAreOpened) {
  writeFile(dir() / "plain.txt", "ok");
  writeFile(dir() / "linked.txt", "two names");
  // The second name lies outside the folder, so only the file's link count can give it away, not a
  // search of the entries.
  fs::create_hard_link(dir() / "linked.txt", base_ / "second name");
  // Opening a pipe that has no writer blocks by default, so a plain open in OpenRead would hang
  // the test here.
  ASSERT_EQ(::mkfifo((dir() / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir() / "sub");
  fs::create_symlink(dir() / "plain.txt", dir() / "symlink.txt");
  for (const char* name : {"linked.txt", "pipe", "sub", "symlink.txt"}) {
    EXPECT_EQ(errorOf(folder_->OpenRead(name)), "is a link") << name;
    EXPECT_FALSE(folder_->Settled(name)) << name;
  }
  EXPECT_TRUE(folder_->Settled("plain.txt"));
  // Stat still describes entries that OpenRead refuses, with their kind in the flags.
  auto sub = folder_->Stat("sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->Dir);
  auto link = folder_->Stat("symlink.txt");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->Link);
  EXPECT_GT(folder_->Free(), 0u);
}

TEST(FolderWithoutTempFilesTest, CreatingATemporaryFileSaysWhatFailed) {
  // procfs has no unnamed temporary files.
  auto proc = OpenFolder("/proc", std::nullopt, {});
  ASSERT_TRUE(proc) << proc.error().Message();
  auto t = (*proc)->CreateTemp();
  ASSERT_FALSE(t);
  // Only the prefix is compared, as the rest is the system's own error text.
  EXPECT_TRUE(t.error().Message().starts_with("create unnamed sync temporary file: "))
      << t.error().Message();
}

TEST_F(FolderTest, TemporaryFilesAreNamedOnlyOnceVerifiedAndNeverReplace) {
  // Not verified, or written again after the check.
  auto t = folder_->CreateTemp();
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->Write(base::AsBytes("abc")));
  EXPECT_EQ(errorOf((*t)->Commit("notes.txt", false)), "sync file was not verified");
  // A mismatch is a good result holding false, not an error, and the file stays open for another
  // Verify.
  auto wrong = (*t)->Verify(SumOf(base::AsBytes("abd")));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  EXPECT_EQ(errorOf((*t)->Commit("notes.txt", false)), "sync file was not verified");
  ASSERT_TRUE(*(*t)->Verify(SumOf(base::AsBytes("abc"))));
  ASSERT_TRUE((*t)->Write(base::AsBytes("def")));
  EXPECT_EQ(errorOf((*t)->Commit("notes.txt", false)), "sync file was not verified");
  // The sum covers everything written since creation, abc and def together, not just the last
  // Write.
  ASSERT_TRUE(*(*t)->Verify(SumOf(base::AsBytes("abcdef"))));

  // Refused names, the replace flag, and a name taken in another case.
  writeFile(dir() / "Notes.TXT", "older");
  EXPECT_EQ(errorOf((*t)->Commit("a:b.txt", false)), "invalid sync name");
  EXPECT_EQ(errorOf((*t)->Commit(InboundName("Lab", "12/34", "a.txt", true), false)),
            "invalid sync name");
  EXPECT_EQ(errorOf((*t)->Commit(InboundName("Lab", "..", "a.txt", true), false)),
            "invalid sync name");
  EXPECT_EQ(errorOf((*t)->Commit("fresh.txt", true)),
            "POSIX viewer returns never replace existing files");
  EXPECT_EQ(errorOf((*t)->Commit("notes.txt", false)), "name exists");
  EXPECT_EQ(readFile(dir() / "Notes.TXT"), "older");
  // Still open: it can go under a free name.
  auto info = (*t)->Commit("Lab PC-notes.txt", false);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "Lab PC-notes.txt");
  EXPECT_EQ(info->Size, 6);
  EXPECT_EQ(readFile(dir() / "Lab PC-notes.txt"), "abcdef");
  EXPECT_EQ(errorOf((*t)->Commit("again.txt", false)), "file already closed");
  EXPECT_FALSE((*t)->Write(base::AsBytes("x")));

  // Aborted or dropped files leave nothing behind.
  {
    auto aborted = verifiedTemp(std::string(100000, 'z'));
    aborted->Abort();
    aborted->Abort();
    EXPECT_EQ(errorOf(aborted->Commit("z.txt", false)), "file already closed");
    auto dropped = verifiedTemp("dropped");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  // A directory iterator gives entries in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Lab PC-notes.txt", "Notes.TXT"}));

  // A larger file, verified across several blocks.
  const base::Bytes big = Pattern(600000);
  auto b = folder_->CreateTemp();
  ASSERT_TRUE(b);
  // 600000 bytes make nine full writes of 65536 (589824 bytes) and a last one of 10176.
  for (std::size_t off = 0; off < big.size(); off += 65536) {
    ASSERT_TRUE((*b)->Write(
        base::ByteView(big).subspan(off, std::min<std::size_t>(65536, big.size() - off))));
  }
  ASSERT_TRUE(*(*b)->Verify(SumOf(big)));
  ASSERT_TRUE((*b)->Commit("big.bin", false));
  EXPECT_EQ(readFile(dir() / "big.bin"), std::string(big.begin(), big.end()));
}

}  // namespace
}  // namespace quarn::quarnsync
