// The receiving side of a link: the test plays the sending end.
#include <gtest/gtest.h>

#include "internal/proto/core_messages.h"
#include "internal/quarnsync/link.h"
#include "internal/quarnsync/link_test_util.h"

namespace quarn::quarnsync {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::TestSink;

// Plays the sending end against a link whose files go to sink_. The config takes the sink pointer
// when the link starts, so a test that needs another sink or other settings has to put them in
// place before StartReceiver.
class LinkReceiveTest : public testing::LinkFixture {
 protected:
  // A receiving end as the agent runs it (it reports its free space) or as
  // the viewer does (it does not).
  void StartReceiver(bool free_bytes = true) {
    LinkConfig c;
    c.Sink = sink_;
    if (free_bytes) c.FreeBytes = [] { return std::uint64_t{777}; };
    Start(std::move(c));
    // The first report is taken off here, so that a test's next Expect meets the answer to its own
    // message.
    if (free_bytes) {
      EXPECT_EQ(Expect<proto::SyncFree>().Bytes, 777u);  // when the link starts
    }
  }

  // Tests that loop over cases put a new sink here each time; otherwise counts such as Aborts
  // would carry over from one case to the next.
  std::shared_ptr<TestSink> sink_ = std::make_shared<TestSink>();
};

// With a size of 0 there is no chunk to wait for, so the offer alone leads through Verify and
// Commit to the final acknowledgement.
TEST_F(LinkReceiveTest, AnEmptyOfferIsVerifiedAndStoredAtOnce) {
  StartReceiver();
  Offer(1, "empty.txt", {});
  const auto ack = Expect<proto::SyncAck>();
  EXPECT_EQ(ack.ID, 1u);
  EXPECT_EQ(ack.Written, 0u);
  EXPECT_EQ(ack.Status, kStatusStored);
  Expect<proto::SyncFree>();  // after each incoming file
  const TestSink::Record seen = sink_->Seen();
  EXPECT_EQ(seen.Verifies, 1);
  EXPECT_EQ(seen.Committed, std::vector<std::string>{"empty.txt"});
  const std::optional<Progress> fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_FALSE(fin->Outgoing);
  EXPECT_EQ(fin->Status, kStatusStored);
  EXPECT_EQ(fin->Stored, "stored-empty.txt");
  EXPECT_EQ(fin->Size, 0);
}

// Tells refusals by the link itself, for size or name, from those by the sink. The sink refuses
// whatever reaches it, so kStatusTooMany shows that an offer passed the link's own checks.
TEST_F(LinkReceiveTest, OffersRefusedAtOnceAndTheOneAfterIsAccepted) {
  sink_->Refuse = kStatusTooMany;
  StartReceiver();
  struct Case {
    std::string Name;
    std::uint64_t Size;
    std::uint8_t Status;
    bool Begun;  // the sink was asked
  };
  // The first two sizes sit on either side of kMaxFileSize: 2147483648 is still passed on, one
  // byte more is not. A colon and the device name CON, even with an extension, are not usable in
  // Windows file names.
  const Case cases[] = {
      {"big.iso", 2147483649ull, kStatusTooLarge, false},
      {"exact.iso", 2147483648ull, kStatusTooMany, true},
      {"a:b.txt", 10, kStatusBadName, false},
      {"CON.txt", 10, kStatusBadName, false},
      {"fine.txt", 10, kStatusTooMany, true},
  };
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    const std::size_t before = sink_->Seen().Begun.size();
    proto::SyncOffer o;
    o.ID = ++id;
    o.Size = c.Size;
    o.Name = c.Name;
    Send(o);
    const auto ack = Expect<proto::SyncAck>();
    EXPECT_EQ(ack.ID, id) << c.Name;
    EXPECT_EQ(ack.Status, c.Status) << c.Name;
    EXPECT_EQ(ack.Written, 0u) << c.Name;
    EXPECT_EQ(sink_->Seen().Begun.size(), before + (c.Begun ? 1 : 0)) << c.Name;
    // A refused offer is followed by a free-space report as well, which has to be read before the
    // next case.
    Expect<proto::SyncFree>();
  }
  // Refusals are reported to the owner as final too, one for each of the five offers; the last is
  // fine.txt with its size of 10.
  EXPECT_EQ(FinalCount(), 5);
  EXPECT_EQ(Reports().back().Size, 10);
}

// Sends 20000 bytes as chunks of 16384 and 3616 and makes a different step fail in each case.
// Every outcome except a stored file must abort the incoming file exactly once, even when it was
// Commit that failed.
TEST_F(LinkReceiveTest, EveryWayAFileEndsGivesItsStatus) {
  struct Case {
    std::string What;
    std::function<void(TestSink&)> Set;
    std::uint8_t Status;
    std::uint64_t Written;
    bool Aborted;
    bool FirstChunkEnds = false;
  };
  // Written counts the bytes that reached the file, not what was kept, so it is 20000 for a
  // damaged file and 0 when the first write fails. ErrStopped from Commit becomes
  // kStatusCancelled, while another Commit error becomes kStatusNotWritten.
  const Case cases[] = {
      {"stored", [](TestSink&) {}, kStatusStored, 20000, false},
      {"write fails", [](TestSink& s) { s.WriteFails = true; }, kStatusNotWritten, 0, true, true},
      {"damaged", [](TestSink& s) { s.Verify = TestSink::Verdict::kMismatch; }, kStatusDamaged,
       20000, true},
      {"check fails", [](TestSink& s) { s.Verify = TestSink::Verdict::kError; }, kStatusNotWritten,
       20000, true},
      {"sync stopped", [](TestSink& s) { s.CommitError = ErrStopped; }, kStatusCancelled, 20000,
       true},
      {"commit fails", [](TestSink& s) { s.CommitError = base::Error("no free name in Inbound"); },
       kStatusNotWritten, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sink_ = std::make_shared<TestSink>();
    c.Set(*sink_);
    StartReceiver();
    const base::Bytes data = Pattern(20000);
    Offer(7, "data.bin", data);
    Chunk(7, 0, base::ByteView(data).first(16384));
    // When the write fails, the first chunk already gets the final status, so there is no
    // intermediate acknowledgement to read and no second chunk to send.
    if (!c.FirstChunkEnds) {
      const auto mid = Expect<proto::SyncAck>();
      EXPECT_EQ(mid.Status, kStatusGoOn);
      EXPECT_EQ(mid.Written, 16384u);
      Chunk(7, 16384, base::ByteView(data).subspan(16384));
    }
    // The second chunk brings the count to the offered size, and that alone completes the file;
    // the sender sends no closing message.
    const auto ack = Expect<proto::SyncAck>();
    EXPECT_EQ(ack.Status, c.Status);
    EXPECT_EQ(ack.Written, c.Written);
    Expect<proto::SyncFree>();
    EXPECT_EQ(sink_->Seen().Aborts, c.Aborted ? 1 : 0);
    if (c.Status == kStatusStored) {
      EXPECT_EQ(sink_->Seen().Data, data);
    }
    const std::optional<Progress> fin = Final();
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->Status, c.Status);
    EXPECT_EQ(fin->Bytes, static_cast<std::int64_t>(c.Written));
    EXPECT_EQ(fin->Stored, c.Status == kStatusStored ? "stored-data.bin" : "");
    // A chunk for the ended transfer is dropped; the link goes on.
    Chunk(7, c.Written, base::ByteView(data).first(1));
    // The next acknowledgement carries ID 8, so the late chunk for 7 was not answered.
    Offer(8, "next.txt", {});
    EXPECT_EQ(Expect<proto::SyncAck>().ID, 8u);
    link_->Stop();
    EXPECT_EQ(Ended(), "");
  }
}

// Mixes messages for unknown IDs with a real transfer. They must neither end the link nor be
// answered nor add to the count of the file under way.
TEST_F(LinkReceiveTest, StrayChunksAndCancelsAreDroppedAndACancelEndsTheFile) {
  StartReceiver(/*free_bytes=*/false);
  const base::Bytes data = Pattern(40000);
  Chunk(3, 0, base::ByteView(data).first(100));  // no transfer yet
  Offer(3, "c.bin", data);
  Chunk(4, 0, base::ByteView(data).first(100));  // another ID
  proto::SyncCancel other;
  other.ID = 4;
  Send(other);
  Chunk(3, 0, base::ByteView(data).first(16384));
  // The first answer is for ID 3 with exactly 16384 bytes, so the two stray chunks of 100 bytes
  // were neither acknowledged nor counted.
  auto mid = Expect<proto::SyncAck>();
  EXPECT_EQ(mid.ID, 3u);
  EXPECT_EQ(mid.Written, 16384u);
  proto::SyncCancel cancel;
  cancel.ID = 3;
  Send(cancel);
  // A cancel is answered with a final acknowledgement that gives the bytes written up to then.
  auto fin = Expect<proto::SyncAck>();
  EXPECT_EQ(fin.Status, kStatusCancelled);
  EXPECT_EQ(fin.Written, 16384u);
  EXPECT_EQ(sink_->Seen().Aborts, 1);
  // Cancels and chunks of the ended transfer are dropped too; without
  // FreeBytes this end never reports free space.
  Send(cancel);
  Chunk(3, 16384, base::ByteView(data).first(100));
  Offer(5, "after.txt", {});
  EXPECT_EQ(Expect<proto::SyncAck>().ID, 5u);
  EXPECT_TRUE(Quiet());
}

// Chunks 0 and 1 arrive at 0 ms, chunk 2 at 249 ms, chunks 3 and 4 at 250 ms. The first is
// reported at 1000 bytes, the next report is due at 250 ms with 4000, and the last chunk is
// reported at once because it ends the file.
TEST_F(LinkReceiveTest, ReportsComeAtMostEveryQuarterSecondPerFileTheFirstAlways) {
  StartReceiver(/*free_bytes=*/false);
  const base::Bytes data = Pattern(5 * 1000);
  const base::WallTime offered = clock_.Wall();
  Offer(1, "slow.bin", data);
  auto chunk_at = [&](int i) {
    Chunk(1, static_cast<std::uint64_t>(i) * 1000, base::ByteView(data).subspan(i * 1000, 1000));
  };
  chunk_at(0);
  // Waiting for each acknowledgement makes sure the chunk was handled before the clock moves on;
  // otherwise it could be counted at a later time.
  Expect<proto::SyncAck>();
  chunk_at(1);
  Expect<proto::SyncAck>();
  clock_.Advance(249ms);
  chunk_at(2);
  Expect<proto::SyncAck>();
  clock_.Advance(1ms);
  chunk_at(3);
  Expect<proto::SyncAck>();
  chunk_at(4);
  Expect<proto::SyncAck>();
  std::vector<std::int64_t> bytes;
  // Final reports are entered as negative numbers, so one list checks the counts, their order and
  // which of them was final.
  for (const Progress& p : Reports()) bytes.push_back(p.Final ? -p.Bytes : p.Bytes);
  EXPECT_EQ(bytes, (std::vector<std::int64_t>{1000, 4000, -5000}));
  for (const Progress& p : Reports()) EXPECT_EQ(p.Started, offered);  // the offer's arrival
}

// Each script breaks one rule, and the link must end with that rule's text. Callbacks left out of
// the config are part of the setup: without Priority, Remove or Free the matching message is
// itself a violation.
TEST_F(LinkReceiveTest, ProtocolViolationsEndTheLinkWithTheirText) {
  struct Case {
    std::string What;
    std::function<void()> Script;
    std::string Err;
    bool NoSink = false;
  };
  const base::Bytes data = Pattern(100);
  const Case cases[] = {
      {"chunk at a wrong offset",
       [&] {
         Offer(1, "a.bin", data);
         Chunk(1, 1, base::ByteView(data).first(10));
       },
       "sync chunk out of order"},
      {"chunk past the size",
       [&] {
         Offer(1, "a.bin", base::ByteView(data).first(50));
         // The offset is right here, but 51 bytes do not fit in the offered 50; this gives the
         // same text as a wrong offset.
         Chunk(1, 0, base::ByteView(data).first(51));
       },
       "sync chunk out of order"},
      {"priority at the deciding end",
       [&] {
         proto::SyncPriority p;
         p.High = true;
         Send(p);
       },
       "unexpected sync priority"},
      {"removal at an end without Remove",
       [&] {
         proto::SyncRemove r;
         r.Name = "old.txt";
         Send(r);
       },
       "unexpected sync removal"},
      {"free space at an end without Free",
       [&] {
         proto::SyncFree f;
         f.Bytes = 5;
         Send(f);
       },
       "unexpected sync free space"},
      {"offer at an end without a sink", [&] { Offer(1, "a.bin", data); }, "unexpected sync offer",
       true},
      {"second offer before the first ended",
       [&] {
         Offer(1, "a.bin", data);
         Offer(2, "a.bin", data);
       },
       "sync offer before the previous transfer ended"},
      {"acknowledgement flood",
       [&] {
         // One more than kMaxUnreadAcks. No file is being sent, so nothing uses them up and the
         // last one finds the backlog full.
         for (int i = 0; i < 1025; ++i) Ack(9, 0, 0);
       },
       "too many sync acknowledgements"},
      {"another kind", [&] { Send(proto::Ping{}); },
       "unexpected message proto::Ping on the sync connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    sink_ = std::make_shared<TestSink>();
    LinkConfig config;
    if (!c.NoSink) config.Sink = sink_;
    Start(std::move(config));
    c.Script();
    EXPECT_EQ(Ended(), c.Err);
    // A file cut short is dropped without a final answer.
    EXPECT_EQ(static_cast<std::size_t>(sink_->Seen().Aborts), sink_->Seen().Begun.size());
    // A transfer cut off by a violation brings no final report either; the owner learns of it from
    // the link's error.
    EXPECT_EQ(FinalCount(), 0);
  }
}

// The counterpart of the flood: exactly 1024 unread acknowledgements fit, and the link still
// answers an offer that comes after them.
TEST_F(LinkReceiveTest, AcknowledgementsUpToTheBacklogAreKept) {
  StartReceiver(/*free_bytes=*/false);
  for (int i = 0; i < 1024; ++i) Ack(9, 0, 0);
  Offer(1, "x.txt", {});  // handled after all the acknowledgements
  EXPECT_EQ(Expect<proto::SyncAck>().ID, 1u);
  link_->Stop();
  EXPECT_EQ(Ended(), "");
}

// A closed channel is a normal end, even with only 20000 of 30000 bytes received. The partial file
// is aborted, and no final report is made for it.
TEST_F(LinkReceiveTest, TheOtherEndClosingEndsTheLinkWithoutAnErrorAndDropsTheFile) {
  StartReceiver();
  const base::Bytes data = Pattern(30000);
  Offer(1, "cut.bin", data);
  Chunk(1, 0, base::ByteView(data).first(20000));
  Expect<proto::SyncAck>();
  ASSERT_TRUE(other_->Close());
  EXPECT_EQ(Ended(), "");
  EXPECT_EQ(sink_->Seen().Aborts, 1);
  EXPECT_EQ(FinalCount(), 0);
}

TEST_F(LinkReceiveTest, TheAgentsEndFollowsPriorityRemovalsAndFreeSpace) {
  std::vector<std::string> removed;
  std::vector<bool> priorities;
  std::vector<std::uint64_t> free;
  // The callbacks run on the link's tasks while the test thread reads these lists, so both sides
  // take this lock.
  std::mutex mu;
  LinkConfig c;
  c.Remove = [&](const std::string& n) {
    std::lock_guard lock(mu);
    removed.push_back(n);
  };
  c.Priority = [&](bool h) {
    std::lock_guard lock(mu);
    priorities.push_back(h);
  };
  c.Free = [&](std::uint64_t b) {
    std::lock_guard lock(mu);
    free.push_back(b);
  };
  Start(std::move(c));
  proto::SyncPriority p;
  p.High = true;
  Send(p);
  proto::SyncRemove r;
  r.Name = "Old Report.pdf";
  Send(r);
  proto::SyncFree f;
  f.Bytes = 123456;
  Send(f);
  // An end that follows the priority sends none on SetHigh.
  ASSERT_TRUE(link_->SetHigh(false));
  // A name with a colon is refused even though Remove is set, with the same text as at an end
  // without it. Messages are handled in order, so once this one has ended the link the three valid
  // ones before it have reached their callbacks.
  r.Name = "bad:name";
  Send(r);
  EXPECT_EQ(Ended(), "unexpected sync removal");
  EXPECT_TRUE(Quiet());
  std::lock_guard lock(mu);
  EXPECT_EQ(removed, std::vector<std::string>{"Old Report.pdf"});
  // Only the other end's message is listed: the link's own SetHigh(false) does not call Priority.
  EXPECT_EQ(priorities, std::vector<bool>{true});
  EXPECT_EQ(free, std::vector<std::uint64_t>{123456});
}

// Runs similar violations through FakeSyncAgent instead of single test messages, then turns to the
// sending side with an agent that refuses what it is offered.
TEST_F(LinkReceiveTest, TheFakeAgentsMisbehaviourMeetsTheProtocolsAnswers) {
  const base::Bytes data = Pattern(5000);
  struct Case {
    std::string What;
    std::function<void(testing::FakeSyncAgent&)> Script;
    std::string Err;
  };
  const Case cases[] = {
      {"wrong offset",
       [&](testing::FakeSyncAgent& a) {
         ASSERT_TRUE(a.SendOffer(1, "a.bin", data));
         ASSERT_TRUE(a.SendChunk(1, 5, data));
       },
       "sync chunk out of order"},
      {"stray kind", [](testing::FakeSyncAgent& a) { ASSERT_TRUE(a.Send(proto::Pong{})); },
       "unexpected message proto::Pong on the sync connection"},
      {"acknowledgement flood",
       [](testing::FakeSyncAgent& a) { ASSERT_TRUE(a.FloodAcks(1, 1025)); },
       "too many sync acknowledgements"},
      {"second offer of a name",
       [&](testing::FakeSyncAgent& a) {
         ASSERT_TRUE(a.SendOffer(1, "a.bin", data));
         ASSERT_TRUE(a.SendOffer(2, "a.bin", data));
       },
       "sync offer before the previous transfer ended"},
      {"cancel",
       [&](testing::FakeSyncAgent& a) {
         ASSERT_TRUE(a.SendOffer(1, "a.bin", data));
         ASSERT_TRUE(a.SendChunk(1, 0, base::ByteView(data).first(100)));
         proto::SyncCancel c;
         c.ID = 1;
         ASSERT_TRUE(a.Send(c));
         // The answer to the cancel must be seen before the stray Pong goes out, because the Pong
         // ends the link. The check for an empty list comes first since back() needs an element.
         EXPECT_TRUE(a.WaitSeen([](const std::vector<proto::MessagePtr>& seen) {
           const auto* ack = seen.empty() ? nullptr : proto::MessageAs<proto::SyncAck>(seen.back());
           return ack != nullptr && ack->Status == kStatusCancelled && ack->Written == 100;
         }));
         ASSERT_TRUE(a.Send(proto::Pong{}));  // ends the link
       },
       "unexpected message proto::Pong on the sync connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    testing::FakeSyncAgent agent;
    sink_ = std::make_shared<TestSink>();
    LinkConfig config;
    config.Sink = sink_;
    // Without Free, a free-space report from the agent would end the link with a different error
    // from the one expected.
    config.Free = [](std::uint64_t) {};
    Start(std::move(config), &agent);
    c.Script(agent);
    EXPECT_EQ(Ended(), c.Err);
    EXPECT_EQ(static_cast<std::size_t>(sink_->Seen().Aborts), sink_->Seen().Begun.size());
    // link_ belongs to the fixture and outlasts this round, while the agent does not, so the link
    // is stopped before the agent is destroyed.
    link_->Stop();
  }

  // An agent that refuses every file with a chosen status.
  testing::FakeSyncAgent refusing({.Refuse = kStatusTooMany});
  LinkConfig config;
  config.Free = [](std::uint64_t) {};
  Start(std::move(config), &refusing);
  // This link only sends, so it needs no sink. The agent's refusal of the offer comes back as the
  // job's final status, and the 256 in its text is kMaxHeldFiles.
  ASSERT_TRUE(link_->Push("one too many.txt", false, 1, testing::OpenMemory(data)));
  const std::optional<Progress> fin = Final();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->Status, kStatusTooMany);
  EXPECT_EQ(StatusText(fin->Status), "more than 256 files there");
  EXPECT_TRUE(refusing.Files().empty());
}

}  // namespace
}  // namespace quarn::quarnsync
