// The sync button's label and the sync panel's parts: colours, header
// lines, totals and bubbles from the chat model, and the priority choice
// laid out in a bare ImGui context.
#include "client/cmd/quarn-remote-client/sync_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "internal/quarnsync/event.h"

namespace quarn::remote_client {
namespace {

using quarnsync::MessageKind;

// Hand-made events go through quarnsync::Chat, and the totals and bubbles are read from the
// resulting messages, so the folding of events and their presentation are checked together.
// Colours, low space and header lines are compared from plain values with no log behind them. Only
// the priority test draws: it keeps one view and one service across several frames, so each step
// there depends on those before it. The helper below fixes the distribution, file name and size of
// 1000, which lets repeated calls for different computers describe a single file on its way.
quarnsync::Event panelSent(std::string computer, std::int64_t bytes, bool done, bool verified) {
  return quarnsync::Event{.Kind = quarnsync::EventKind(quarnsync::kEventSent),
                          .Distribution = 1,
                          .Outgoing = true,
                          .File = "report.pdf",
                          .Computer = std::move(computer),
                          .Bytes = bytes,
                          .Size = 1000,
                          .Done = done,
                          .Verified = verified};
}

// The light values show the rounding down: 0x60 is 96, 96 * 3 / 5 is 57.6, and the channel becomes
// 57, or 0x39.
TEST(SyncPanelColoursTest, DarkAsGivenAndLightAtThreeFifths) {
  const SyncColours dark{toolkit::Hex(0x60E2BA), toolkit::Hex(0x7AB6FF), toolkit::Hex(0xFF7070),
                         toolkit::Hex(0xFFA840)};
  const SyncColours light{toolkit::Hex(0x39876F), toolkit::Hex(0x496D99), toolkit::Hex(0x994343),
                          toolkit::Hex(0x996426)};
  EXPECT_EQ(SyncPanelColours(true), dark);
  EXPECT_EQ(SyncPanelColours(false), light);
}

TEST(SyncSpaceLowTest, BelowTwoGigabytesOrBelowTheFolder) {
  struct Case {
    std::uint64_t Free;
    std::int64_t Folder;
    bool Low;
  };
  // Both limits are strict: exactly 2000000000 bytes free is enough, also for a folder of that
  // same size, and one byte more in the folder makes it low. The folder size of -1 guards the
  // mixed signs: converted to unsigned it would be huge, and 5000000000 free would wrongly count
  // as low.
  const Case cases[] = {
      {0, 0, true},
      {1999999999, 0, true},
      {2000000000, 0, false},
      {2000000000, 2000000000, false},
      {2000000000, 2000000001, true},
      {5000000000, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncSpaceLow(c.Free, c.Folder), c.Low) << c.Free << " / " << c.Folder;
  }
}

TEST(SyncLinesTest, FreeSpaceIsCutAtTheSize) {
  const SyncLine line = SyncFreeLine("This PC", 0, 0);
  EXPECT_TRUE(line.Free);
  // The spaces around the size belong to Text and After, so the three pieces join into "This PC 0
  // B free" without any gap added in drawing.
  EXPECT_EQ(line.Text, "This PC ");
  EXPECT_EQ(line.Size, "0 B");
  EXPECT_EQ(line.After, " free");
  EXPECT_EQ(line.Ink, SyncInk::kWarning);
  // Exactly at the limit the line stays muted. The size counts in decimal units, so 2000000000
  // bytes read as "2 GB".
  EXPECT_EQ(SyncFreeLine("PC1", 2000000000, 0).Ink, SyncInk::kMuted);
  EXPECT_EQ(SyncFreeLine("PC1", 2000000000, 0).Size, "2 GB");
}

TEST(SyncLinesTest, EachComputersStateAndDestination) {
  using Lines = std::vector<SyncLine>;
  const std::string arrow = "\u2192 ";
  struct Case {
    const char* Name;
    quarnsync::Computer C;
    Lines Want;
  };
  // SyncLine's equality covers all its fields, so a field left out of an expected line must hold
  // its default, such as muted ink. The missing-destination text is expected only in the state
  // "on"; the off, unavailable and asking cases without a destination end after their first line.
  const Case cases[] = {
      {"off",
       {.Name = "office-pc", .State = "Quarn Sync is off for this computer."},
       {{.Text = "office-pc · Sync off"}}},
      {"unavailable",
       {.Name = "PC1", .State = "Sync is turned off on this computer."},
       {{.Text = "PC1 · sync unavailable: Sync is turned off on this computer.",
         .Ink = SyncInk::kWarning}}},
      {"on without a destination",
       {.Name = "PC1", .State = "on"},
       {{.Text = "PC1"}, {.Text = arrow + "Destination not reported by this agent"}}},
      {"on with free space",
       {.Name = "PC1", .Destination = "D:\\Sync", .Free = 1500, .HasFree = true, .State = "on"},
       {{.Text = "PC1 ",
         .Size = "1.5 KB",
         .After = " free",
         .Free = true,
         .Ink = SyncInk::kWarning},
        {.Text = arrow + "D:\\Sync"}}},
      {"asking: no state yet", {.Name = "PC1"}, {{.Text = "PC1"}}},
      {"a destination whatever the state",
       {.Name = "PC1", .Destination = "/home/a/Quarn Sync", .State = "The sync connection ended."},
       {{.Text = "PC1 · sync unavailable: The sync connection ended.", .Ink = SyncInk::kWarning},
        {.Text = arrow + "/home/a/Quarn Sync"}}},
  };
  // With a folder size of 0 only the 2 GB limit can make space low, which is why 1500 bytes free
  // come out in warning ink.
  for (const Case& c : cases) EXPECT_EQ(SyncComputerLines(c.C, 0), c.Want) << c.Name;
}

TEST(SyncTotalsTest, CompleteIncomingFilesAndTheirBytes) {
  EXPECT_EQ(SyncTotalText(0, 0), "0 files · 0 B");
  EXPECT_EQ(SyncTotalText(1, 1500), "1 file · 1.5 KB");
  // A negative byte count shows as 0 B, while the file count stays as given.
  EXPECT_EQ(SyncTotalText(2, -5), "2 files · 0 B");

  auto received = [](std::string file, std::int64_t bytes, bool done) {
    return quarnsync::Event{.Kind = quarnsync::EventKind(quarnsync::kEventReceived),
                            .File = std::move(file),
                            .Computer = "PC1",
                            .Bytes = bytes,
                            .Size = 400,
                            .Done = done,
                            .Verified = done};
  };
  const std::vector<quarnsync::Message> messages = quarnsync::Chat({
      received("a.txt", 400, true), received("b.txt", 100, false),       // still coming
      received("c.txt", 400, true), panelSent("PC1", 1000, true, true),  // outgoing does not count
  });
  // Only a.txt and c.txt count, 400 + 400 = 800 bytes. The 100 bytes of b.txt that have already
  // arrived stay out until the file is complete.
  const SyncTotals t = SyncReceived(messages);
  EXPECT_EQ(t.Files, 2);
  EXPECT_EQ(t.Bytes, 800);
}

TEST(SyncBubbleTest, KindsGiveColourAndSide) {
  const std::vector<quarnsync::Message> messages = quarnsync::Chat({
      panelSent("PC1", 10, false, false),
      {.Kind = quarnsync::EventKind(quarnsync::kEventReceived),
       .File = "in.txt",
       .Computer = "PC1",
       .Size = 10},
      {.Kind = quarnsync::EventKind(quarnsync::kEventFailed),
       .Outgoing = true,
       .File = "bad.txt",
       .Computer = "PC2",
       .Reason = "refused"},
      {.Kind = quarnsync::EventKind(quarnsync::kEventRemoved),
       .Outgoing = true,
       .File = "old.txt",
       .Computer = "PC1"},
  });
  // The loop below indexes want by message, so a different count has to stop the test here.
  ASSERT_EQ(messages.size(), 4u);
  // The failed and the removed event are both outgoing, yet neither takes the outgoing colour or
  // side: their kind decides before the direction does.
  const std::pair<SyncInk, SyncAlign> want[] = {{SyncInk::kOutgoing, SyncAlign::kEnd},
                                                {SyncInk::kIncoming, SyncAlign::kStart},
                                                {SyncInk::kFailure, SyncAlign::kStart},
                                                {SyncInk::kMuted, SyncAlign::kCentre}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const SyncBubbleLook look = SyncBubble(messages[i]);
    EXPECT_EQ(look.Ink, want[i].first) << i;
    EXPECT_EQ(look.Align, want[i].second) << i;
  }
}

// One file to three computers in one distribution: one bubble with a bar
// until all three ended, and the check mark only when all stored it
// verified.
TEST(SyncBubbleTest, OneFileToThreeComputersIsOneBubble) {
  // The bar's fraction is taken over all three copies: 1000 + 500 + 0 of 3 * 1000 bytes is 0.5.
  std::vector<quarnsync::Event> events = {panelSent("PC1", 1000, true, true),
                                          panelSent("PC2", 500, false, false),
                                          panelSent("PC3", 0, false, false)};
  std::vector<quarnsync::Message> messages = quarnsync::Chat(events);
  ASSERT_EQ(messages.size(), 1u);
  SyncBubbleLook look = SyncBubble(messages[0]);
  EXPECT_EQ(look.Line, "report.pdf \u2192 PC1, PC2, PC3");
  EXPECT_TRUE(look.Bar);
  EXPECT_FLOAT_EQ(look.Fraction, 0.5f);

  // The log only grows, and Chat folds it anew each time. PC2 now has two events but is still
  // named once, and its later event replaces the half-sent state.
  events.push_back(panelSent("PC2", 1000, true, true));
  events.push_back(panelSent("PC3", 1000, true, false));  // stored, not verified
  messages = quarnsync::Chat(events);
  look = SyncBubble(messages[0]);
  EXPECT_FALSE(look.Bar);
  EXPECT_EQ(look.Line, "report.pdf \u2192 PC1, PC2, PC3");

  // A later verified event for PC3 supersedes the unverified one, and with it the last condition
  // for the check mark is met.
  events.push_back(panelSent("PC3", 1000, true, true));
  look = SyncBubble(quarnsync::Chat(events)[0]);
  EXPECT_EQ(look.Line, "report.pdf \u2192 PC1, PC2, PC3  \u2713");
}

TEST(SyncButtonLabelTest, EmptyWithoutAServiceElseTheLogsSummary) {
  EXPECT_EQ(SyncButtonLabel(nullptr, {}), "");
  // A service that has a problem and an empty log still gives the plain label; the problem is not
  // part of the button's text.
  auto sync = quarnsync::NewViewer({.Problem = "no folder"});
  EXPECT_EQ(SyncButtonLabel(sync.get(), {}), "Sync");
}

// The priority: a click on the chosen one changes nothing; on the other it
// changes the choice.
TEST(SyncPanelViewTest, PriorityClicksChangeOnlyTheOtherChoice) {
  toolkit::testing::HeadlessImGui ui(ImVec2(400, 700));
  ASSERT_TRUE(ui.Ready());
  auto sync = quarnsync::NewViewer({.Problem = "no folder"});
  SyncPanelView view;
  SyncPanelView::Outcome out;
  // Layout takes the clicks made before it, so each check below needs a Click first and then a
  // frame. The outcome lives outside the lambda and holds the latest frame's result.
  auto frame = [&] { ui.Frame([&] { out = view.Layout(ui.Scale(), *sync, 360, 600); }); };

  frame();
  EXPECT_FALSE(out.Changed);
  EXPECT_FALSE(out.High);
  EXPECT_EQ(out.Size.x, 360);
  EXPECT_EQ(out.Size.y, 600);
  // "This PC 0 B free" and the problem in warning orange.
  EXPECT_TRUE(ui.Find(SyncPanelColours(toolkit::PaletteDark()).Warning));

  view.Low().Click();
  frame();
  EXPECT_FALSE(out.Changed) << "Low is chosen already";
  view.High().Click();
  frame();
  // Layout only reports the choice. The service still has the old priority here, and the view
  // remembers High as pending.
  EXPECT_TRUE(out.Changed);
  EXPECT_TRUE(out.High);
  // Until the service has taken the choice, a second High is no change.
  view.High().Click();
  frame();
  EXPECT_FALSE(out.Changed);
  EXPECT_TRUE(out.High);
  // The test stands in for the window, which hands the choice to the service outside the frame.
  // Once both agree, High is still the current choice and another click on it changes nothing.
  sync->SetHigh(true);
  view.High().Click();
  frame();
  EXPECT_FALSE(out.Changed);
  EXPECT_TRUE(out.High);
  // Low now differs from what the service holds, so the change is reported again, this time in the
  // other direction.
  view.Low().Click();
  frame();
  EXPECT_TRUE(out.Changed);
  EXPECT_FALSE(out.High);
}

}  // namespace
}  // namespace quarn::remote_client
