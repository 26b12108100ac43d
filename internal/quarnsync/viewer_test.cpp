// The sync service distributing the Sync folder to computers reached through
// real sessions.
#include "internal/quarnsync/viewer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/viewer_test_util.h"

namespace quarn::quarnsync {

// Lets a test reach the link that the service keeps to itself. The pointer is read under the
// viewer's mutex, and the shared copy keeps the link alive after the lock is released, even if the
// service drops it.
struct ViewerTestAccess {
  static std::shared_ptr<Link> LinkOf(Viewer& v, Agent& a) {
    std::lock_guard lock(v.mu_);
    return a.link_;
  }
};

namespace {

using testing::FakeSyncAgentOptions;
using testing::SyncSession;
using testing::ViewerTest;

// The names of the offers a computer's fake agent saw, with their sizes.
std::vector<std::pair<std::string, std::uint64_t>> offersSeen(testing::FakeSyncAgent& agent) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const proto::MessagePtr& m : agent.Seen()) {
    // Messages of other types give a null pointer here and are skipped, so the result holds the
    // offers alone, in the order in which the agent lists them.
    if (const auto* o = proto::MessageAs<proto::SyncOffer>(m)) out.emplace_back(o->Name, o->Size);
  }
  return out;
}

// Traces the pause on a fake clock: 200 ms after the input, 50 ms left once 150 have passed, and
// zero at 210, not a negative rest. An input time that was never set must count as no input.
TEST(ViewerBusyTest, InputPausesSendingForTwoHundredMilliseconds) {
  base::FakeClock clock;
  std::shared_ptr<Viewer> v = NewViewer({.Clock = &clock});
  EXPECT_EQ(v->Busy(), std::chrono::nanoseconds{0}) << "no input yet";
  v->NoteInput();
  EXPECT_EQ(v->Busy(), std::chrono::milliseconds(200));
  clock.Advance(std::chrono::milliseconds(150));
  EXPECT_EQ(v->Busy(), std::chrono::milliseconds(50));
  clock.Advance(std::chrono::milliseconds(60));
  EXPECT_EQ(v->Busy(), std::chrono::nanoseconds{0});
}

// An empty base gives a relative path with no slash in front. A base that already ends in a slash,
// the root included, gets no second one.
TEST(SyncFolderPathTest, OneSlashBetweenTheBaseAndTheFolder) {
  EXPECT_EQ(SyncFolderPath(""), "Quarn Sync");
  EXPECT_EQ(SyncFolderPath("/"), "/Quarn Sync");
  EXPECT_EQ(SyncFolderPath("/home/ana"), "/home/ana/Quarn Sync");
  EXPECT_EQ(SyncFolderPath("/home/ana/"), "/home/ana/Quarn Sync");
}

// Follows one file from the folder to two computers and back out again. The service logs events
// per computer, and the chat joins those of one distribution into a single message.
TEST_F(ViewerTest, AFileReachesEveryLinkedComputerAsOneMessage) {
  start();
  SyncSession& pc1 = attach("PC1");
  SyncSession& pc2 = attach("PC2");
  ASSERT_TRUE(waitState("PC1", "on") && waitState("PC2", "on"));
  // Each agent reports its free space as its link starts; the link goes on.
  ASSERT_TRUE(waitFor([&] { return computerLine("PC1").HasFree && computerLine("PC2").HasFree; }));
  EXPECT_EQ(computerLine("PC1").Free, FakeSyncAgentOptions{}.FreeBytes);
  EXPECT_EQ(computerLine("PC2").Destination, "C:\\Users\\agent\\Quarn Sync");

  // The user's input holds the file back at low priority.
  viewer_->NoteInput();
  put("a.txt", "hello");
  ASSERT_TRUE(waitFor([&] { return eventsOf(kEventSent).size() == 2; }));
  std::vector<Message> chat = Chat(viewer_->Events());
  ASSERT_EQ(chat.size(), 1u);
  // The two links run independently, so either computer may come first in the log and thus in the
  // line.
  EXPECT_TRUE(Line(chat[0]) == "a.txt \u2192 PC1, PC2" || Line(chat[0]) == "a.txt \u2192 PC2, PC1")
      << Line(chat[0]);
  // The arrow with a count stands for one message still under way; once both computers have the
  // file, the label turns into a tick.
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u21911");
  EXPECT_TRUE(pc1.Computer().Sync().Files().empty());

  clock_.Advance(kInputPause);
  EXPECT_EQ(pc1.Computer().Sync().WaitFile("a.txt"), bytesOf("hello"));
  EXPECT_EQ(pc2.Computer().Sync().WaitFile("a.txt"), bytesOf("hello"));
  // A file stored at the agents does not mean that the viewer has logged the end of its transfer
  // yet, so the complete message is waited for separately.
  ASSERT_TRUE(waitFor([&] {
    chat = Chat(viewer_->Events());
    return chat.size() == 1 && chat[0].Complete();
  }));
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u2713");
  const SyncSnapshot s = viewer_->Snapshot();
  EXPECT_EQ(s.Files, 1);
  // The five bytes of "hello" are counted once, although two computers received them.
  EXPECT_EQ(s.Bytes, 5);
  EXPECT_GT(s.Free, 0u);
  EXPECT_EQ(s.Folder, (std::filesystem::canonical(base_.Path()) / "Quarn Sync").string());

  // A removal goes to every linked computer and is logged once sent.
  std::filesystem::remove(syncDir() / "a.txt");
  // One removed event per computer. The set below makes sure that they name both computers and not
  // one of them twice.
  ASSERT_TRUE(waitFor([&] { return eventsOf(kEventRemoved).size() == 2; }));
  std::set<std::string> removed_from;
  for (const Event& e : eventsOf(kEventRemoved)) {
    EXPECT_EQ(e.File, "a.txt");
    EXPECT_TRUE(e.Done);
    removed_from.insert(e.Computer);
  }
  EXPECT_EQ(removed_from, (std::set<std::string>{"PC1", "PC2"}));
  for (SyncSession* s : {&pc1, &pc2}) {
    EXPECT_TRUE(waitFor([&] { return s->Computer().Sync().Removed().size() == 1; }));
    EXPECT_EQ(s->Computer().Sync().Removed(), std::vector<std::string>{"a.txt"});
  }
  EXPECT_EQ(viewer_->Snapshot().Files, 0);
}

// The priority is set before the computer attaches, so the link has to pass it on as its first
// message. Later changes are sent over the running link.
TEST_F(ViewerTest, HighPrioritySentAtLinkStartIgnoresInput) {
  start();
  viewer_->SetHigh(true);
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  testing::FakeSyncAgent& agent = pc1.Computer().Sync();
  ASSERT_TRUE(waitFor([&] { return agent.Priorities().size() == 1; }));
  EXPECT_EQ(agent.Priorities(), std::vector<bool>{true});
  // The fake notes the priority a moment before it files the message it came in.
  ASSERT_TRUE(waitFor([&] { return !agent.Seen().empty(); }));
  const std::vector<proto::MessagePtr> seen = agent.Seen();
  EXPECT_NE(proto::MessageAs<proto::SyncPriority>(seen.front()), nullptr)
      << "the priority before anything else";

  viewer_->NoteInput();
  put("b.txt", "not held back");
  // The fake clock is not advanced after the input, so a file that was held back would never
  // arrive and the wait would fail.
  EXPECT_EQ(agent.WaitFile("b.txt"), bytesOf("not held back"));

  viewer_->SetHigh(false);
  EXPECT_FALSE(viewer_->Snapshot().High);
  // Comparing the whole list also shows that each change was sent once: true at the start of the
  // link, false now.
  EXPECT_TRUE(waitFor([&] { return agent.Priorities() == std::vector<bool>{true, false}; }));
}

// Tests both sides of the limit: 2147483648 bytes is 2 GiB exactly and is offered, one byte more
// is refused before any agent hears of it.
TEST_F(ViewerTest, FilesAboveTwoGibibytesAreRefusedWhileTwoGibibytesAreOffered) {
  start();
  // The agent refuses every offer, so that no byte of the files travels.
  SyncSession& pc1 = attach("PC1", {.Refuse = kStatusTooMany});
  ASSERT_TRUE(waitState("PC1", "on"));
  // Sparse files: their zeros take no room.
  for (const auto& [name, size] : {std::pair<std::string, std::uintmax_t>{"exact.iso", 2147483648},
                                   {"over.iso", 2147483649}}) {
    std::ofstream(syncDir() / name).close();
    std::filesystem::resize_file(syncDir() / name, size);
  }
  // The computer is empty because the file is refused as such, before it is given to any link. The
  // failure of exact.iso below names PC1, since that agent turned it down.
  ASSERT_TRUE(waitLogged([](const Event& e) {
    return e.Kind == kEventFailed && e.File == "over.iso" && e.Computer.empty() && e.Outgoing &&
           e.Reason == "larger than 2 GiB; not sent";
  }));
  ASSERT_TRUE(waitLogged([](const Event& e) {
    return e.Kind == kEventFailed && e.File == "exact.iso" && e.Computer == "PC1" &&
           e.Reason == "more than 256 files there";
  }));
  using Offer = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(offersSeen(pc1.Computer().Sync()), std::vector<Offer>{Offer("exact.iso", 2147483648)});
  // A file that an agent refused still counts as held by the service, while one above the limit is
  // never taken in.
  EXPECT_EQ(viewer_->Snapshot().Files, 1);
  EXPECT_EQ(viewer_->Snapshot().Bytes, 2147483648);
}

// Fills the table to its limit and checks what still works there: a new name is refused, a held
// name may change, and a removal makes room. The many events also overflow the log and a
// subscriber that does not read.
TEST_F(ViewerTest, TheTableHoldsTwoHundredFiftySixNamesAndTheLogFiveHundredEvents) {
  start();
  // A subscriber that never reads.
  Viewer::Subscription idle = viewer_->Subscribe();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  testing::FakeSyncAgent& agent = pc1.Computer().Sync();
  for (int i = 0; i < kMaxHeldFiles; ++i) put(fmt::format("f{:03}.txt", i), "x");
  ASSERT_TRUE(waitFor([&] { return agent.Files().size() == 256; }));

  put("extra.txt", "y");
  ASSERT_TRUE(waitLogged([](const Event& e) {
    return e.Kind == kEventFailed && e.File == "extra.txt" && e.Computer.empty() &&
           e.Reason == "Sync holds more than 256 files; not sent";
  }));
  // The table is full, but this name is already in it. Its new content needs no new place and is
  // sent as usual.
  put("f000.txt", "changed");
  EXPECT_TRUE(waitFor([&] { return agent.Files()["f000.txt"] == bytesOf("changed"); }));

  // The refused file's end sends nothing; a distributed one's a removal.
  std::filesystem::remove(syncDir() / "extra.txt");
  // Removing f001.txt second gives the agent a removal to wait for. Had extra.txt caused one too,
  // it would appear in the list compared below.
  std::filesystem::remove(syncDir() / "f001.txt");
  ASSERT_TRUE(waitFor([&] { return !agent.Removed().empty(); }));
  EXPECT_EQ(agent.Removed(), std::vector<std::string>{"f001.txt"});
  EXPECT_EQ(viewer_->Snapshot().Files, 255);

  // Every file was queued and stored: more events than the log keeps, and
  // more than the idle subscriber's channel holds.
  EXPECT_EQ(viewer_->Events().size(), kMaxEvents);
  EXPECT_EQ(idle.Events->Size(), kSubscriberBacklog);
  idle.Unsubscribe();
  // A second call must do no harm, and the channel must be closed afterwards so that a reader does
  // not wait for ever.
  idle.Unsubscribe();
  EXPECT_TRUE(idle.Events->Closed());
}

// Fills the link's queue directly and then lets the service add a file in the ordinary way. The
// refusal must appear as a failed event with a number, a size and the computer's name.
TEST_F(ViewerTest, AFullLinkQueueRefusesTheFile) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  testing::FakeSyncAgent& agent = pc1.Computer().Sync();
  // The user's input holds the first job in its transfer; 512 more wait.
  viewer_->NoteInput();
  std::shared_ptr<Link> link = ViewerTestAccess::LinkOf(*viewer_, *pc1.AgentOf());
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->Push("held.bin", false, 0, testing::OpenMemory(bytesOf("h"))));
  // Once its offer is seen, held.bin has left the queue and is being transferred. Without this
  // wait it could still take up a waiting place, and the last push of the loop would be refused.
  ASSERT_TRUE(waitFor([&] { return offersSeen(agent).size() == 1; }));
  for (std::size_t i = 0; i < kMaxQueued; ++i) {
    ASSERT_TRUE(link->Push(fmt::format("q{}.bin", i), false, 0, testing::OpenMemory({})));
  }
  put("a.txt", "a");
  ASSERT_TRUE(waitLogged([](const Event& e) {
    return e.Kind == kEventFailed && e.File == "a.txt" && e.Computer == "PC1" && e.Outgoing &&
           e.Done && e.Distribution != 0 && e.Size == 1 && e.Reason == "too many waiting transfers";
  }));
}

// Changes a file in the middle of its transfer. The old round must end as cancelled and the new
// content must go out as a round of its own, shown as a second message in the chat.
TEST_F(ViewerTest, AFileChangedWhileSentGoesAgainUnderANewNumber) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  testing::FakeSyncAgent& agent = pc1.Computer().Sync();
  viewer_->NoteInput();
  put("a.txt", "first");
  // The offer shows that the transfer has started, so the change below meets a running transfer
  // and not one that still waits.
  ASSERT_TRUE(waitFor([&] { return offersSeen(agent).size() == 1; }));
  const std::uint64_t first = eventsOf(kEventSent).at(0).Distribution;

  put("a.txt", "second version");
  ASSERT_TRUE(waitLogged([&](const Event& e) { return e.Cancelled; }));
  // The clock moves on only after the cancel is logged. Earlier, the first version could run to
  // its end and there would be nothing to stop.
  clock_.Advance(kInputPause);
  EXPECT_TRUE(waitFor([&] { return agent.Files()["a.txt"] == bytesOf("second version"); }));
  EXPECT_TRUE(agent.WaitReport([](const Progress& p) {
    return !p.Outgoing && p.Final && p.Status == kStatusCancelled;
  })) << "the running transfer was stopped";
  ASSERT_TRUE(waitFor([&] {
    const std::vector<Message> chat = Chat(viewer_->Events());
    return chat.size() == 2 && chat[1].Complete();
  }));

  // The first round ends with its cancel: the link's late report of it is
  // dropped.
  std::vector<Event> rounds[2];
  for (const Event& e : viewer_->Events()) rounds[e.Distribution == first ? 0 : 1].push_back(e);
  // Exactly two events: the start and the cancel. A third would be the link's own report of the
  // stopped transfer slipping through.
  ASSERT_EQ(rounds[0].size(), 2u);
  EXPECT_FALSE(rounds[0][0].Done);
  EXPECT_TRUE(rounds[0][1].Cancelled && rounds[0][1].Done && !rounds[0][1].Verified);
  EXPECT_GT(rounds[1].front().Distribution, first);
  EXPECT_TRUE(rounds[1].back().Verified);
  const std::vector<Message> chat = Chat(viewer_->Events());
  // A cancelled message is neither under way nor complete; it must not keep the arrow on the
  // button or count as delivered.
  EXPECT_FALSE(chat[0].Moving());
  EXPECT_FALSE(chat[0].Complete());
}

}  // namespace
}  // namespace quarn::quarnsync
