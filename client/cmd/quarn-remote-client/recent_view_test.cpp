/*
 * Checks the recent computer's label as plain strings, and the tip and the details panel by
 * drawing them in a headless ImGui. The tip is found by the accent colour of its frame, and its
 * box is compared with sizes worked out from the paddings in the drawing code. The panel test runs
 * as one sequence of opening, drawing, reopening and clicking, where each step relies on the state
 * left by the one before, so its frames cannot be reordered freely.
 */
#include "client/cmd/quarn-remote-client/recent_view.h"

#include <gtest/gtest.h>

#include <string>

#include "client/cmd/quarn-remote-client/computer_profile_text.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/widgets.h"

namespace quarn::remote_client {
namespace {

// Each entry leaves out different parts: the first has a key of 5 characters, one short of the 6 a
// short form needs, and the last has neither IP nor key.
TEST(RecentLabelTest, NameWayIPAndShortKeyButNeverTheAddress) {
  i18n::Set("en");
  preferences::RecentComputer relay;
  relay.Address = "relay:abc";
  relay.Name = "Office-PC";
  relay.Relay = true;
  relay.IP = "10.0.0.7";
  relay.Key = "abcde";
  EXPECT_EQ(RecentLabel(relay), "Office-PC · Relay · 10.0.0.7");

  // Both flags are set, to pin that Helvo wins over Relay.
  preferences::RecentComputer helvo;
  helvo.Address = "helvo:123456789";
  helvo.Name = "Ana's laptop";
  helvo.Helvo = true;
  helvo.Relay = true;
  helvo.Key = "1a2b3c" + std::string(58, 'f');
  EXPECT_EQ(RecentLabel(helvo), "Ana's laptop · Helvo · 1a2-b3c");

  preferences::RecentComputer lan;
  lan.Address = "192.168.1.20:4771";
  lan.Name = "nas";
  EXPECT_EQ(RecentLabel(lan), "nas · LAN");
}

class HoverTipTest : public ::testing::Test {
 protected:
  HoverTipTest() : ui_(ImVec2(1200, 600)) {
    if (ui_.Ready()) ui_.Frame([] {});
  }
  // Draws one frame holding just the tip, in a window 1200 px wide, and returns the
  // accent-coloured box, or nothing when no tip was drawn.
  std::optional<toolkit::testing::Box> tipAt(float x, const std::string& text) {
    ui_.Frame([&] { HoverTip(ui_.Scale(), ImVec2(x, 100), text, 1200); });
    return ui_.Find(toolkit::CurrentPalette().Accent);
  }
  toolkit::testing::HeadlessImGui ui_;
};

TEST_F(HoverTipTest, NothingForNoTextAndWrappedWithinTheWidthLeft) {
  ASSERT_TRUE(ui_.Ready());
  EXPECT_FALSE(tipAt(100, ""));
  const std::string text = "Full Quarn ID " + std::string(64, 'a') + " of the computer";
  const auto wide = tipAt(100, text);
  ASSERT_TRUE(wide);
  // One line of 14 px text with 10 px of padding above and below: 34 px.
  const float one_line = 14 + 2 * 10;
  EXPECT_NEAR(wide->Y1 - wide->Y0, one_line, 3) << "room enough: one line";
  // Near the right edge: within 1200 - 1000 - 8 px, over several lines.
  const auto edge = tipAt(1000, text);
  ASSERT_TRUE(edge);
  EXPECT_GE(edge->X0, 998);
  EXPECT_LE(edge->X1, 1192 + 1);
  // Over 68 px at 14 px a line plus 20 px of padding means at least four lines.
  EXPECT_GT(edge->Y1 - edge->Y0, 2 * one_line);
  // At the very edge: laid out 1 px wide.
  ui_.Frame([&] {
    EXPECT_EQ(HoverTipSize(ui_.Scale(), text, 1).x, 1);
    EXPECT_NEAR(HoverTipSize(ui_.Scale(), text, 192).x, edge->X1 - edge->X0, 3);
  });
  // Here 1200 - 1192 - 8 leaves 0 px, which HoverTip raises to 1, so a card is still drawn.
  EXPECT_TRUE(tipAt(1200 - 8, text)) << "drawn all the same";
}

// The tip is asked for first and lies inside the panel's area, so it can come later in the draw
// order only by being deferred.
TEST_F(HoverTipTest, TheTipLiesOverPanelsDrawnAfterIt) {
  ASSERT_TRUE(ui_.Ready());
  constexpr toolkit::Color kPanel = toolkit::Hex(0x123456);
  ui_.Frame([&] {
    HoverTip(ui_.Scale(), ImVec2(50, 50), "a tip", 1200);
    ImGui::SetCursorScreenPos(ImVec2(40, 40));
    toolkit::Panel(ui_.Scale(), kPanel, kPanel, 0, ImVec2(300, 200), nullptr);
  });
  const auto tip = ui_.FirstDrawn(toolkit::CurrentPalette().Accent);
  const auto panel = ui_.FirstDrawn(kPanel);
  ASSERT_TRUE(tip && panel);
  EXPECT_GT(*tip, *panel);
}

// The panel holds the details text as it was at opening; its close button
// and the focus moving into the text once.
TEST(DetailsPanelTest, ASnapshotOfTheDetailsThatTakesTheFocusOnce) {
  i18n::Set("en");
  toolkit::testing::HeadlessImGui ui(ImVec2(900, 700));
  ASSERT_TRUE(ui.Ready());
  DiscoveryUI page(nullptr);
  discovery::Service s;
  s.Name = "office-pc._quarnremote._tcp.local.";
  s.Hostname = "Office-PC";
  page.Notes.Descriptions[StoreIdentity(s)] = "under the desk";
  int redraws = 0;
  page.Notes.Invalidate = [&] { ++redraws; };
  ShowDetails(page, s);
  EXPECT_EQ(page.DetailID, StoreIdentity(s));
  EXPECT_EQ(page.DetailName, "Office-PC");
  EXPECT_EQ(redraws, 1);
  const std::string shown = ComputerDetailsText("under the desk", s, {});
  EXPECT_EQ(page.DetailEditor.Text(), shown);
  EXPECT_TRUE(page.DetailEditor.ReadOnly());

  // A profile that arrives while it is open shows after reopening.
  computers::ProfileRecord record;
  // Stored after the opening, so the open panel must go on showing the old text until ShowDetails
  // runs again.
  record.Key = "key:" + std::string(64, 'a');
  record.Profile.OS = "Windows 11 Pro";
  record.Received = std::chrono::system_clock::now();
  page.Profiles[StoreIdentity(s)] = record;
  const auto frame = [&] {
    ui.Frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      DetailsPanel(page, ui.Scale(), ImVec2(900, 700));
    });
  };
  // The first frame passes the focus request on and clears DetailFocus; the second lets the editor
  // take the focus.
  frame();
  frame();
  EXPECT_FALSE(page.DetailFocus);
  EXPECT_TRUE(page.DetailEditor.Focused()) << "the focus moved into the text";
  EXPECT_EQ(page.DetailEditor.Text(), shown);
  ShowDetails(page, s);
  EXPECT_NE(page.DetailEditor.Text(), shown);
  EXPECT_EQ(page.DetailEditor.Text(), ComputerDetailsText("under the desk", s, record));

  // "Close details" at the title row's right end, once the reopened
  // panel's focus has moved.
  frame();
  frame();
  EXPECT_TRUE(page.DetailEditor.Focused());
  ImFont* font = toolkit::FontFor(toolkit::FontRole::kSmall);
  const std::string close = "Close details";
  // The label's width plus 14 px of padding on each side, as DetailsPanel computes it.
  const float width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, close.c_str()).x + 28;
  // The button's centre: its right edge is the 24 px inset from the panel's edge, and its height
  // is 14 + 2 * 11 = 36 px, half of which is 18.
  const float x = 900 - 24 - width / 2;
  const float y = 24 + 18;
  // The pointer comes to the button first: ImGui takes no hover from a
  // pointer that has not moved since the focus moved by request.
  ui.Pointer(x, y + 1, false);
  frame();
  // Press and release go in separate frames, so that ImGui sees the button go down and then up as
  // one click.
  ui.Pointer(x, y, true);
  frame();
  ui.Pointer(x, y, false);
  frame();
  EXPECT_EQ(page.DetailClose.Pending, 1);
}

}  // namespace
}  // namespace quarn::remote_client
