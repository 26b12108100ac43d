// When the sync service asks, dials and ends links: answers, the per-computer
// switch, failures, folder problems and detaching.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/link_test_util.h"
#include "internal/quarnsync/viewer.h"
#include "internal/quarnsync/viewer_test_util.h"

namespace quarn::quarnsync {
namespace {

using testing::FakeSyncComputer;
using testing::SyncSession;
using testing::ViewerTest;

// Follows one session through off and on. Switching off cancels the running transfer and ends the
// link; switching on sends a new request and opens a second channel over the session already
// there, so no new dial of the session is involved.
TEST_F(ViewerTest, TheSwitchStopsTransfersAndAsksAgainWithoutReconnecting) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  ASSERT_TRUE(pc1.Computer().WaitChannels(1));
  viewer_->NoteInput();  // holds the file in its transfer
  put("a.txt", "a");
  // The sent event must be in the log before the switch goes off. Otherwise there would be no
  // transfer to cancel and the count of two below would not hold.
  ASSERT_TRUE(waitFor([&] { return eventsOf(kEventSent).size() == 1; }));

  // The computer attached as "PC1" but is switched here as "pc1" and later as "Pc1": the service
  // finds it whatever the case of the letters.
  viewer_->SetComputer("pc1", false);
  EXPECT_EQ(computerLine("PC1").State, "Quarn Sync is off for this computer.");
  const std::vector<Event> sent = eventsOf(kEventSent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].Cancelled && sent[1].Done);
  // The equal number ties the cancel to the send it ends, which lets the chat show both events as
  // one message.
  EXPECT_EQ(sent[1].Distribution, sent[0].Distribution);
  EXPECT_EQ(pc1.Computer().Sync().CurrentLink()->Done().WaitFor(std::chrono::seconds(10)), true)
      << "the agent's end of the link ends with it";

  // Lets the input pause run out on the fake clock before the switch goes on, so that the new link
  // sends a.txt without holding it.
  clock_.Advance(kInputPause);
  viewer_->SetComputer("Pc1", true);
  ASSERT_TRUE(waitState("PC1", "on"));
  // Attaching made the first request and switching on the second. A higher count would mean that
  // the service had also asked by itself in between.
  EXPECT_EQ(pc1.Computer().Opens(), 2);
  // The fake agent counts a channel once it has taken it, after the dial.
  EXPECT_TRUE(pc1.Computer().WaitChannels(2)) << "a second sync channel of the same session";
  EXPECT_EQ(pc1.Computer().Sync().WaitFile("a.txt"), bytesOf("a"));
}

// The test gives the answers itself through Say, which lets it place switch changes between a
// request and its answer. The running count of requests shows which answers ask again: reason 2
// and a stale answer do, reasons 1 and 4 do not.
TEST_F(ViewerTest, AnswersDecideWhetherToAskAgainAndStaleOnesAskOnce) {
  start();
  FakeSyncComputer& c = computer({.Hostname = "PC1", .ByHand = true});
  session(c).Attach(*viewer_);
  ASSERT_TRUE(c.WaitOpens(1));

  ASSERT_TRUE(c.Say(2, "busy"));  // ask again at once
  ASSERT_TRUE(c.WaitOpens(2));
  // Reason 1 comes without a text, so the service shows a sentence of its own. Reason 4 below
  // brings a text, and that text becomes the state word for word.
  ASSERT_TRUE(c.Say(1, ""));
  ASSERT_TRUE(waitState("PC1", "Quarn Sync is not available on this computer."));
  ASSERT_TRUE(c.Say(4, "Nobody is signed in."));
  ASSERT_TRUE(waitState("PC1", "Nobody is signed in."));

  // An answer to no request tells the destination and nothing more.
  ASSERT_TRUE(c.Say(0, "D:\\Quarn Sync"));
  // Waiting for the destination proves that the answer was handled. Without this the check of the
  // unchanged state could pass just because the answer had not arrived yet.
  ASSERT_TRUE(waitFor([&] { return computerLine("PC1").Destination == "D:\\Quarn Sync"; }));
  EXPECT_EQ(computerLine("PC1").State, "Nobody is signed in.");

  // Off and on again while the question is out: its answer is stale and
  // asks once more; the answer to that opens the link.
  viewer_->SetComputer("PC1", false);
  // With no request out, switching on asks at once, which makes request 3. The second off and on
  // finds that request still unanswered and sends nothing new.
  viewer_->SetComputer("PC1", true);
  ASSERT_TRUE(c.WaitOpens(3));
  viewer_->SetComputer("PC1", false);
  viewer_->SetComputer("PC1", true);
  // This answers request 3, made before the last switch change. It must not open a link; it leads
  // to request 4, and the answer to that one, with drive E, is the one that counts.
  ASSERT_TRUE(c.Say(0, "D:\\Quarn Sync"));
  ASSERT_TRUE(c.WaitOpens(4));
  ASSERT_TRUE(c.Say(0, "E:\\Quarn Sync"));
  ASSERT_TRUE(waitState("PC1", "on"));
  EXPECT_EQ(computerLine("PC1").Destination, "E:\\Quarn Sync");
  EXPECT_EQ(c.Opens(), 4);
  EXPECT_TRUE(c.WaitChannels(1));
  // One channel after four requests and several answers: neither the unrequested answer nor the
  // stale one led to a dial.
  EXPECT_EQ(c.Channels(), 1);
}

// Reason 3 arrives while the link is up. It has to cancel the running transfer, clear the
// destination and end the link without a new request, so the count of requests stays at 1 until
// reason 2 comes.
TEST_F(ViewerTest, AComputerThatBecomesUnavailableEndsItsLinkUntilItSaysAskAgain) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  FakeSyncComputer& c = pc1.Computer();
  ASSERT_TRUE(c.WaitChannels(1));
  EXPECT_EQ(computerLine("PC1").Destination, "C:\\Users\\agent\\Quarn Sync");
  viewer_->NoteInput();  // holds the file in its transfer
  put("a.txt", "a");
  ASSERT_TRUE(waitFor([&] { return eventsOf(kEventSent).size() == 1; }));

  ASSERT_TRUE(c.Say(3, "Nobody is signed in."));
  ASSERT_TRUE(waitState("PC1", "Nobody is signed in."));
  EXPECT_EQ(computerLine("PC1").Destination, "");
  const std::vector<Event> sent = eventsOf(kEventSent);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].Cancelled && sent[1].Done);
  // The agent's end of the link finishes as well. The wait has a limit because the end reaches the
  // agent over the connection, some time after the viewer's own state has changed.
  EXPECT_TRUE(c.Sync().CurrentLink()->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(c.Opens(), 1);

  // "Ask again" brings a new request, a new link and the folder's files.
  ASSERT_TRUE(c.Say(2, ""));
  ASSERT_TRUE(waitState("PC1", "on"));
  EXPECT_EQ(c.Opens(), 2);
  // The input noted earlier still holds transfers on the fake clock, also those of the new link,
  // until the pause has passed.
  clock_.Advance(kInputPause);
  EXPECT_EQ(c.Sync().WaitFile("a.txt"), bytesOf("a"));
}

// Three computers cover three endings: a dial the agent refuses, a link the agent closes and a
// link it breaks with a message the viewer does not expect. The first and third leave a line in
// the log; the second leaves none.
TEST_F(ViewerTest, AFailingDialAndAnEndedLinkStayEnded) {
  start();
  FakeSyncComputer& refusing = computer(
      {.Hostname = "PC1", .RefuseSync = transport::testing::FakeAgentOpening::Answer(5, "no")});
  session(refusing).Attach(*viewer_);
  EXPECT_TRUE(waitState("PC1", "The sync connection could not be opened."));
  EXPECT_TRUE(waitLogLine("[SYNC] PC1: agent refused (5): no"));

  // A link the agent closes ends quietly; one it breaks is logged. Neither
  // asks again by itself.
  SyncSession& pc2 = attach("PC2");
  ASSERT_TRUE(waitState("PC2", "on"));
  // The fake agent's end of the link starts once it took the channel.
  ASSERT_TRUE(pc2.Computer().WaitChannels(1));
  // Stopping the fake agent closes its end in the regular way. The state changes to the same text
  // as for the broken link below, so the log is what tells the two apart.
  pc2.Computer().Sync().Stop();
  EXPECT_TRUE(waitState("PC2", "The sync connection ended."));

  SyncSession& pc3 = attach("PC3");
  ASSERT_TRUE(waitState("PC3", "on"));
  ASSERT_TRUE(pc3.Computer().WaitChannels(1));
  // The viewer is the side that sends priorities. One coming from the agent breaks the protocol,
  // and the link ends with the message's name in the log.
  proto::SyncPriority stray;
  stray.High = true;
  ASSERT_TRUE(pc3.Computer().Sync().Send(stray));
  EXPECT_TRUE(waitState("PC3", "The sync connection ended."));
  EXPECT_TRUE(waitLogLine("[SYNC] PC3: unexpected sync priority"));

  for (SyncSession* s : {&pc2, &pc3}) {
    // A second request would have to arrive within 200 ms to fail this. The first one came from
    // attaching, hence the count of 2.
    EXPECT_FALSE(s->Computer().WaitOpens(2, std::chrono::milliseconds(200)));
  }
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find("[SYNC] PC2"), std::string::npos) << line;
  }
}

// Each case prepares its own base folder, starts a new viewer on it and attaches one computer. The
// problem must show as the state of that computer and of the whole snapshot, and no sync channel
// may be opened.
TEST_F(ViewerTest, FolderProblemsBecomeTheStateOfEveryAvailableComputer) {
  struct Case {
    std::string Name;
    std::function<void(const std::filesystem::path& base)> Make;
    std::string Problem;
    std::string State;
    // The log line made of the case's base; none when empty.
    std::function<std::string(const std::filesystem::path& base)> LogLine;
  };
  const Case cases[] = {
      {"link",
       [](const std::filesystem::path& base) {
         std::filesystem::create_directory(base / "elsewhere");
         // The link points to a directory that exists and could be used. The service still refuses
         // it, so the refusal rests on its being a link and not on a missing target.
         std::filesystem::create_directory_symlink(base / "elsewhere", base / "Quarn Sync");
       },
       "", "The Sync folder is a link.",
       [](const std::filesystem::path&) { return "[SYNC] folders: Quarn Sync: is a link"; }},
      {"file", [](const std::filesystem::path& base) { std::ofstream(base / "Quarn Sync") << "x"; },
       "", "The Sync folder could not be used.",
       [](const std::filesystem::path& base) {
         return "[SYNC] folders: Quarn Sync: open " + (base / "Quarn Sync").string() +
                ": not a directory";
       }},
      {"start-up", [](const std::filesystem::path&) {},
       "The Quarn Sync folder could not be prepared: home directory is unavailable",
       "The Quarn Sync folder could not be prepared: home directory is unavailable", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The number gives each case an empty base and a computer name of its own, such as case-1 with
    // PC1. The canonical path has no links left in it, so the link case meets just the one it
    // makes.
    const std::filesystem::path base =
        std::filesystem::canonical(base_.Path()) / ("case-" + std::to_string(++n));
    std::filesystem::create_directory(base);
    c.Make(base);
    ViewerOptions o = options();
    o.Base = base.string();
    // The start-up case hands its problem in through the options and leaves the base empty; the
    // other cases leave this empty and let the service find the problem on disk.
    o.Problem = c.Problem;
    start(std::move(o));
    SyncSession& s = attach("PC" + std::to_string(n));
    EXPECT_TRUE(waitState("PC" + std::to_string(n), c.State));
    EXPECT_EQ(viewer_->Snapshot().Problem, c.State);
    EXPECT_EQ(viewer_->Snapshot().Free, 0u);
    if (c.LogLine) {
      EXPECT_TRUE(waitLogLine(c.LogLine(base)));
    }
    // Incoming files are turned away too: the agent's inbound side answers with a status instead
    // of starting a file it has no folder for.
    EXPECT_EQ(s.AgentOf()->Inbound()->Begin("x", 1, {}).Status, kStatusCancelled);
    EXPECT_EQ(s.Computer().Channels(), 0);
    // Detaches from this case's viewer before the next turn of the loop replaces viewer_ with
    // another one.
    s.Detach();
  }
}

// Detaches three computers in turn: one that is switched off, one that is linked while another
// stays, and the last one. Just the second leaves an event; the last empties the log, the file
// table and the list of computers.
TEST_F(ViewerTest, DetachingLogsOnlyLinksThatWereUpAndTheLastClosesEverything) {
  start();
  SyncSession& pc1 = attach("PC1");
  SyncSession& pc2 = attach("PC2");
  SyncSession& off = session(computerNamed("PC3"));
  off.Attach(*viewer_, false);
  // Both links must be up first, because a computer that detaches without a link that was up is
  // not logged as disconnected.
  ASSERT_TRUE(waitState("PC1", "on") && waitState("PC2", "on"));
  EXPECT_EQ(computerLine("PC3").State, "Quarn Sync is off for this computer.");
  put("a.txt", "a");
  put("b.txt", "b");
  ASSERT_TRUE(waitFor([&] { return pc2.Computer().Sync().Files().size() == 2; }));

  off.Detach();
  pc1.Detach();
  const std::vector<Event> gone = eventsOf(kEventDisconnected);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Computer, "PC1");
  EXPECT_EQ(Line(Chat(viewer_->Events()).back()), "PC1 disconnected, its copies are removed there");
  // PC2 is left. PC3 is gone from the list as well, although its detach wrote no event.
  EXPECT_EQ(viewer_->Snapshot().Computers.size(), 1u);

  pc2.Detach();
  EXPECT_TRUE(viewer_->Events().empty());
  EXPECT_EQ(ButtonLabel(Chat(viewer_->Events()), {}), "Sync");
  SyncSnapshot closed = viewer_->Snapshot();
  EXPECT_EQ(closed.Files, 0);
  EXPECT_EQ(closed.Free, 0u);
  EXPECT_TRUE(closed.Computers.empty());

  // The next computer reopens the folders and gets every file, each under a
  // number of its own.
  SyncSession& pc4 = attach("PC4");
  EXPECT_TRUE(waitFor([&] { return pc4.Computer().Sync().Files().size() == 2; }));
  std::set<std::uint64_t> rounds;
  // The log was emptied by the last detach, so these events belong to PC4. A file can have several
  // sent events, and the set folds them into one number per file.
  for (const Event& e : eventsOf(kEventSent)) rounds.insert(e.Distribution);
  EXPECT_EQ(rounds.size(), 2u);
}

// The link ends before the detach here, the reverse of the usual order. The state stays "on" in
// between, and the detach must still log the disconnect, with no line about a failed link.
TEST_F(ViewerTest, AConnectionThatEndsBeforeItsDetachSaysItDisconnected) {
  start();
  SyncSession& pc1 = attach("PC1");
  attach("PC2");  // keeps the log after PC1 goes
  ASSERT_TRUE(waitState("PC1", "on") && waitState("PC2", "on"));
  viewer_->NoteInput();  // holds the file in its transfers
  put("a.txt", "a");
  ASSERT_TRUE(waitFor([&] { return eventsOf(kEventSent).size() == 2; }));

  // The session engine ends the connection's tasks first, which ends its
  // link, and detaches afterwards.
  pc1.CloseSession();
  ASSERT_TRUE(waitLogged([](const Event& e) { return e.Cancelled && e.Computer == "PC1"; }));
  EXPECT_EQ(computerLine("PC1").State, "on");
  pc1.Detach();
  const std::vector<Event> gone = eventsOf(kEventDisconnected);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Computer, "PC1");
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find("[SYNC] PC1"), std::string::npos) << line;
  }
}

// A source of the kernel's notifications whose Close waits for the test.
class HeldChangeSource final : public ChangeSource {
 public:
  struct Gate {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Entered = false;
    bool Open = false;
  };
  HeldChangeSource(std::unique_ptr<ChangeSource> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  base::Chan<std::string>& Names() override { return inner_->Names(); }
  // Reports that the stop has begun, then blocks until the test opens the gate. Both flags are
  // checked under the mutex, so a notification sent before the wait begins is not lost. The lock
  // is released before the inner source closes.
  void Close() override {
    std::unique_lock lock(gate_->Mu);
    gate_->Entered = true;
    gate_->Cv.notify_all();
    gate_->Cv.wait(lock, [&] { return gate_->Open; });
    lock.unlock();
    inner_->Close();
  }

 private:
  std::unique_ptr<ChangeSource> inner_;
  std::shared_ptr<Gate> gate_;
};

// Holds PC1's detach in the middle of stopping its watcher and attaches PC2 meanwhile. The late
// end of that detach must not take away the folders, the watcher or the log that PC2 now uses.
TEST_F(ViewerTest, AComputerAttachedWhileTheLastOneDetachesKeepsItsFolders) {
  auto gate = std::make_shared<HeldChangeSource::Gate>();
  ViewerOptions o = options();
  int sources = 0;
  o.Changes = [&, gate](const std::string& path) -> base::Result<std::unique_ptr<ChangeSource>> {
    QUARN_ASSIGN_OR_RETURN(std::unique_ptr<ChangeSource> inner, NotifySource(path));
    // The first source is wrapped, since the count goes from 0 to 1. From the second on the plain
    // source is returned, so the watcher started for PC2 can close without the gate.
    if (++sources > 1) return inner;
    return std::unique_ptr<ChangeSource>(
        std::make_unique<HeldChangeSource>(std::move(inner), gate));
  };
  start(std::move(o));
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  put("a.txt", "a");
  ASSERT_TRUE(pc1.Computer().Sync().WaitFile("a.txt"));

  // The last detach stops the first watcher; PC2 comes before the stop ends.
  std::jthread detaching([&] { pc1.Detach(); });
  {
    std::unique_lock lock(gate->Mu);
    ASSERT_TRUE(gate->Cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->Entered; }));
  }
  SyncSession& pc2 = attach("PC2");
  ASSERT_TRUE(waitState("PC2", "on"));
  EXPECT_EQ(pc2.Computer().Sync().WaitFile("a.txt"), bytesOf("a"));
  {
    std::lock_guard lock(gate->Mu);
    gate->Open = true;
    gate->Cv.notify_all();
  }
  // The old detach has to finish completely first. Checking earlier could miss damage that its
  // last steps do to PC2's folders.
  detaching.join();

  put("b.txt", "b");
  EXPECT_EQ(pc2.Computer().Sync().WaitFile("b.txt"), bytesOf("b"));
  ASSERT_TRUE(pc2.Computer().Sync().Offer("c.txt", bytesOf("c")));
  // The sender's name goes in front of the file's, so c.txt from PC2 is stored as PC2-c.txt. Its
  // arrival shows that the inbound folder still works, as b.txt did for the watcher.
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(inboundDir() / "PC2-c.txt"); }));
  EXPECT_FALSE(eventsOf(kEventDisconnected).empty()) << "the log stays while PC2 is attached";
}

}  // namespace
}  // namespace quarn::quarnsync
