#include "client/cmd/quarn-remote-client/toolbar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/internal/toolkit/imgui_test_util.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> labels(const ToolbarItems& items) {
  std::vector<std::string> out;
  for (const ToolbarItem& item : items) {
    if (!item.Label.empty()) out.push_back(item.Label);
  }
  return out;
}

// A fixed entry of `width` x 30 px that counts clicks on it.
ToolbarItem box(float width, Clickable* clicks, const char* id) {
  ToolbarItem item;
  item.Size = ImVec2(width, 30);
  item.Draw = [width, clicks, id](float) {
    if (ImGui::InvisibleButton(id, ImVec2(width, 30))) clicks->Click();
  };
  return item;
}

// An ImGui context at one pixel per dp with a first frame behind it, so that
// clicks land from the first test frame on.
class ToolbarTest : public ::testing::Test {
 protected:
  ToolbarTest() : ui_(ImVec2(2000, 200)) {
    if (ui_.Ready()) ui_.Frame([] {});
  }
  // Runs `layout` in a frame with the pointer pressed at (x, y), then in one
  // with it released.
  void ClickAt(float x, float y, const std::function<void()>& layout) {
    ui_.Pointer(x, y, true);
    ui_.Frame(layout);
    ui_.Pointer(x, y, false);
    ui_.Frame(layout);
  }
  toolkit::testing::HeadlessImGui ui_;
};

TEST(ShrinkScaleTest, ScalesOnlyARowThatDoesNotFit) {
  struct Case {
    float Available, Natural, Scale;
  };
  const Case cases[] = {
      {1200, 1500, 0.8f},
      {1500, 1500, 1},
      {1600, 1500, 1},
      {0, 1500, 1},  // no room reported: drawn as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Available);
    EXPECT_FLOAT_EQ(ShrinkScale(c.Available, c.Natural), c.Scale);
  }
  EXPECT_EQ(ScaledLength(46, 0.8f), 37);  // 36.8
  EXPECT_EQ(ScaledLength(5, 0.5f), 3);    // halves up
}

TEST_F(ToolbarTest, ATooWideRowIsDrawnScaledAndClickableWhereItIsDrawn) {
  ASSERT_TRUE(ui_.Ready());
  toolkit::TextField editor;
  Clickable first;
  Clickable last;
  Clickable submit;
  const AddressFieldInput field{&editor, "address", true, &submit};
  // 160 px of field, then 1340 px of boxes: 1500 px measured.
  ToolbarItems items{AddressFieldItem(ui_.Scale(), field), box(1240, &first, "first"),
                     box(100, &last, "last")};
  const ToolbarItem compact = AddressFieldItem(ui_.Scale(), field, kCompactFieldDp);
  ImVec2 used;
  const auto layout = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    used = ShrinkToFit(items, compact, 1200);
  };
  const ShrinkPlan plan = PlanShrink(items, compact, 1200);
  EXPECT_FLOAT_EQ(plan.Scale, 0.8f);
  ui_.Frame(layout);
  EXPECT_EQ(used.x, 1200);
  // The field is the row's tallest entry.
  EXPECT_EQ(used.y, ScaledLength(compact.Size.y, 0.8f));
  // The field's border (its anti-aliased line reaching a pixel out) shows it
  // 160 px wide before scaling.
  const auto border = ui_.Find(toolkit::CurrentPalette().Line);
  ASSERT_TRUE(border);
  EXPECT_NEAR(border->X1 - border->X0, (160 + 2) * 0.8f, 0.1f);

  // The last box is drawn from 1200 to 1280 px scaled... that is from 1120 to
  // 1200: a click there reaches it; a click where it would be unscaled
  // reaches nothing.
  ClickAt(1150, 10, layout);
  EXPECT_EQ(last.Pending, 1);
  EXPECT_EQ(first.Pending, 0);
  ClickAt(1450, 10, layout);
  EXPECT_EQ(last.Pending, 1);
  ClickAt(600, 10, layout);
  EXPECT_EQ(first.Pending, 1);
  // The pointer is the window's own again after the row.
  EXPECT_EQ(ImGui::GetIO().MousePos.x, 600);
}

TEST_F(ToolbarTest, ARowThatFitsIsNotScaledAndTheFieldTakesTheFreeWidth) {
  ASSERT_TRUE(ui_.Ready());
  toolkit::TextField editor;
  Clickable clicks;
  const AddressFieldInput field{&editor, "address", true, nullptr};
  ToolbarItems items{AddressFieldItem(ui_.Scale(), field), box(300, &clicks, "box")};
  const ToolbarItem compact = AddressFieldItem(ui_.Scale(), field, kCompactFieldDp);
  EXPECT_FLOAT_EQ(PlanShrink(items, compact, 1000).Scale, 1);
  ui_.Frame([&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    EXPECT_EQ(ShrinkToFit(items, compact, 1000).x, 1000);
  });
  const auto border = ui_.Find(toolkit::CurrentPalette().Line);
  ASSERT_TRUE(border);
  EXPECT_NEAR(border->X1 - border->X0, 700 + 2, 0.1f);
  ClickAt(850, 10, [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ShrinkToFit(items, compact, 1000);
  });
  EXPECT_EQ(clicks.Pending, 1);
}

TEST_F(ToolbarTest, ConnectionToolbarItemsByWindowAndState) {
  ASSERT_TRUE(ui_.Ready());
  Clickable c;
  toolkit::TextField editor;
  ConnectionToolbarInput in;
  in.Field.Editor = &editor;
  in.Connect = in.Recent = in.Computers = in.Shell = in.Full = in.Settings = in.Sync = &c;
  const toolkit::Metric& m = ui_.Scale();
  ui_.Frame([&] {
    in.ComputersWindow = true;
    EXPECT_THAT(labels(ConnectionToolbarItems(m, 1240, in)),
                ElementsAre("Quarn Zirare", "Recent", "Connect", "Full screen", "Settings"));
    in.ComputersWindow = false;
    EXPECT_THAT(labels(ConnectionToolbarItems(m, 960, in)),
                ElementsAre("Reconnect", "Computers", "Shell", "Full screen", "Settings"));
    in.Busy = true;
    in.SyncLabel = "Sync";
    in.AI = &c;
    in.Extra.push_back(ToolbarActionButton(m, "help", "Help", false, &c));
    EXPECT_THAT(labels(ConnectionToolbarItems(m, 960, in)),
                ElementsAre("Cancel", "Computers", "Shell", "Help", "Full screen", "Settings",
                            "Sync", "AI"));
  });
}

TEST_F(ToolbarTest, TheBrandShowsFrom1060DpAndTheFieldTakesItsRoomOtherwise) {
  ASSERT_TRUE(ui_.Ready());
  Clickable c;
  toolkit::TextField editor;
  ConnectionToolbarInput in;
  in.Field.Editor = &editor;
  in.Connect = in.Recent = in.Full = in.Settings = &c;
  in.ComputersWindow = true;
  // At two pixels per dp the threshold is 2120 px.
  toolkit::Metric m2{2, 2};
  ui_.Frame([&] {
    EXPECT_EQ(labels(ConnectionToolbarItems(m2, 2120, in)).front(), "Quarn Zirare");
    EXPECT_EQ(labels(ConnectionToolbarItems(m2, 2118, in)).front(), "Recent");

    // A row of 1240 px with and without the brand: without it the field
    // grows by the brand's width.
    const ToolbarItems with = ConnectionToolbarItems(ui_.Scale(), 1240, in);
    ASSERT_EQ(with.front().Label, "Quarn Zirare");
    const ToolbarItems no_brand(with.begin() + 1, with.end());
    const RowLayout a = LayOutRow(with, 1240);
    const RowLayout b = LayOutRow(no_brand, 1240);
    EXPECT_EQ(b.Widths[0] - a.Widths[1], with.front().Size.x);
    EXPECT_EQ(a.Size.x, 1240);
  });
}

TEST_F(ToolbarTest, SessionToolbarItemsInOrder) {
  ASSERT_TRUE(ui_.Ready());
  Clickable c;
  toolkit::TextField editor;
  SessionToolbarInput in;
  in.Field.Editor = &editor;
  in.Computers = in.Full = in.Settings = in.Shell = in.Sync = &c;
  const toolkit::Metric& m = ui_.Scale();
  ui_.Frame([&] {
    EXPECT_THAT(labels(SessionToolbarItems(m, in)),
                ElementsAre("Computers", "Full screen", "Shell", "Settings"));
    in.Fullscreen = true;
    in.AI = &c;
    in.SyncLabel = "Sync";
    in.ScreenItems.push_back(ToolbarActionButton(m, "s1", "1", true, &c));
    in.SessionItems.push_back(ToolbarActionButton(m, "rec", "Record", false, &c));
    in.HelpItems.push_back(ToolbarActionButton(m, "help", "Help", false, &c));
    EXPECT_THAT(labels(SessionToolbarItems(m, in)),
                ElementsAre("Computers", "1", "Exit full screen", "Record", "Shell", "Sync", "AI",
                            "Help", "Settings"));
  });
}

TEST_F(ToolbarTest, TheAIButtonIsEmptyWithoutItsClickable) {
  ASSERT_TRUE(ui_.Ready());
  Clickable ai;
  ui_.Frame([&] {
    const ToolbarItem none = AIToolbarButton(ui_.Scale(), nullptr, false, false);
    EXPECT_EQ(none.Size.x, 0);
    EXPECT_FALSE(none.Draw);
    const ToolbarItem normal = AIToolbarButton(ui_.Scale(), &ai, false, false);
    const ToolbarItem compact = AIToolbarButton(ui_.Scale(), &ai, true, true);
    // 8 dp of space, then the button.
    EXPECT_EQ(normal.Size.x, 8 + ActionButtonSize(ui_.Scale(), "AI").x);
    EXPECT_LT(compact.Size.x, normal.Size.x);
    EXPECT_LT(compact.Size.y, normal.Size.y);
  });
}

TEST_F(ToolbarTest, SelectOnFocusSelectsOncePerFocusGain) {
  ASSERT_TRUE(ui_.Ready());
  toolkit::TextField editor;
  editor.SetText("10.0.0.5");
  bool focused = false;
  int redraws = 0;
  const auto layout = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    editor.Draw("address", 300, "", true);
    SelectOnFocus(focused, editor, true, [&] { ++redraws; });
  };
  ui_.Frame(layout);
  EXPECT_EQ(redraws, 0);
  ClickAt(100, 5, layout);
  EXPECT_TRUE(focused);
  EXPECT_EQ(redraws, 1);
  ui_.Frame(layout);
  ImGui::GetIO().AddInputCharactersUTF8("pc");
  ui_.Frame(layout);
  EXPECT_EQ(editor.Text(), "pc");
  // A click into the field that keeps the focus does not select again (away
  // from the first click: no double click).
  ClickAt(200, 5, layout);
  ImGui::GetIO().AddInputCharactersUTF8("x");
  ui_.Frame(layout);
  EXPECT_EQ(editor.Text(), "pcx");
  EXPECT_EQ(redraws, 1);
}

TEST_F(ToolbarTest, TheConnectedLabelFieldKeepsItsFocusWhileTheLabelStays) {
  ASSERT_TRUE(ui_.Ready());
  toolkit::TextField address;
  toolkit::TextField label;
  EXPECT_EQ(&ConnectedAddressEditor(address, label, ""), &address);
  toolkit::TextField* shown = &ConnectedAddressEditor(address, label, "pc · Relay");
  ASSERT_EQ(shown, &label);
  EXPECT_TRUE(label.ReadOnly());
  EXPECT_EQ(label.Text(), "pc · Relay");
  const auto layout = [&] {
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ConnectedAddressEditor(address, label, "pc · Relay").Draw("label", 300, "", true);
  };
  ClickAt(50, 5, layout);
  ui_.Frame(layout);
  // The same label every frame is no new text: the user's focus stays.
  EXPECT_TRUE(label.Focused());
}

TEST(ToolbarShownTest, InFullScreenOnlyWhileSomethingKeepsIt) {
  const base::SteadyTime t0{std::chrono::seconds(100)};
  BandFacts base;
  base.Fullscreen = true;
  base.LastReveal = t0;
  base.Now = t0 + std::chrono::seconds(5);
  struct Case {
    const char* Name;
    void (*Set)(BandFacts&);
    bool Shown;
  };
  const Case cases[] = {
      {"hidden", [](BandFacts&) {}, false},
      {"windowed", [](BandFacts& f) { f.Fullscreen = false; }, true},
      {"revealed 2.9 s ago",
       [](BandFacts& f) { f.Now = f.LastReveal + std::chrono::milliseconds(2900); }, true},
      {"revealed 3 s ago", [](BandFacts& f) { f.Now = f.LastReveal + std::chrono::seconds(3); },
       false},
      {"settings", [](BandFacts& f) { f.SettingsOpen = true; }, true},
      {"AI", [](BandFacts& f) { f.AIOpen = true; }, true},
      {"dialling", [](BandFacts& f) { f.Dialing = true; }, true},
      {"reconnect planned", [](BandFacts& f) { f.PlanWaiting = true; }, true},
      {"pinned", [](BandFacts& f) { f.Pinned = true; }, true},
      {"recording", [](BandFacts& f) { f.Recording = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    BandFacts f = base;
    c.Set(f);
    EXPECT_EQ(ToolbarShown(f), c.Shown);
  }
}

}  // namespace
}  // namespace quarn::remote_client
