// The sending side of a link: the test plays the receiving end (or the fake
// agent does).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/quarnsync/fake_sync_agent.h"
#include "internal/quarnsync/folder.h"
#include "internal/quarnsync/link.h"
#include "internal/quarnsync/link_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::quarnsync {
namespace {

using namespace std::chrono_literals;
using testing::MemoryFile;
using testing::OpenMemory;
using testing::Pattern;

// Opens the named file of the folder as the sync service does.
OpenFunc openInFolder(std::shared_ptr<Folder> folder, std::string name) {
  return [folder, name]() -> base::Result<OpenedFile> {
    QUARN_ASSIGN_OR_RETURN(OpenedRead opened, folder->OpenRead(name));
    return OpenedFile{std::move(opened.File), opened.Info.Size};
  };
}

class LinkSendTest : public testing::LinkFixture {
 protected:
  // A sending end that reports its free space (as the agent's does), so the
  // test sees where SyncFree follows a file.
  void StartSender(LinkConfig c = {}) {
    c.FreeBytes = [] { return std::uint64_t{555}; };
    Start(std::move(c));
    EXPECT_EQ(Expect<proto::SyncFree>().Bytes, 555u);
  }
  void Push(const std::string& name, base::Bytes content, std::uint64_t distribution = 0) {
    ASSERT_TRUE(link_->Push(name, false, distribution, OpenMemory(std::move(content))));
  }
};

TEST_F(LinkSendTest, AnEmptyFileIsOfferedWithoutChunksAndOtherIDsAreDropped) {
  Start({});
  Push("empty.txt", {}, 42);
  const auto offer = Expect<proto::SyncOffer>();
  EXPECT_EQ(offer.ID, 1u);
  EXPECT_EQ(offer.Size, 0u);
  EXPECT_EQ(offer.Name, "empty.txt");
  EXPECT_EQ(base::text::LowerHex(offer.SHA256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Ack(7, 0, kStatusNotWritten);  // another transfer's: dropped
  Ack(1, 0, kStatusStored);
  const std::optional<Progress> fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->Outgoing);
  EXPECT_EQ(fin->Distribution, 42u);
  EXPECT_EQ(fin->Status, kStatusStored);
  EXPECT_EQ(fin->Bytes, 0);
  EXPECT_FALSE(fin->Err);
  EXPECT_EQ(FinalCount(), 1);
  EXPECT_TRUE(Quiet());  // no chunk, and this end sends no SyncFree
}

TEST_F(LinkSendTest, TwoGibibytesAreOfferedAndOneByteMoreIsNot) {
  // Sparse files: their zeros are read without taking room.
  testkit::TempDir tmp = testkit::TempDir::InMemory();
  for (const auto& [name, size] : {std::pair<std::string, std::uintmax_t>{"exact.iso", 2147483648},
                                   {"over.iso", 2147483649}}) {
    std::ofstream(tmp / name).close();
    std::filesystem::resize_file(tmp / name, size);
  }
  auto folder = OpenFolder(std::filesystem::canonical(tmp.Path()).string(), std::nullopt, {});
  ASSERT_TRUE(folder) << folder.error().Message();
  StartSender();
  ASSERT_TRUE(link_->Push("exact.iso", false, 1, openInFolder(*folder, "exact.iso")));
  // The offer follows the hash of the whole 2 GiB, which a loaded machine
  // under the sanitizers takes well over 10 s to read.
  const auto offer = Expect<proto::SyncOffer>(std::chrono::seconds(120));
  EXPECT_EQ(offer.Size, 2147483648u);
  EXPECT_EQ(base::text::LowerHex(offer.SHA256),
            "a7c744c13cc101ed66c29f672f92455547889cc586ce6d44fe76ae824958ea51");
  EXPECT_EQ(Expect<proto::SyncChunk>().Data.size(), 16384u);  // then the window is full
  Ack(offer.ID, 0, kStatusTooMany);
  Expect<proto::SyncFree>();
  EXPECT_EQ(Final()->Status, kStatusTooMany);

  ASSERT_TRUE(link_->Push("over.iso", false, 2, openInFolder(*folder, "over.iso")));
  Expect<proto::SyncFree>();  // and no offer before it
  const std::vector<Progress> reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().Final);
  EXPECT_EQ(reports.back().Name, "over.iso");
  EXPECT_EQ(reports.back().Status, kStatusTooLarge);
  EXPECT_EQ(reports.back().Size, 2147483649);
}

TEST_F(LinkSendTest, ADamagedFileIsOfferedThreeTimesUnderNewIDs) {
  testing::FakeSyncAgent agent({.Damage = true});
  LinkConfig c;
  c.Free = [](std::uint64_t) {};  // the agent reports its free space
  Start(std::move(c), &agent);
  auto opens = std::make_shared<int>(0);
  ASSERT_TRUE(link_->Push("photo.jpg", false, 3, OpenMemory(Pattern(70000), opens)));
  const std::optional<Progress> fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, kStatusDamaged);
  EXPECT_EQ(StatusText(fin->Status), "the file arrived damaged three times");
  EXPECT_EQ(*opens, 3);
  std::vector<std::uint32_t> ids;
  for (const proto::MessagePtr& m : agent.Seen()) {
    if (const auto* o = proto::MessageAs<proto::SyncOffer>(m)) ids.push_back(o->ID);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(agent.Files().empty());
}

TEST_F(LinkSendTest, StatusTexts) {
  const std::pair<int, std::string> cases[] = {
      {0, "it failed"},
      {1, "it failed"},
      {2, "the file arrived damaged three times"},
      {3, "it could not be written there (disk full?)"},
      {4, "its name is not allowed"},
      {5, "larger than 2 GiB"},
      {6, "cancelled"},
      {7, "more than 256 files there"},
      {8, "it failed"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(StatusText(static_cast<std::uint8_t>(status)), text) << status;
  }
}

TEST_F(LinkSendTest, QueueingTheRunningNameCancelsItBeforeItsNextChunk) {
  StartSender();
  Push("Report.pdf", Pattern(65536), 1);
  const auto first = Expect<proto::SyncOffer>();
  EXPECT_EQ(Expect<proto::SyncChunk>().Data.size(), 16384u);
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the window is full: waiting for room
  Push("report.PDF", Pattern(100, 9), 2);
  Ack(first.ID, 16384, kStatusGoOn);
  EXPECT_EQ(Expect<proto::SyncCancel>().ID, first.ID);
  Ack(first.ID, 16384, kStatusCancelled);
  // No SyncFree after a cancelled file: the new job's offer comes next.
  const auto second = Expect<proto::SyncOffer>();
  EXPECT_EQ(second.ID, 2u);
  EXPECT_EQ(second.Name, "report.PDF");
  std::optional<Progress> found;
  for (const Progress& p : Reports()) {
    if (p.Final && p.Name == "Report.pdf") found = p;
  }
  ASSERT_TRUE(found);
  const Progress& cancelled = *found;
  EXPECT_EQ(cancelled.Status, kStatusCancelled);
  EXPECT_EQ(cancelled.Distribution, 1u);
  EXPECT_EQ(cancelled.Bytes, 16384);
  EXPECT_FALSE(cancelled.Err);

  EXPECT_EQ(Expect<proto::SyncChunk>().Data.size(), 100u);
  Ack(2, 100, kStatusStored);
  Expect<proto::SyncFree>();
}

TEST_F(LinkSendTest, FilesThatChangeWhileReadFailOrAreCancelled) {
  StartSender();
  struct Case {
    std::string Name;
    std::size_t Told, Has;
  };
  for (const Case& c : {Case{"grew.txt", 100, 150}, Case{"shrank.txt", 100, 50}}) {
    base::Bytes content = Pattern(c.Has);
    ASSERT_TRUE(link_->Push(c.Name, false, 0, [content, told = c.Told] {
      return base::Result<OpenedFile>(
          OpenedFile{std::make_unique<MemoryFile>(content), static_cast<std::int64_t>(told)});
    }));
    Expect<proto::SyncFree>();  // no offer
    const Progress fin = Reports().back();
    EXPECT_EQ(fin.Name, c.Name);
    ASSERT_TRUE(fin.Err);
    EXPECT_EQ(fin.Err->Message(), "file changed while it was read");
    EXPECT_EQ(fin.Status, 0);
  }

  // Shrinking between the hashing and the sending cancels the transfer.
  ASSERT_TRUE(link_->SetHigh(true));
  Expect<proto::SyncPriority>();
  ASSERT_TRUE(link_->Push("cut.bin", false, 0, [] {
    auto f = std::make_unique<MemoryFile>(Pattern(100000));
    f->OnRewind = [](base::Bytes& b) { b.resize(70000); };
    return base::Result<OpenedFile>(OpenedFile{std::move(f), 100000});
  }));
  const auto offer = Expect<proto::SyncOffer>();
  EXPECT_EQ(Expect<proto::SyncChunk>().Data.size(), 65536u);
  EXPECT_EQ(Expect<proto::SyncCancel>().ID, offer.ID);
  Ack(offer.ID, 0, kStatusCancelled);
  ASSERT_TRUE(link_->Push("next.txt", false, 0, OpenMemory({})));
  EXPECT_EQ(Expect<proto::SyncOffer>().Name, "next.txt");  // no SyncFree in between
  const Progress cut = Reports().back();
  EXPECT_EQ(cut.Name, "cut.bin");
  EXPECT_EQ(cut.Status, kStatusCancelled);
}

TEST_F(LinkSendTest, JobsThatCannotBeOpenedOrNamedFailWithoutEndingTheLink) {
  StartSender();
  const base::Error gone("open report.pdf: no such file or directory");
  ASSERT_TRUE(link_->Push("report.pdf", false, 5,
                          [gone] { return base::Result<OpenedFile>(base::Fail(gone)); }));
  Expect<proto::SyncFree>();
  Progress fin = Reports().back();
  ASSERT_TRUE(fin.Err);
  EXPECT_TRUE(base::Is(*fin.Err, gone));
  EXPECT_EQ(fin.Distribution, 5u);

  // A name that the messages cannot carry (not UTF-8) fails its job only; so
  // does the removal of a name the agent refuses (it would end the link).
  ASSERT_TRUE(link_->Push("bad\xff.txt", false, 6, OpenMemory({})));
  ASSERT_TRUE(link_->Push("bad\xfe.txt", true, 0, nullptr));
  for (const char* refused : {"shot 10:42.png", "aux.c", "notes.", "~lock.txt"}) {
    ASSERT_TRUE(link_->Push(refused, true, 0, nullptr));
  }
  ASSERT_TRUE(link_->Push("gone.txt", true, 0, nullptr));
  Expect<proto::SyncFree>();  // after the file job
  EXPECT_EQ(Expect<proto::SyncRemove>().Name, "gone.txt");
  ASSERT_TRUE(link_->Push("after.txt", false, 0, OpenMemory({})));
  EXPECT_EQ(Expect<proto::SyncOffer>().Name, "after.txt");  // no SyncFree after a removal
  const std::vector<Progress> reports = Reports();
  ASSERT_GE(reports.size(), 8u);
  EXPECT_TRUE(reports[1].Err && base::Is(*reports[1].Err, proto::ErrInvalidSyncName));
  for (int i = 2; i < 7; ++i) {
    EXPECT_TRUE(reports[i].Err && base::Is(*reports[i].Err, proto::ErrInvalidSyncName)) << i;
    EXPECT_FALSE(reports[i].Removed) << i;
  }
  EXPECT_TRUE(reports[7].Removed && reports[7].Final && reports[7].Outgoing);
  EXPECT_EQ(reports[7].Name, "gone.txt");
}

TEST_F(LinkSendTest, LowPriorityPausesForTheUserWhileAcknowledgementsStillCount) {
  std::atomic<std::int64_t> busy_ms{0};
  std::atomic<int> asked{0};
  LinkConfig c;
  c.Busy = [&] {
    ++asked;
    return std::chrono::nanoseconds(std::chrono::milliseconds(busy_ms.load()));
  };
  Start(std::move(c));
  Push("busy.bin", Pattern(200000));
  const auto offer = Expect<proto::SyncOffer>();
  EXPECT_EQ(Expect<proto::SyncChunk>().Data.size(), 16384u);  // low priority: 16 KiB
  ASSERT_TRUE(clock_.WaitForTimers(1));                       // the window (16 KiB) is full

  busy_ms = 1000;
  clock_.Advance(50ms);  // the wait for room ends; the user is busy now
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Ack(offer.ID, 16384, kStatusGoOn);  // a quick round trip: the window doubles
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_TRUE(Quiet()) << i;
    clock_.Advance(20ms);
  }
  busy_ms = 0;
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(20ms);
  // Two chunks at once: the acknowledgement taken during the pause made room
  // and grew the window to 32 KiB.
  EXPECT_EQ(Expect<proto::SyncChunk>().Offset, 16384u);
  EXPECT_EQ(Expect<proto::SyncChunk>().Offset, 32768u);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(Quiet());
  EXPECT_GT(asked.load(), 5);

  // High priority from the next chunk on: the chunk already sized goes out
  // at 16 KiB, then 64 KiB chunks up to the 4 MiB limit, far past the window,
  // and the user's input no longer counts.
  busy_ms = 1000;
  ASSERT_TRUE(link_->SetHigh(true));
  EXPECT_TRUE(Expect<proto::SyncPriority>().High);
  const int asked_before = asked.load();
  clock_.Advance(50ms);
  for (const auto& [offset, size] : {std::pair<std::uint64_t, std::size_t>{49152, 16384},
                                     {65536, 65536},
                                     {131072, 65536},
                                     {196608, 3392}}) {
    const auto chunk = Expect<proto::SyncChunk>();
    EXPECT_EQ(chunk.Offset, offset);
    EXPECT_EQ(chunk.Data.size(), size);
  }
  EXPECT_EQ(asked.load(), asked_before);
}

TEST_F(LinkSendTest, HighPriorityKeepsFourMebibytesInFlightInLargeChunks) {
  std::atomic<int> asked{0};
  LinkConfig c;
  c.High = true;
  c.Busy = [&] {
    ++asked;
    return std::chrono::nanoseconds(std::chrono::seconds(1));
  };
  Start(std::move(c));
  EXPECT_TRUE(Quiet());  // the initial priority is not sent
  constexpr std::size_t kSize = 5 << 20;
  const base::Bytes data = Pattern(kSize);
  const base::WallTime pushed = clock_.Wall();
  Push("big.bin", data);
  const auto offer = Expect<proto::SyncOffer>();
  base::Bytes got;
  for (int i = 0; i < 64; ++i) {
    const auto chunk = Expect<proto::SyncChunk>();
    ASSERT_EQ(chunk.Data.size(), 65536u);
    ASSERT_EQ(chunk.Offset, got.size());
    got.insert(got.end(), chunk.Data.View().begin(), chunk.Data.View().end());
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(Quiet());
  clock_.Advance(250ms);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Ack(offer.ID, 65536, kStatusGoOn);
  EXPECT_EQ(Expect<proto::SyncChunk>().Offset, 64u * 65536);  // one more fits
  got.resize(65 * 65536);
  Ack(offer.ID, got.size(), kStatusGoOn);
  for (std::size_t off = got.size(); off < kSize; off += 65536) {
    EXPECT_EQ(Expect<proto::SyncChunk>().Offset, off);
  }
  Ack(offer.ID, kSize, kStatusStored);
  const std::optional<Progress> fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Bytes, static_cast<std::int64_t>(kSize));
  // Reports: the first chunk's, the one 250 ms later, the final one.
  std::vector<std::int64_t> bytes;
  for (const Progress& p : Reports()) bytes.push_back(p.Final ? -1 : p.Bytes);
  EXPECT_EQ(bytes, (std::vector<std::int64_t>{0, 65536, -1}));
  for (const Progress& p : Reports()) EXPECT_EQ(p.Started, pushed);  // the job's start
  EXPECT_EQ(asked.load(), 0);
  // The deciding end tells the other one on every SetHigh.
  ASSERT_TRUE(link_->SetHigh(false));
  EXPECT_FALSE(Expect<proto::SyncPriority>().High);
}

TEST_F(LinkSendTest, AFinalAcknowledgementWhileWaitingForRoomEndsTheTransfer) {
  StartSender();
  Push("refused.bin", Pattern(100000), 8);
  const auto offer = Expect<proto::SyncOffer>();
  Expect<proto::SyncChunk>();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Ack(offer.ID, 0, kStatusNotWritten);
  Expect<proto::SyncFree>();
  const std::optional<Progress> fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, kStatusNotWritten);
  EXPECT_EQ(fin->Bytes, 0);
  EXPECT_EQ(StatusText(fin->Status), "it could not be written there (disk full?)");
}

TEST_F(LinkSendTest, ATransferCutShortByTheChannelGivesNoFinalReport) {
  LinkConfig c;
  c.High = true;
  Start(std::move(c));
  Push("big.bin", Pattern(1 << 20));
  Expect<proto::SyncOffer>();
  Expect<proto::SyncChunk>();
  ASSERT_TRUE(other_->Close());
  EXPECT_EQ(Ended(), "");
  EXPECT_EQ(FinalCount(), 0);
  // Stop after the end is harmless.
  link_->Stop();
  EXPECT_TRUE(link_->Done().Done());
}

}  // namespace
}  // namespace quarn::quarnsync
