/*
 * Tests the fold and its text through the public functions only. Small builders make events shaped
 * like the log's, each test folds a list of them with Chat(), and the checks read the messages
 * back mostly as headlines, details and button labels. Times are left unset unless chatTimed()
 * sets them, so tests without it cannot show durations or new failures. Several tests append to
 * the same log and fold it again, which works because Chat() starts from nothing each time.
 */
#include "internal/quarnsync/chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::quarnsync {
namespace {

using namespace std::chrono_literals;

// A moment `ms` milliseconds into the test's day.
base::WallTime chatAt(int ms) {
  // A fixed base keeps results independent of the clock, and even chatAt(0) differs from the zero
  // time that means "not set".
  return base::WallTime(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(ms);
}

// Events as the service logs them.
Event chatSent(std::string file, std::uint64_t distribution, std::string computer,
               std::int64_t bytes, std::int64_t size, bool done = false, bool verified = false) {
  return Event{.Kind = EventKind(kEventSent),
               .Distribution = distribution,
               .Outgoing = true,
               .File = std::move(file),
               .Computer = std::move(computer),
               .Bytes = bytes,
               .Size = size,
               .Done = done,
               .Verified = verified};
}

// Verified follows done, so a finished incoming file counts as complete. No round is set, as
// incoming messages are matched by computer alone.
Event chatReceived(std::string file, std::string computer, std::int64_t bytes, std::int64_t size,
                   bool done = false) {
  return Event{.Kind = EventKind(kEventReceived),
               .File = std::move(file),
               .Computer = std::move(computer),
               .Bytes = bytes,
               .Size = size,
               .Done = done,
               .Verified = done};
}

// For kinds that report no progress. `outgoing` matters only for failures, where it picks the
// arrow and the transfer to end.
Event chatEvent(std::string_view kind, std::string file, std::string computer,
                std::string reason = "", bool outgoing = true) {
  return Event{.Kind = EventKind(kind),
               .Outgoing = outgoing,
               .File = std::move(file),
               .Computer = std::move(computer),
               .Reason = std::move(reason)};
}

// A negative started_ms leaves Started unset, while 0 is a real moment.
Event chatTimed(Event e, int at_ms, int started_ms = -1) {
  e.Time = chatAt(at_ms);
  if (started_ms >= 0) e.Started = chatAt(started_ms);
  return e;
}

std::vector<std::string> chatLines(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(Line(m));
  return out;
}

TEST(ChatTest, SizesInStepsOfAThousand) {
  // Covers both sides of each rule: the step at 1000, the dropped ".0", rounding up to the next
  // hundred or thousand within a unit, and the stop at TB.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1500, "1.5 KB"},
      {99999, "100 KB"},
      {150000, "150 KB"},
      {999999, "1000 KB"},
      {2500000000, "2.5 GB"},
      {1000000000000000, "1000 TB"},
      {2147483648, "2.1 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Size(bytes), text) << bytes;
}

// The negative value and 9960ms pin the edges: the first takes the shortest text, the second keeps
// its decimal although it rounds to 10.
TEST(ChatTest, Durations) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {50ms, "< 0.1 s"},  {-1s, "< 0.1 s"},  {100ms, "0.1 s"},        {2340ms, "2.3 s"},
      {9960ms, "10.0 s"}, {42400ms, "42 s"}, {125900ms, "2 min 5 s"}, {3600s, "60 min 0 s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(Duration(d), text) << d.count();
}

TEST(ChatTest, OneRoundToTwoComputersIsOneMessageUntilBothStoredIt) {
  // The third event spells the name in capitals, yet must update PC1's target in the same message;
  // the headline keeps the first spelling.
  std::vector<Event> log = {
      chatTimed(chatSent("a.txt", 7, "PC1", 0, 1500), 0),
      chatTimed(chatSent("a.txt", 7, "PC2", 0, 1500), 0),
      chatTimed(chatSent("A.TXT", 7, "PC1", 500, 1500), 300, 100),
  };
  std::vector<Message> chat = Chat(log);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].Kind, MessageKind::kMessageOutgoing);
  EXPECT_EQ(Line(chat[0]), "a.txt \u2192 PC1, PC2");
  EXPECT_EQ(chat[0].Targets[0].Bytes, 500);
  EXPECT_TRUE(chat[0].Moving());
  // No duration yet, although a start is known: the message is not complete.
  EXPECT_EQ(Detail(chat[0]), "1.5 KB");
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u21911");

  // Reports done with only 1000 of 1500 bytes, to show that the fold fills in the rest.
  log.push_back(chatTimed(chatSent("a.txt", 7, "PC1", 1000, 1500, true, true), 2000, 100));
  EXPECT_EQ(ButtonLabel(Chat(log), {}), "Sync \u21911") << "PC2 still has it coming";
  log.push_back(chatTimed(chatSent("a.txt", 7, "PC2", 1500, 1500, true, true), 2440, 200));
  chat = Chat(log);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_TRUE(chat[0].Complete());
  EXPECT_EQ(chat[0].Targets[0].Bytes, 1500) << "a done target counts its whole size";
  // PC1 started at 100 and PC2 at 200; the earlier one counts for the whole message.
  EXPECT_EQ(chat[0].Started, chatAt(100));
  // From 100 to 2440 is 2340 ms, shown as 2.3 s.
  EXPECT_EQ(Detail(chat[0]), "1.5 KB \u00b7 2.3 s");
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u2713");
}

// Round 2 opens a second message for a.txt. For b.txt, without a round, the unfinished event after
// a done one opens another, and the last event completes that one instead of opening a fifth.
TEST(ChatTest, ANewRoundOrARepeatWithoutRoundOpensANewMessage) {
  const std::vector<Event> log = {
      chatSent("a.txt", 1, "PC1", 10, 10, true, true),
      chatSent("a.txt", 2, "PC1", 0, 12),
      chatSent("b.txt", 0, "PC1", 5, 5, true, true),
      chatSent("b.txt", 0, "PC1", 0, 5),  // a target already done gets it again
      chatSent("b.txt", 0, "PC1", 5, 5, true, true),
  };
  const std::vector<Message> chat = Chat(log);
  ASSERT_EQ(chat.size(), 4u);
  EXPECT_TRUE(chat[0].Complete());
  EXPECT_TRUE(chat[1].Moving());
  EXPECT_TRUE(chat[2].Complete());
  EXPECT_TRUE(chat[3].Complete());
  // Only round 2 of a.txt is still moving.
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u21911");
}

TEST(ChatTest, ACancelledTargetIsDoneButNotVerified) {
  // The cancel event carries 0 bytes, so the check for 2000 below proves that its counts are
  // ignored.
  Event cancelled = chatSent("a.txt", 3, "PC1", 0, 4000, true);
  cancelled.Cancelled = true;
  const std::vector<Message> chat = Chat({
      chatTimed(chatSent("a.txt", 3, "PC1", 0, 4000), 0),
      chatTimed(chatSent("a.txt", 3, "PC1", 2000, 4000), 500, 100),
      chatTimed(cancelled, 900),
  });
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_FALSE(chat[0].Moving());
  EXPECT_FALSE(chat[0].Complete());
  EXPECT_EQ(chat[0].Targets[0].Bytes, 2000) << "a cancel changes nothing but the end";
  EXPECT_EQ(Detail(chat[0]), "4 KB") << "the size without a duration";
  // A cancel is not a failure message, so the button shows the check mark.
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u2713");
}

TEST(ChatTest, IncomingFilesMakeAMessageEachNamedAsStored) {
  std::vector<Event> log;
  for (const char* name : {"report.pdf", "report.pdf", "notes.txt"}) {
    log.push_back(chatReceived(name, "PC1", 100, 300));
    // All bytes are there but the event is not done, so the message must stay open for the next
    // one.
    log.push_back(chatReceived(name, "PC1", 300, 300, false));
    Event done = chatReceived(name, "PC1", 300, 300, true);
    done.File = std::string("PC1-") + name;
    log.push_back(done);
  }
  // The last done event gets a name unlike the one sent, and the headline must follow it.
  log.back().File = "PC1-notes (2).txt";
  std::vector<Message> chat = Chat(log);
  EXPECT_EQ(chatLines(chat), (std::vector<std::string>{
                                 "PC1-report.pdf \u2190 PC1",
                                 "PC1-report.pdf \u2190 PC1",
                                 "PC1-notes (2).txt \u2190 PC1",
                             }));
  for (const Message& m : chat) EXPECT_TRUE(m.Complete()) << Line(m);

  // Two computers sending at once make a message each; with a file going out
  // as well the button counts both ways.
  chat = Chat({chatReceived("x.bin", "PC1", 1, 9), chatReceived("y.bin", "PC2", 1, 9),
               chatReceived("x.bin", "PC1", 5, 9), chatSent("z.bin", 4, "PC1", 0, 9)});
  EXPECT_EQ(chatLines(chat),
            (std::vector<std::string>{"x.bin \u2190 PC1", "y.bin \u2190 PC2", "z.bin \u2192 PC1"}));
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u21911 \u21932");
  // Drops z.bin, the only outgoing message, so just the two incoming ones are counted.
  chat.pop_back();
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u21932");
}

TEST(ChatTest, FailuresNameTheComputerAndEndItsTransfer) {
  std::vector<Event> log = {
      chatSent("a.txt", 5, "PC1", 0, 10),
      chatReceived("b.txt", "PC2", 3, 10),
      chatTimed(chatEvent(kEventFailed, "a.txt", "PC1", "it failed"), 1000),
      chatTimed(chatEvent(kEventFailed, "b.txt", "PC2", "cancelled", false), 1000),
      chatTimed(chatEvent(kEventFailed, "big.iso", "", "larger than 2 GiB; not sent"), 1000),
  };
  // The failure must carry the round of the sent event, or it would not find that transfer and PC1
  // would still be moving.
  log[2].Distribution = 5;
  const std::vector<Message> chat = Chat(log);
  EXPECT_EQ(chatLines(chat), (std::vector<std::string>{
                                 "a.txt \u2192 PC1",
                                 "b.txt \u2190 PC2",
                                 "! a.txt \u2192 PC1: it failed",
                                 "! b.txt \u2190 PC2: cancelled",
                                 "! big.iso: larger than 2 GiB; not sent",
                             }));
  // The failed transfers keep their own messages, now ended; the failures follow as separate ones.
  EXPECT_FALSE(chat[0].Moving());
  EXPECT_FALSE(chat[0].Complete());
  EXPECT_FALSE(chat[1].Moving());
  EXPECT_EQ(Detail(chat[2]), "");
  // The failures are at 1000: later than 999, but not later than 1000, as the comparison is
  // strict.
  EXPECT_EQ(ButtonLabel(chat, chatAt(999)), "Sync !");
  EXPECT_EQ(ButtonLabel(chat, chatAt(1000)), "Sync \u2713") << "seen failures are not new";

  // The next incoming file of PC2 opens a new message.
  log.push_back(chatReceived("c.txt", "PC2", 1, 10));
  EXPECT_EQ(Line(Chat(log).back()), "c.txt \u2190 PC2");
}

TEST(ChatTest, RemovalsInARowMakeOneNoteAndDisconnectionsTheirOwn) {
  // The repeated PC2 must be listed once. The disconnection breaks the run, so PC3 gets a new note
  // for the same file, and "A.txt" gets its own because notes compare names exactly.
  const std::vector<Message> chat = Chat({
      chatEvent(kEventRemoved, "a.txt", "PC1"),
      chatEvent(kEventRemoved, "a.txt", "PC2"),
      chatEvent(kEventRemoved, "a.txt", "PC2"),
      chatEvent(kEventDisconnected, "", "PC1", "its copies are removed there", false),
      chatEvent(kEventRemoved, "a.txt", "PC3"),
      chatEvent("renamed", "a.txt", "PC3"),  // unknown kinds are skipped
      chatEvent(kEventRemoved, "A.txt", "PC4"),
  });
  EXPECT_EQ(chatLines(chat), (std::vector<std::string>{
                                 "a.txt removed from PC1, PC2",
                                 "PC1 disconnected, its copies are removed there",
                                 "a.txt removed from PC3",
                                 "A.txt removed from PC4",
                             }));
  for (const Message& m : chat) {
    EXPECT_EQ(m.Kind, MessageKind::kMessageNotice);
    // Removal notes have targets, yet show no second line.
    EXPECT_EQ(Detail(m), "");
  }
  EXPECT_EQ(ButtonLabel(chat, {}), "Sync \u2713");
  // An empty log gives the bare label, without the check mark.
  EXPECT_EQ(ButtonLabel({}, {}), "Sync");
}

}  // namespace
}  // namespace quarn::quarnsync
