// Files that computers send, stored in inbound by the sync service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/quarnsync/chat.h"
#include "internal/quarnsync/link_test_util.h"
#include "internal/quarnsync/names.h"
#include "internal/quarnsync/viewer.h"
#include "internal/quarnsync/viewer_test_util.h"

namespace quarn::quarnsync {
namespace {

using testing::SyncSession;
using testing::ViewerTest;

// Test fixture for the incoming direction. Each test offers files from a made-up computer, or
// drives the agent's sink directly, then checks the logged ending against what is on disk. Folders
// are compared as whole maps, so a stray or leftover entry fails a test just as a missing file
// does.
class ViewerInboundTest : public ViewerTest {
 protected:
  // The entries of a folder and their contents.
  static std::map<std::string, std::string> inboundFiles(const std::filesystem::path& dir) {
    // Directories are listed too, with empty content, so a sub-folder shows up as its name and "".
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ostringstream content;
      if (entry.is_regular_file()) content << std::ifstream(entry.path(), std::ios::binary).rdbuf();
      out[entry.path().filename().string()] = content.str();
    }
    return out;
  }

  // Offers a file from the computer and waits until the service logged its
  // end.
  Event receive(SyncSession& s, const std::string& name, const std::string& content) {
    // Counted before the offer, so that the end of an earlier file is not taken for this one: with
    // one file already ended, the wait below needs a second ending.
    const std::size_t before = eventsOf(kEventReceived).size() + eventsOf(kEventFailed).size();
    // The agent's end of the link starts once it took the channel.
    EXPECT_TRUE(s.Computer().WaitChannels(1));
    EXPECT_TRUE(s.Computer().Sync().Offer(name, bytesOf(content)));
    Event last;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. On a
    // timeout the caller gets a default Event, and its own checks fail as well.
    EXPECT_TRUE(waitFor([&] {
      std::vector<Event> ends;
      for (const Event& e : viewer_->Events()) {
        if ((e.Kind == kEventReceived || e.Kind == kEventFailed) && !e.Outgoing && e.Done) {
          ends.push_back(e);
        }
      }
      if (ends.size() <= before) return false;
      last = ends.back();
      return true;
    })) << name;
    return last;
  }
};

TEST_F(ViewerInboundTest, FilesLandInInboundUnderTheComputersNameNeverReplacingOne) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  EXPECT_EQ(receive(pc1, "report.pdf", "first").File, "PC1-report.pdf");
  EXPECT_EQ(receive(pc1, "report.pdf", "second").File, "PC1-report (2).pdf");
  EXPECT_EQ(receive(pc1, "notes.txt", "third").File, "PC1-notes.txt");
  EXPECT_EQ(inboundFiles(inboundDir()), (std::map<std::string, std::string>{
                                            {"PC1-report.pdf", "first"},
                                            {"PC1-report (2).pdf", "second"},
                                            {"PC1-notes.txt", "third"},
                                        }));
  // The one entry is the inbound directory itself, hence the empty content.
  EXPECT_EQ(inboundFiles(syncDir()), (std::map<std::string, std::string>{{"inbound", ""}}))
      << "nothing outside inbound";

  std::vector<std::string> lines;
  for (const Message& m : Chat(viewer_->Events())) {
    EXPECT_TRUE(m.Complete()) << Line(m);
    lines.push_back(Line(m));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"PC1-report.pdf \u2190 PC1", "PC1-report (2).pdf \u2190 PC1",
                                      "PC1-notes.txt \u2190 PC1"}));
  // Stored in inbound, never distributed back.
  EXPECT_TRUE(eventsOf(kEventSent).empty());
}

// "PC.1" and "PC:1" both turn into the prefix "PC_1", so the QuarnID without its dash is added to
// tell them apart: "123-456" gives "PC_1-123456-".
TEST_F(ViewerInboundTest, ComputersWithOnePrefixAddTheirQuarnIDs) {
  start();
  SyncSession& dot = session(computer({.Hostname = "PC.1", .QuarnID = "123-456"}));
  SyncSession& colon = session(computer({.Hostname = "PC:1", .QuarnID = "abc-def"}));
  dot.Attach(*viewer_);
  colon.Attach(*viewer_);
  ASSERT_TRUE(waitState("PC.1", "on") && waitState("PC:1", "on"));
  EXPECT_EQ(receive(dot, "report.pdf", "1").File, "PC_1-123456-report.pdf");
  EXPECT_EQ(receive(colon, "report.pdf", "2").File, "PC_1-abcdef-report.pdf");
  // Alone again, a computer's files go back to the short form; prefixes
  // that differ in letter case clash as well.
  colon.Detach();
  // The prefix depends on which computers are attached now, not on the names given before.
  EXPECT_EQ(receive(dot, "report.pdf", "3").File, "PC_1-report.pdf");
  SyncSession& lower = session(computer({.Hostname = "pc.1", .QuarnID = "fed-cba"}));
  lower.Attach(*viewer_);
  ASSERT_TRUE(waitState("pc.1", "on"));
  // The clash ignores letter case, yet the stored name keeps the computer's own: "pc_1", not
  // "PC_1".
  EXPECT_EQ(receive(lower, "notes.txt", "4").File, "pc_1-fedcba-notes.txt");
}

TEST_F(ViewerInboundTest, AllNineHundredNinetyNineNamesTakenFailsTheFile) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  // Takes every candidate name, 1 to 999, before the offer, so the file can be received but finds
  // no name to be stored under.
  for (int n = 1; n <= 999; ++n) {
    std::ofstream(inboundDir() / Numbered("PC1-report.pdf", n)) << "old";
  }
  const Event end = receive(pc1, "report.pdf", "new");
  EXPECT_EQ(end.Kind, kEventFailed);
  EXPECT_EQ(end.Computer, "PC1");
  EXPECT_EQ(end.Reason, "it could not be written there (disk full?)");
  // The sending computer must learn of the failure too, as the final report on its outgoing file.
  EXPECT_TRUE(pc1.Computer().Sync().WaitReport(
      [](const Progress& p) { return p.Outgoing && p.Final && p.Status == kStatusNotWritten; }));
  const std::map<std::string, std::string> files = inboundFiles(inboundDir());
  // Exactly 999 entries, all still "old": no file was replaced and no temporary one stayed behind.
  EXPECT_EQ(files.size(), 999u);
  for (const auto& [name, content] : files) EXPECT_EQ(content, "old") << name;
}

TEST_F(ViewerInboundTest, AFileEndingAfterTheLastDetachIsCancelledAndLeavesNothing) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  // Using the sink directly holds the file between Verify and Commit, a moment that a transfer
  // over a link would not let the test pick.
  std::shared_ptr<Sink> sink = pc1.AgentOf()->Inbound();
  const base::Bytes data = bytesOf("late");
  Sink::Answer begun = sink->Begin("late.txt", 4, testing::SumOf(data));
  ASSERT_EQ(begun.Status, 0);
  ASSERT_TRUE(begun.Incoming);
  ASSERT_TRUE(begun.Incoming->Write(data));
  ASSERT_EQ(begun.Incoming->Verify(testing::SumOf(data)), true);

  pc1.Detach();
  base::Result<std::string> stored = begun.Incoming->Commit();
  ASSERT_FALSE(stored);
  EXPECT_TRUE(base::Is(stored.error(), ErrStopped)) << stored.error().Message();
  // Checked while begun still holds the Incoming, so the cleanup cannot be owed to its destructor.
  EXPECT_TRUE(inboundFiles(inboundDir()).empty());
  // The sink outlives the detach through its shared_ptr and must refuse new files instead of
  // storing them.
  EXPECT_EQ(sink->Begin("later.txt", 4, testing::SumOf(data)).Status, kStatusCancelled);
}

TEST_F(ViewerInboundTest, AnInboundFolderThatMovedFailsTheFileAndSaysWhy) {
  start();
  SyncSession& pc1 = attach("PC1");
  ASSERT_TRUE(waitState("PC1", "on"));
  // Moved away and replaced by another directory: no temporary file there.
  std::filesystem::rename(inboundDir(), syncDir() / "moved");
  // The path exists again but names a different directory, so a check by path alone would notice
  // nothing.
  std::filesystem::create_directory(inboundDir());
  const Event end = receive(pc1, "x.txt", "x");
  EXPECT_EQ(end.Kind, kEventFailed);
  EXPECT_EQ(end.Reason, "it could not be written there (disk full?)");
  // The event carries only the general reason; the actual cause goes to the log.
  EXPECT_TRUE(waitLogLine("[SYNC] Inbound: sync folder moved or replaced"));
  EXPECT_TRUE(inboundFiles(inboundDir()).empty());
  EXPECT_TRUE(inboundFiles(syncDir() / "moved").empty());
}

}  // namespace
}  // namespace quarn::quarnsync
