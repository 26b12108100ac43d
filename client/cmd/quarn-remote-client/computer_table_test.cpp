// The Computers page's table in a headless ImGui frame over an application
// with a real SQLite store: column widths, sideways and vertical scrolling,
// the sort headers, the row buttons and the note editor, the cut-off tips
// and their place, and the view switch saved through a store lane.
#include "client/cmd/quarn-remote-client/computer_table.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/main_inbox.h"
#include "client/cmd/quarn-remote-client/store_lane.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/i18n/i18n_test_util.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "internal/computers/store_test_util.h"

namespace quarn::remote_client {
namespace {

using toolkit::FontRole;

// A label's width at 12 sp as a button takes it, outside a frame too.
float tinyWidth(std::string_view text) {
  ImFont* font = toolkit::FontFor(FontRole::kTiny);
  return std::ceil(
      font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x);
}

// The table at (0, 0) in `size_`, inside a stand-in page frame that takes
// the notes' and the menu's clicks and the header clicks as the page does,
// then draws the tip.
class ComputerTableTest : public ::testing::Test {
 protected:
  ComputerTableTest() : ui_(ImVec2(1400, 700)) {
    i18n::Set("en");
    if (ui_.Ready()) ui_.Frame([] {});
  }
  ~ComputerTableTest() override {
    page_.reset();
    app_->EndTasks();
  }

  void frame() {
    ui_.Frame([&] {
      DiscoveryUI& page = *page_;
      page.Notes.Update();
      page.HoverText.clear();
      if (page.MenuDismiss.Clicked()) page.MenuFor.clear();
      for (std::size_t i = 0; i < page.Headers.size(); ++i) {
        if (!page.Headers[i].Clicked()) continue;
        if (page.SortColumn == static_cast<std::int64_t>(i)) {
          page.SortDescending = !page.SortDescending;
        } else {
          page.SortColumn = static_cast<std::int64_t>(i);
          page.SortDescending = false;
        }
      }
      KeepButtons(page, shown_);
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      ComputerTable(page, ui_.Scale(), shown_, connect_, size_);
      ProfileTooltip(page, ui_.Scale(), {0, 0, size_.x, size_.y});
    });
  }
  void click(float x, float y) {
    ui_.Pointer(x, y, true);
    frame();
    ui_.Pointer(x, y, false);
    frame();
    frame();
  }
  // The middle of a computer's "•••" button, and of the buttons after it
  // (no Sync switch without folder sync).
  ImVec2 more(const discovery::Service& s) const {
    const MorePlace& b = page_->MoreButtons.at(ListingKey(s));
    return ImVec2((b.X0 + b.X1) / 2, (b.Y0 + b.Y1) / 2);
  }
  ImVec2 shell(const discovery::Service& s) const {
    const MorePlace& b = page_->MoreButtons.at(ListingKey(s));
    return ImVec2(b.X1 + 10 + 5, (b.Y0 + b.Y1) / 2);
  }
  ImVec2 connectButton(const discovery::Service& s) const {
    const float shell_width = tinyWidth("Shell") + 14;
    const ImVec2 at = shell(s);
    return ImVec2(at.x - 5 + shell_width + 6 + 5, at.y);
  }
  // The vertices of `color` between `y` and `y_end` in the last frame.
  static std::optional<toolkit::testing::Box> findBetween(toolkit::Color color, float y,
                                                          float y_end) {
    const ImU32 want = toolkit::ToImColor(color);
    std::optional<toolkit::testing::Box> box;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
        if (v.col != want || v.pos.y <= y || v.pos.y >= y_end) continue;
        if (!box) box = toolkit::testing::Box{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
        box->X0 = std::min(box->X0, v.pos.x);
        box->Y0 = std::min(box->Y0, v.pos.y);
        box->X1 = std::max(box->X1, v.pos.x);
        box->Y1 = std::max(box->Y1, v.pos.y);
      }
    }
    return box;
  }
  static toolkit::Color bar() {
    toolkit::Color c = toolkit::CurrentPalette().Text;
    c.A = 150;
    return c;
  }

  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_ =
      std::make_unique<ViewerApplication>(fx_.Services(), fx_.Runner);
  std::unique_ptr<DiscoveryUI> page_ = std::make_unique<DiscoveryUI>(app_.get());
  toolkit::testing::HeadlessImGui ui_;
  std::vector<discovery::Service> shown_;
  std::optional<discovery::Service> connect_;
  ImVec2 size_{1400, 600};
};

TEST(TableColumnsTest, TheTextColumnsShareWhatIsLeftByWeightInWholePixels) {
  for (const std::int64_t text : {0, 1, 7, 959, 960, 961, 1000, 1234, 1920, 2881, 100003}) {
    const auto widths = TableColumns(272 + text, 272);
    EXPECT_EQ(widths[0], 272);
    EXPECT_EQ(std::accumulate(widths.begin() + 1, widths.end(), std::int64_t{0}), text) << text;
    for (std::size_t j = 0; j < kTableWeights.size(); ++j) {
      const double share = static_cast<double>(kTableWeights[j]) * static_cast<double>(text) / 960;
      EXPECT_LT(std::abs(static_cast<double>(widths[j + 1]) - share), 1.0) << text << " " << j;
      if (text % 960 == 0) {
        EXPECT_EQ(widths[j + 1], kTableWeights[j] * text / 960);
      }
    }
  }
  // A row narrower than its actions column leaves the text columns nothing.
  const auto narrow = TableColumns(200, 272);
  EXPECT_EQ(narrow[0], 272);
  EXPECT_EQ(std::accumulate(narrow.begin() + 1, narrow.end(), std::int64_t{0}), 0);
}

// The actions column: 272 dp in English and for shorter words; wider
// words widen it by exactly what they add.
TEST_F(ComputerTableTest, TheActionsColumnGrowsOnlyWithWiderButtonWords) {
  ASSERT_TRUE(ui_.Ready());
  shown_ = {testing::RelayComputer("Office-PC")};
  frame();
  EXPECT_EQ(page_->ActionsWidth, 272);
  {
    const i18n::testing::ScopedCatalog narrow("de", R"({"Shell": "S", "Connect": "C"})");
    frame();
    EXPECT_EQ(page_->ActionsWidth, 272);
  }
  const i18n::testing::ScopedCatalog wide(
      "de", R"({"Shell": "Eine sehr lange Konsole", "Connect": "Jetzt sofort verbinden"})");
  frame();
  const float added = tinyWidth("Eine sehr lange Konsole") + tinyWidth("Jetzt sofort verbinden") -
                      tinyWidth("Shell") - tinyWidth("Connect");
  ASSERT_GT(added, 0);
  EXPECT_EQ(page_->ActionsWidth, 272 + static_cast<std::int64_t>(added));
  // The table keeps 960 dp beside it: at 1300 px it now scrolls sideways.
  size_ = ImVec2(1300, 600);
  page_->Horizontal.Offset = 5000;
  frame();
  frame();
  EXPECT_EQ(page_->Horizontal.Offset, 960 + 272 + added - 1300);
}

// Narrower than 960 dp and the actions column: the table keeps that width
// and scrolls sideways over a bar in a strip of its own; wider, the text
// columns take all the extra width. A header label sits where its column
// starts, and the header row moves sideways with the rows.
TEST_F(ComputerTableTest, TheTableScrollsSidewaysBelowItsLeastWidth) {
  ASSERT_TRUE(ui_.Ready());
  shown_ = {testing::LanComputer("Lab-PC"), testing::LanComputer("Desk-PC")};
  struct Case {
    float Width;
    float Scrolls;
  };
  for (const Case c : {Case{900, 1232 - 900}, Case{1232, 0}, Case{1400, 0}}) {
    SCOPED_TRACE(c.Width);
    size_ = ImVec2(c.Width, 600);
    page_->Horizontal.Offset = 0;
    frame();
    frame();
    const auto drawn = ui_.Find(bar());
    EXPECT_EQ(drawn.has_value(), c.Scrolls > 0) << "the bar shows only when it scrolls";
    if (drawn) {
      EXPECT_GE(drawn->Y0, 600 - 10 + 2 - 1);
      EXPECT_LE(drawn->Y1, 600 - 2 + 1);
    }
    page_->Horizontal.Offset = 5000;
    frame();
    frame();
    EXPECT_EQ(page_->Horizontal.Offset, c.Scrolls);
    page_->Horizontal.Offset = 0;
    frame();
    frame();

    // "OS" heads the system column, after the name and note columns.
    const auto widths = TableColumns(static_cast<std::int64_t>(std::max(c.Width, 1232.0f)), 272);
    const float os = static_cast<float>(widths[0] + widths[1] + widths[2]) + 8 + 3;
    click(os, 12 + 6);
    EXPECT_EQ(page_->SortColumn, 2);
    page_->SortColumn = 0;
  }
  // Scrolled sideways, the header moves with the rows.
  size_ = ImVec2(900, 600);
  page_->Horizontal.Offset = 100;
  frame();
  frame();
  ASSERT_EQ(page_->Horizontal.Offset, 100);
  click(272 + 8 + 3 - 100 + 140 + 153, 12 + 6);
  EXPECT_EQ(page_->SortColumn, 2);
  EXPECT_NEAR(page_->MoreButtons.at(ListingKey(shown_[0])).X0, 8 - 100, 1);
}

// A click on the sorted column's header turns it around, a second back;
// another header starts ascending. "Quarn ID" and "Status" stand on the
// name column's second line.
TEST_F(ComputerTableTest, SortHeadersMarkTheSortAndRecordTheirClicks) {
  ASSERT_TRUE(ui_.Ready());
  shown_ = {testing::LanComputer("Lab-PC")};
  size_ = ImVec2(1232, 600);
  frame();
  EXPECT_EQ(SortLabel(*page_, 0), "Name ↑");
  EXPECT_EQ(SortLabel(*page_, 2), "OS");
  const float name_x = 272 + 8 + 3;
  const float first_y = 12 + 6;
  const float second_y = 12 + 12 + 4 + 6;
  struct Step {
    float X;
    float Y;
    int Column;
    bool Descending;
    std::string Label;
  };
  const float os_x = name_x + 140 + 153;
  const std::vector<Step> steps = {
      {name_x, first_y, 0, true, "Name ↓"},       {name_x, first_y, 0, false, "Name ↑"},
      {os_x, first_y, 2, false, "OS ↑"},          {os_x, first_y, 2, true, "OS ↓"},
      {name_x, second_y, 8, false, "Quarn ID ↑"},
  };
  for (const Step& s : steps) {
    click(s.X, s.Y);
    EXPECT_EQ(page_->SortColumn, s.Column) << s.Label;
    EXPECT_EQ(page_->SortDescending, s.Descending) << s.Label;
    EXPECT_EQ(SortLabel(*page_, s.Column), s.Label);
  }
  EXPECT_EQ(SortLabel(*page_, 0), "Name");
  const float status_x = name_x + tinyWidth(SortLabel(*page_, 8)) + 10;
  click(status_x, second_y);
  EXPECT_EQ(page_->SortColumn, 10);
  EXPECT_EQ(SortLabel(*page_, 10), "Status ↑");
  // The note's header sorts nothing.
  click(272 + 140 + 8 + 3, first_y);
  EXPECT_EQ(page_->SortColumn, 10);
  EXPECT_FALSE(page_->SortDescending);
}

// Shell and Connect of one row in one frame set both; a refused computer's
// buttons are disabled and its clicks start nothing.
TEST_F(ComputerTableTest, RowButtonsActOnlyForAComputerThatMayBeConnected) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service relay = testing::RelayComputer("Office-PC");
  const discovery::Service lan = testing::LanComputer("Lab-PC");
  shown_ = {relay, lan};
  frame();
  ComputerActions& refused = *page_->Buttons.at(ListingKey(lan));
  refused.Shell.Click();
  refused.Connect.Click();
  frame();
  EXPECT_FALSE(page_->ShellSelected);
  EXPECT_FALSE(connect_);
  EXPECT_EQ(refused.Shell.Pending + refused.Connect.Pending, 0) << "taken and dropped";
  click(connectButton(lan).x, connectButton(lan).y);
  click(shell(lan).x, shell(lan).y);
  EXPECT_EQ(refused.Shell.Pending + refused.Connect.Pending, 0) << "disabled";
  EXPECT_FALSE(connect_);

  ComputerActions& allowed = *page_->Buttons.at(ListingKey(relay));
  allowed.Shell.Click();
  allowed.Connect.Click();
  frame();
  EXPECT_EQ(page_->ShellSelected, relay);
  EXPECT_EQ(connect_, relay);
  page_->ShellSelected.reset();
  connect_.reset();
  click(connectButton(relay).x, connectButton(relay).y);
  EXPECT_EQ(connect_, relay);
  EXPECT_FALSE(page_->ShellSelected);
  click(shell(relay).x, shell(relay).y);
  EXPECT_EQ(page_->ShellSelected, relay);
  click(more(relay).x, more(relay).y);
  EXPECT_EQ(page_->MenuFor, ListingKey(relay)) << "the row's menu";
}

// While a note is edited its row holds Cancel and Save and the editor lies
// in a panel right under it, at most 720 dp wide.
// While an agent update runs (and the ten minutes its line stays after it),
// its line takes the note's place in the Note column: in the accent colour,
// the note gone.
TEST_F(ComputerTableTest, TheUpdateLineTakesTheNotesPlace) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service hall = testing::RelayComputer("Hall-PC");
  shown_ = {hall};
  page_->Notes.Descriptions[StoreIdentity(hall)] = "Backup at night";
  frame();
  frame();
  // The Note column, after the actions and the name; the row under the
  // 66 px header.
  const auto widths = TableColumns(1400, page_->ActionsWidth);
  const float note_x0 = static_cast<float>(widths[0] + widths[1]);
  const float note_x1 = note_x0 + static_cast<float>(widths[2]);
  const auto in_note = [&](toolkit::Color color) {
    const ImU32 want = toolkit::ToImColor(color);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
        if (v.col == want && v.pos.x > note_x0 && v.pos.x < note_x1 && v.pos.y > 66 &&
            v.pos.y < 66 + 66) {
          return true;
        }
      }
    }
    return false;
  };
  const toolkit::Palette& p = toolkit::CurrentPalette();
  EXPECT_TRUE(in_note(p.MutedText)) << "the note";
  EXPECT_FALSE(in_note(p.Accent));

  ASSERT_TRUE(testing::StartSendingUpdate(*app_, hall, "Hall-PC"));
  ASSERT_FALSE(app_->UpdateLine(hall).Text.empty());
  frame();
  frame();
  EXPECT_TRUE(in_note(p.Accent)) << "the update's line";
  EXPECT_FALSE(in_note(p.MutedText)) << "no note beside it";
}

TEST_F(ComputerTableTest, AnEditedNoteOpensUnderItsRow) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service a = testing::LanComputer("Lab-PC");
  const discovery::Service b = testing::LanComputer("Desk-PC");
  shown_ = {a, b};
  frame();
  // Sorted as given: one section without a title, the rows under the header.
  const float row_top = page_->MoreButtons.at(ListingKey(a)).Y0 - (42 - 26) / 2.0f - 12;
  EXPECT_EQ(row_top, 66);
  const float next_before = page_->MoreButtons.at(ListingKey(b)).Y0;
  StartEditing(*page_, StoreIdentity(a));
  frame();
  frame();
  EXPECT_LT(page_->MoreButtons.at(ListingKey(a)).Frame, ImGui::GetFrameCount()) << "no menu button";
  const float next = page_->MoreButtons.at(ListingKey(b)).Y0;
  const float next_top = next - (42 - 26) / 2.0f - 12;
  EXPECT_GT(next, next_before);
  // The editor's box is the one fill of the background colour there.
  const auto editor = findBetween(toolkit::CurrentPalette().Background, row_top + 66, next_top);
  ASSERT_TRUE(editor);
  EXPECT_NEAR(editor->X0, 16, 1);
  EXPECT_NEAR(editor->X1 - editor->X0, 720, 2) << "at most 720 dp of 1400";
  EXPECT_GT(editor->Y0, row_top + 66 + 12);
  EXPECT_GE(next_top, editor->Y1 + 14) << "the next row after the panel";

  // Cancel, then Save after a new text.
  const float middle = row_top + 12 + 21;
  const float cancel_width = tinyWidth("Cancel") + 14;
  click(8 + 5, middle);
  EXPECT_EQ(page_->Notes.Editing, "");
  StartEditing(*page_, StoreIdentity(a));
  frame();
  page_->Notes.Editor.SetText("Backup at night");
  frame();
  ASSERT_TRUE(page_->Notes.Editor.Focused());
  // One click on Save while the editor holds the keyboard.
  click(8 + cancel_width + 6 + 5, middle);
  page_->Notes.Close();
  frame();
  EXPECT_EQ(page_->Notes.Editing, "");
  EXPECT_EQ(page_->Notes.Descriptions[StoreIdentity(a)], "Backup at night");
  EXPECT_EQ(page_->MoreButtons.at(ListingKey(b)).Y0, next_before);
}

// The rows scroll under the fixed header; a view switch brings them back
// to the top.
TEST_F(ComputerTableTest, TheRowsScrollUnderTheHeaderAndASwitchBringsThemBack) {
  ASSERT_TRUE(ui_.Ready());
  for (int i = 0; i < 30; ++i)
    shown_.push_back(testing::LanComputer("PC-" + std::to_string(100 + i)));
  // A row well down the list: rows out of sight are not laid out.
  const discovery::Service& first = shown_[5];
  page_->ListMode = true;
  frame();
  frame();
  const float top = page_->MoreButtons.at(ListingKey(first)).Y0;
  const auto side = ui_.Find(bar());
  ASSERT_TRUE(side) << "a vertical bar over the rows' right edge";
  EXPECT_NEAR(side->X1, 1400 - 2, 1);
  EXPECT_NEAR(side->X0, 1400 - 8, 1);
  EXPECT_GE(side->Y0, 66);

  // In a window narrower than the table, the bar stays at the right edge in
  // sight wherever the table is scrolled sideways to.
  size_ = ImVec2(900, 600);
  for (const float sideways : {0.0f, 120.0f}) {
    SCOPED_TRACE(sideways);
    page_->Horizontal.Offset = sideways;
    frame();
    frame();
    const auto narrow = findBetween(bar(), 60, 600 - 12);
    ASSERT_TRUE(narrow) << "no vertical bar in sight";
    EXPECT_NEAR(narrow->X1, 900 - 2, 1);
    EXPECT_NEAR(narrow->X0, 900 - 8, 1);
  }
  page_->Horizontal.Offset = 0;
  size_ = ImVec2(1400, 600);
  frame();
  frame();

  ui_.Pointer(700, 300, false);
  ImGui::GetIO().MouseWheel = -2;
  frame();
  frame();
  EXPECT_GT(page_->List.Offset, 0) << "the wheel scrolls";
  const float scrolled = page_->List.Offset;
  ASSERT_LT(scrolled, 5 * 66);
  EXPECT_NEAR(page_->MoreButtons.at(ListingKey(first)).Y0, top - scrolled, 1);
  click(272 + 8 + 3, 12 + 6);
  EXPECT_TRUE(page_->SortDescending) << "the header stays in place";
  page_->SortDescending = false;

  SetListMode(*page_, false);
  SetListMode(*page_, true);
  EXPECT_EQ(page_->List.Offset, 0);
  frame();
  frame();
  EXPECT_EQ(page_->List.Offset, 0);
  EXPECT_NEAR(page_->MoreButtons.at(ListingKey(first)).Y0, top, 1);
}

// The bars move their lists when dragged and light up under the pointer.
TEST_F(ComputerTableTest, DraggingABarScrollsItsList) {
  ASSERT_TRUE(ui_.Ready());
  for (int i = 0; i < 30; ++i)
    shown_.push_back(testing::LanComputer("PC-" + std::to_string(100 + i)));
  const toolkit::Color hot{bar().R, bar().G, bar().B, 200};
  for (const bool sideways : {true, false}) {
    SCOPED_TRACE(sideways ? "sideways" : "down");
    page_->Horizontal.Offset = 0;
    page_->List.Offset = 0;
    size_ = sideways ? ImVec2(900, 600) : ImVec2(1400, 600);
    // On the bar, near its start.
    const ImVec2 from = sideways ? ImVec2(2 + 10, 600 - 5) : ImVec2(1400 - 5, 66 + 2 + 10);
    const ImVec2 by = sideways ? ImVec2(50, 0) : ImVec2(0, 50);
    ScrollState& state = sideways ? page_->Horizontal : page_->List;
    frame();
    ui_.Pointer(from.x, from.y, false);
    frame();
    frame();
    EXPECT_TRUE(ui_.Find(hot)) << "under the pointer";
    ui_.Pointer(from.x, from.y, true);
    frame();
    ui_.Pointer(from.x + by.x, from.y + by.y, true);
    frame();
    frame();
    ui_.Pointer(from.x + by.x, from.y + by.y, false);
    frame();
    EXPECT_GT(state.Offset, 50) << "the list moves faster than the bar";
    ui_.Pointer(700, 300, false);
    frame();
    EXPECT_FALSE(ui_.Find(hot));
  }
}

// A text exactly as wide as its cell is not cut; the cut texts of a pair,
// one per line. Pointing at a cell makes its tip.
TEST_F(ComputerTableTest, OnlyCutTextsMakeATip) {
  ASSERT_TRUE(ui_.Ready());
  ui_.Frame([] {
    const std::string name = "Reception-desk-PC";
    const std::string id = "QRN-4411 · LAN";
    const float name_width = toolkit::TextSize(FontRole::kSmall, name).x;
    const float id_width = toolkit::TextSize(FontRole::kCaption, id).x;
    ASSERT_GT(name_width, id_width + 1);
    struct Case {
      float Width;
      std::string Want;
    };
    const Case cases[] = {
        {name_width, ""},
        {name_width + 1, ""},
        {name_width - 1, name},
        {id_width - 1, name + "\n" + id},
    };
    for (const Case& c : cases) EXPECT_EQ(CutOff(c.Width, {name, id}), c.Want) << c.Width;
    EXPECT_EQ(CutOff(10, {"", id}), id) << "only the second";
    EXPECT_EQ(CutOff(0, {"", ""}), "");
  });

  discovery::Service long_name =
      testing::LanComputer("Reception-desk-computer-by-the-main-entrance");
  shown_ = {long_name, testing::LanComputer("PC")};
  frame();
  const float name_cell = 272 + 8 + 20;
  const float row_middle = 66 + 33;
  ui_.Pointer(name_cell, row_middle, false);
  frame();
  EXPECT_EQ(page_->HoverText, long_name.Hostname);
  ui_.Pointer(name_cell, row_middle + 66, false);
  frame();
  EXPECT_EQ(page_->HoverText, "");
}

// The tip: at most 880 dp and the page less 32 dp wide, centred, 8 dp
// above the page's bottom, over everything.
TEST_F(ComputerTableTest, TheTipIsCentredAboveThePageBottom) {
  ASSERT_TRUE(ui_.Ready());
  const std::string long_text(200, 'x');
  struct Case {
    PageArea Area;
    std::string Text;
    float Width;  // 0: narrower than the page allows
  };
  const Case cases[] = {
      {{0, 0, 1400, 700}, long_text, 880},
      {{100, 40, 600, 500}, long_text, 600 - 32},
      {{0, 0, 1400, 700}, "Office-PC", 0},
      {{0, 0, 1400, 700}, "Office-PC\nQRN-4411 · LAN", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text.substr(0, 20));
    ui_.Frame([&] {
      page_->HoverText = c.Text;
      ProfileTooltip(*page_, ui_.Scale(), c.Area);
    });
    const auto tip = ui_.Find(toolkit::CurrentPalette().Accent);
    ASSERT_TRUE(tip);
    const float width = tip->X1 - tip->X0;
    if (c.Width > 0) {
      // As wide as its widest line, which is wrapped to fit.
      EXPECT_LE(width, c.Width + 1);
      EXPECT_GT(width, c.Width - 12);
    } else {
      EXPECT_LT(width, 400);
    }
    EXPECT_NEAR((tip->X0 + tip->X1) / 2, c.Area.X + c.Area.Width / 2, 1.5);
    EXPECT_NEAR(tip->Y1, c.Area.Y + c.Area.Height - 8, 1.5);
  }
  const auto one_line = [&](const std::string& text) {
    ui_.Frame([&] {
      page_->HoverText = text;
      ProfileTooltip(*page_, ui_.Scale(), {0, 0, 1400, 700});
    });
    const auto tip = ui_.Find(toolkit::CurrentPalette().Accent);
    return tip ? tip->Y1 - tip->Y0 : 0;
  };
  EXPECT_NEAR(one_line("a\nb") - one_line("a"), 14, 1) << "a line per line break";
  page_->HoverText.clear();
  ui_.Frame([&] { ProfileTooltip(*page_, ui_.Scale(), {0, 0, 1400, 700}); });
  EXPECT_FALSE(ui_.Find(toolkit::CurrentPalette().Accent)) << "no text, no tip";
}

// Switching stores list_view through the lane; the view already shown
// stores nothing; a failed save keeps the new view and says so.
TEST_F(ComputerTableTest, TheViewIsStoredOnlyWhenItChanges) {
  auto inbox = std::make_shared<MainInbox>([] {}, [](MainInbox::Job job) { job = nullptr; });
  std::vector<std::function<void()>> worker;
  StoreLane writes([&](std::function<void()> fn) { worker.push_back(std::move(fn)); },
                   MainThreadPoster(inbox));
  DiscoveryUI& page = *page_;
  page.Writes = &writes;
  const auto run = [&] {
    for (auto& job : worker) job();
    worker.clear();
    inbox->Drain();
  };

  page.List.Offset = 50;
  SetListMode(page, false);
  EXPECT_TRUE(writes.Idle());
  EXPECT_EQ(page.List.Offset, 50) << "the same view neither stores nor scrolls";

  SetListMode(page, true);
  EXPECT_TRUE(page.ListMode);
  EXPECT_EQ(page.List.Offset, 0);
  EXPECT_FALSE(writes.Idle());
  run();
  EXPECT_TRUE(fx_.Store->Snapshot().ListView);
  EXPECT_TRUE(DiscoveryUI(app_.get()).ListMode) << "a new page opens in the table";

  // Back and forth before the first save ran: the last choice is stored.
  SetListMode(page, false);
  SetListMode(page, true);
  run();
  EXPECT_TRUE(fx_.Store->Snapshot().ListView);
  SetListMode(page, false);
  run();
  EXPECT_FALSE(fx_.Store->Snapshot().ListView);
  EXPECT_EQ(page.Notes.StoreError, "");

  {
    computers::testing::DatabaseLock lock(fx_.Dir.Path() / "computers.sqlite3");
    SetListMode(page, true);
    run();
  }
  EXPECT_TRUE(page.ListMode);
  EXPECT_EQ(page.Notes.StoreError, "Could not save the computer view.");
  EXPECT_FALSE(fx_.Store->Snapshot().ListView);

  // Without a lane it is saved at once.
  page.Writes = nullptr;
  SetListMode(page, false);
  SetListMode(page, true);
  EXPECT_TRUE(fx_.Store->Snapshot().ListView);
}

}  // namespace
}  // namespace quarn::remote_client
