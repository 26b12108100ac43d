/*
 * Drives computer cards through headless ImGui frames and checks what the page state, the draw
 * data and the notes store hold afterwards. The fixture owns an application, a page and the listed
 * computers; frame() lays them out, and helpers turn layout arithmetic into pointer positions for
 * presses and releases. A click is recorded in one frame and takes effect in the next, so tests
 * run a further frame before looking. Menus go by ListingKey, which differs per relay, notes and
 * details by StoreIdentity, which one agent's listings share. Button places come from earlier
 * frames, so a frame has to run before they are asked for.
 */
#include "client/cmd/quarn-remote-client/computer_card.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/agent_update.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/recent_view.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/i18n/i18n_test_util.h"
#include "client/internal/toolkit/deferred.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"

namespace quarn::remote_client {
namespace {

using toolkit::FontRole;

constexpr float kRowX = 10;
constexpr float kRowY = 300;  // room above for a menu that opens upwards

// A Windows agent below the release 0.70.1.
discovery::Service windowsComputer(const std::string& name) {
  discovery::Service s = testing::RelayComputer(name);
  // One release below 0.70.1, so a test turns the update offer on by setting the latest release to
  // 0.70.1 and off again by setting it to 0.70.0.
  s.Version = "0.70.0";
  profile::Profile p;
  p.OS = "Windows 11 Pro 23H2";
  s.Report = p;
  return s;
}

// A page of the application over a temporary state directory, and the
// cards of `shown` laid out in one row at (10, 300) as the Computers page
// lays them out, in a headless ImGui frame.
class ComputerCardTest : public ::testing::Test {
 protected:
  ComputerCardTest() : ui_(ImVec2(1200, 800)) {
    // The language is set before anything is drawn: shellX() and clickEntry() count on the English
    // labels and their widths.
    i18n::Set("en");
    if (ui_.Ready()) ui_.Frame([] {});
  }
  // Runs while the members still exist, so the application's tasks are ended before the page and
  // the fixture's services go.
  ~ComputerCardTest() override { app_->EndTasks(); }

  // One frame of the stand-in page: the notes' clicks, the dismiss layer,
  // the buttons records, the row.
  void frame() {
    // The order matters: clicks recorded in the last frame on Save, Cancel and the dismiss layer
    // are taken before the row is drawn, so a closed menu or editor is already gone from this
    // frame. KeepButtons comes before CardRow so that a newly listed computer has its record when
    // its card is drawn.
    ui_.Frame([&] {
      page_.Notes.Update();
      if (page_.MenuDismiss.Clicked()) page_.MenuFor.clear();
      KeepButtons(page_, shown_);
      ImGui::SetCursorScreenPos(ImVec2(kRowX, kRowY));
      // 1180 is the 1200 px window less 10 px on either side. Two cards need 372 + 12 + 372 = 756
      // px, so they keep their full width. The position helpers below use dp figures as pixels and
      // so count on a scale of 1.
      CardRow(page_, {ui_.Scale(), 1180, true}, card_width_, shown_, connect_);
    });
  }
  // Only moves the pointer; nothing on the page reacts until the next frame().
  void at(float x, float y, bool down) { ui_.Pointer(x, y, down); }
  // Press, release, and the frame that takes the click.
  void click(float x, float y) {
    at(x, y, true);
    frame();
    at(x, y, false);
    frame();
    // After the release the click is merely pending. Without this third frame the page would still
    // show the state from before the click.
    frame();
  }
  // Aims at the middle of the button where it was last drawn. The computer must have been shown in
  // an earlier frame, as at() throws for a key without a place.
  void clickMore(const discovery::Service& s) {
    const MorePlace& b = page_.MoreButtons.at(ListingKey(s));
    click((b.X0 + b.X1) / 2, (b.Y0 + b.Y1) / 2);
  }
  // The box of the menu open over `s`'s "•••": its fill is the only
  // background colour drawn above the action row (where the Connect
  // buttons' labels take the same colour).
  std::optional<toolkit::testing::Box> menuBox(const discovery::Service& s) const {
    return findAbove(toolkit::CurrentPalette().Background, page_.MoreButtons.at(ListingKey(s)).Y0);
  }
  // Returns one box around the vertices of exactly this colour that lie above `y` in the last
  // drawn frame, or nothing when there are none. Separate shapes of the same colour merge into one
  // box, so the caller has to pick a `y` that leaves out the others.
  static std::optional<toolkit::testing::Box> findAbove(toolkit::Color color, float y) {
    const ImU32 want = toolkit::ToImColor(color);
    std::optional<toolkit::testing::Box> box;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data != nullptr && n < data->CmdListsCount; ++n) {
      for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
        if (v.col != want || v.pos.y >= y) continue;
        // Starts from the first match, not from zeros, which would pull the left and top edges to
        // the window's corner.
        if (!box) box = toolkit::testing::Box{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
        box->X0 = std::min(box->X0, v.pos.x);
        box->Y0 = std::min(box->Y0, v.pos.y);
        box->X1 = std::max(box->X1, v.pos.x);
        box->Y1 = std::max(box->Y1, v.pos.y);
      }
    }
    return box;
  }
  // Clicks entry `i` of the menu open over `s`'s "•••" with `entries`
  // entries.
  void clickEntry(const discovery::Service& s, int i, int entries) {
    // The menu's bottom is 6 px above the button and its height is 32 px an entry plus 8. With two
    // entries the top is at Y0 - 78, so entry 0 is hit at Y0 - 58 and entry 1 at Y0 - 26.
    // `entries` must match the menu as drawn: passing 2 for a menu of three makes entry 0 hit
    // entry 1.
    const MorePlace& b = page_.MoreButtons.at(ListingKey(s));
    const float top = b.Y0 - 6 - (static_cast<float>(entries) * 32 + 8);
    click(b.X0 + 40, top + 4 + static_cast<float>(i) * 32 + 16);
  }
  // A text's width at 14 sp, outside a frame too.
  static float width(std::string_view text) {
    // CalcTextSizeA takes the font and its size as given and needs no current window, which is why
    // this works between frames. FLT_MAX and 0 switch wrapping off.
    ImFont* font = toolkit::FontFor(FontRole::kSmall);
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size())
        .x;
  }
  // Cards stand 12 px apart: card 0 starts at 10, card 1 at 10 + 372 + 12 = 394.
  float cardX(int i) const { return kRowX + static_cast<float>(i) * (card_width_ + 12); }
  // The middle of the action row.
  float rowMiddle() const { return kRowY + static_cast<float>(page_.CardHeight) - 20 - 18; }
  // Connect ends the row 18 px inside the card's edge, and the point is 20 px further in: 10 + 372
  // - 18 - 20 = 344 for card 0.
  float connectX(int i) const { return cardX(i) + card_width_ - 18 - 20; }
  float shellX(int i) const {
    // A button is its text plus 28 px of padding. Shell lies left of Connect with 8 px between
    // them, so its place moves with the width of Connect's label.
    const float connect = width("Connect →") + 28;
    return cardX(i) + card_width_ - 18 - connect - 8 - 20;
  }
  // The height of `s`'s card measured alone.
  float heightOf(const discovery::Service& s) {
    float height = 0;
    ui_.Frame([&] {
      // A positive CardHeight would force the card to that height; 0 lets it take the height its
      // own lines need.
      page_.CardHeight = 0;
      // Fresh actions and a context without input keep the measuring apart from the clicks held in
      // the page's own records.
      ComputerActions actions;
      height = toolkit::Measure([&] {
                 return ComputerCard(page_, actions, {ui_.Scale(), 372, false}, s);
               }).y;
    });
    return height;
  }

  // The order of these members matters: the application is built from fx_ and the page from the
  // application's pointer, and destruction runs the other way round.
  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_ =
      std::make_unique<ViewerApplication>(fx_.Services(), fx_.Runner);
  DiscoveryUI page_{app_.get()};
  toolkit::testing::HeadlessImGui ui_;
  std::vector<discovery::Service> shown_;
  // Set by a Connect click and not cleared by frame(), so a test sees a click made some frames
  // ago.
  std::optional<discovery::Service> connect_;
  float card_width_ = 372;
};

TEST_F(ComputerCardTest, TheMenuOpensClosesMovesAndIsDrawnOnlyWithItsComputer) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service a = testing::RelayComputer("Office-PC");
  const discovery::Service b = testing::RelayComputer("Lab-PC");
  shown_ = {a, b};
  frame();
  frame();
  clickMore(a);
  EXPECT_EQ(page_.MenuFor, ListingKey(a));
  const auto box = menuBox(a);
  ASSERT_TRUE(box);
  const MorePlace& more = page_.MoreButtons.at(ListingKey(a));
  EXPECT_NEAR(box->X0, more.X0, 2);
  EXPECT_NEAR(box->Y1, more.Y0 - 6, 2) << "its bottom 6 dp above the button";
  EXPECT_GE(box->X1 - box->X0, 147);
  EXPECT_LE(box->X1 - box->X0, 221);

  clickMore(a);
  EXPECT_EQ(page_.MenuFor, "") << "a second click closes it";
  EXPECT_FALSE(menuBox(a));
  clickMore(a);
  clickMore(b);
  EXPECT_EQ(page_.MenuFor, ListingKey(b)) << "another card's button moves it";
  click(600, 700);
  EXPECT_EQ(page_.MenuFor, "") << "a click anywhere else closes it";

  // Not drawn while its computer is not listed; back with it.
  clickMore(a);
  // Leaving the list drops the computer's buttons record but not MenuFor, which is a plain key.
  // That is why the menu comes back below without a new click.
  shown_ = {b};
  frame();
  EXPECT_EQ(page_.MenuFor, ListingKey(a));
  EXPECT_FALSE(menuBox(b));
  shown_ = {a, b};
  frame();
  EXPECT_TRUE(menuBox(a));

  // The menu is still open from the step before, so no click on the button comes first. No update
  // is offered here, hence two entries: Details is 0 and Edit note 1.
  clickEntry(a, 0, 2);
  EXPECT_EQ(page_.MenuFor, "");
  EXPECT_EQ(page_.DetailID, StoreIdentity(a)) << "Details opens the panel";
  EXPECT_EQ(page_.DetailName, "Office-PC");
  clickMore(b);
  clickEntry(b, 1, 2);
  EXPECT_EQ(page_.MenuFor, "");
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(b)) << "Edit note opens the editor";
}

TEST_F(ComputerCardTest, UpdateIsListedWhileOfferedAndAWithdrawnOfferOnlyClosesTheMenu) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service pc = windowsComputer("Win-PC");
  const std::string key = ListingKey(pc);
  shown_ = {pc};
  frame();
  clickMore(pc);
  const auto two = menuBox(pc);
  ASSERT_TRUE(two);
  EXPECT_NEAR(two->Y1 - two->Y0, 2 * 32 + 8, 2) << "no release known: no Update";

  app_->Updates().SetLatest({0, 70, 1});
  frame();
  const auto three = menuBox(pc);
  ASSERT_TRUE(three);
  EXPECT_NEAR(three->Y1 - three->Y0, 3 * 32 + 8, 2);
  // The offer goes after the entry was clicked, before the click is
  // taken: the menu closes, nothing starts.
  const MorePlace& b = page_.MoreButtons.at(key);
  // The same sum as in clickEntry(), which cannot be used here because it also runs the frame that
  // takes the click. For entry 2 of 3 it comes to Y0 - 26.
  const ImVec2 update(b.X0 + 40, b.Y0 - 6 - (3 * 32 + 8) + 4 + 2 * 32 + 16);
  at(update.x, update.y, true);
  frame();
  at(update.x, update.y, false);
  frame();
  // Shows that the click was recorded and is still waiting; otherwise the checks below would pass
  // without testing the withdrawn offer.
  EXPECT_EQ(page_.Buttons.at(key)->Update.Pending, 1);
  // Equal to the agent's own version, so the update is no longer offered when the next frame takes
  // the click.
  app_->Updates().SetLatest({0, 70, 0});
  frame();
  EXPECT_EQ(page_.MenuFor, "");
  EXPECT_FALSE(app_->Updates().Record(key));

  app_->Updates().SetLatest({0, 70, 1});
  frame();
  clickMore(pc);
  clickEntry(pc, 2, 3);
  EXPECT_EQ(page_.MenuFor, "");
  EXPECT_TRUE(app_->Updates().Record(key)) << "an offered update starts";
}

TEST_F(ComputerCardTest, TheBorderTakesTheAccentWhilePointedAtOpenOrEdited) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service relay = testing::RelayComputer("Office-PC");
  const discovery::Service lan = testing::LanComputer("Lab-PC");
  shown_ = {relay, lan};
  frame();
  // Draws a fresh frame with the pointer where it is, then asks whether the accent's box comes
  // within 4 px of both side edges. Card 0 runs from 10 to 382, so the box has to start before 14
  // and end beyond 378; a filled button inside the card does not reach that far.
  const auto bordered = [&](int card) {
    // The accent reaches the card's own edge only through its border.
    frame();
    const auto box = ui_.Find(toolkit::CurrentPalette().Accent);
    return box && box->X0 < cardX(card) + 4 && box->X1 > cardX(card) + card_width_ - 4;
  };
  at(600, 100, false);
  EXPECT_FALSE(bordered(0));
  at(connectX(0), rowMiddle(), false);
  EXPECT_TRUE(bordered(0)) << "Connect";
  at(shellX(0), rowMiddle(), false);
  EXPECT_TRUE(bordered(0)) << "Shell";
  at(connectX(1), rowMiddle(), false);
  EXPECT_TRUE(bordered(1)) << "a disabled Connect too";
  at(600, 100, false);
  EXPECT_FALSE(bordered(0));
  EXPECT_FALSE(bordered(1));
  const MorePlace more = page_.MoreButtons.at(ListingKey(relay));
  at(more.X0 + 5, more.Y0 + 5, false);
  EXPECT_TRUE(bordered(0)) << "•••";
  clickMore(relay);
  // With the pointer away from the cards, only the open menu can still colour the border.
  at(600, 100, false);
  EXPECT_TRUE(bordered(0)) << "its menu is open";
  click(600, 100);
  EXPECT_FALSE(bordered(0));
  StartEditing(page_, StoreIdentity(relay));
  EXPECT_TRUE(bordered(0)) << "its note is edited";
}

// Shell and Connect act only for a computer that can be connected; one
// that cannot shows its reason. Both cards end level.
TEST_F(ComputerCardTest, ShellAndConnectOfARefusedComputerAreInertAndTheRowEndsLevel) {
  ASSERT_TRUE(ui_.Ready());
  discovery::Service relay = testing::RelayComputer("Office-PC");
  // Long enough to make this card taller than the other one; with equal heights the row would end
  // level by itself.
  relay.Description = "The big one under the desk, with two screens and a printer beside it";
  const discovery::Service lan = testing::LanComputer("Lab-PC");
  shown_ = {relay, lan};
  frame();
  // Equal tops of the two buttons mean that both action rows sit at the same height, although the
  // cards differ when measured alone, as the next check proves.
  EXPECT_EQ(page_.MoreButtons.at(ListingKey(relay)).Y0, page_.MoreButtons.at(ListingKey(lan)).Y0);
  EXPECT_NE(heightOf(relay), heightOf(lan));

  click(connectX(1), rowMiddle());
  click(shellX(1), rowMiddle());
  EXPECT_FALSE(connect_);
  EXPECT_FALSE(page_.ShellSelected);
  EXPECT_FALSE(NoticeFor(page_, lan).Text.empty());
  // The text is the reason the computer cannot be connected, not an update's progress, so it is
  // not in the accent colour.
  EXPECT_FALSE(NoticeFor(page_, lan).Accent);
  click(shellX(0), rowMiddle());
  EXPECT_EQ(page_.ShellSelected, relay);
  click(connectX(0), rowMiddle());
  EXPECT_EQ(connect_, relay);
  EXPECT_EQ(NoticeFor(page_, relay).Text, "");
}

TEST_F(ComputerCardTest, TheNoteEditorTakesTheFocusOnceAndHoldsFiveHundredCharacters) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service a = testing::RelayComputer("Office-PC");
  const discovery::Service b = testing::RelayComputer("Lab-PC");
  ASSERT_TRUE(page_.Notes.DB);
  // Put straight into the page's map; opening the editor on this computer later has to bring this
  // text up.
  page_.Notes.Descriptions[StoreIdentity(b)] = "saved for b";
  shown_ = {a, b};
  frame();
  const float before = static_cast<float>(page_.CardHeight);
  clickMore(a);
  clickEntry(a, 1, 2);
  ASSERT_EQ(page_.Notes.Editing, StoreIdentity(a));
  frame();
  frame();
  EXPECT_TRUE(page_.Notes.Editor.Focused());
  // The request is dropped once it has been served. If it stayed set, the editor would claim the
  // focus again in later frames.
  EXPECT_FALSE(page_.Notes.Focus) << "asked once";
  EXPECT_GT(static_cast<float>(page_.CardHeight), before);
  // A place remembers the frame in which its button was last drawn. A number below the current
  // frame count means the button was not drawn this time.
  EXPECT_LT(page_.MoreButtons.at(ListingKey(a)).Frame, ImGui::GetFrameCount())
      << "the action row holds the switch, Cancel and Save only";

  // Each "ä" takes two bytes in UTF-8, so the text is 1000 bytes long. It fits only if the limit
  // counts characters, and the "x" after it, the 501st, must be refused.
  std::string umlauts;
  for (int i = 0; i < 500; ++i) umlauts += "ä";
  ImGui::GetIO().AddInputCharactersUTF8(umlauts.c_str());
  frame();
  ImGui::GetIO().AddInputCharactersUTF8("x");
  frame();
  EXPECT_EQ(page_.Notes.Editor.Text(), umlauts);
  page_.Notes.Editor.SetText("first");
  frame();
  EXPECT_TRUE(page_.Notes.Editor.Focused());
  EXPECT_EQ(page_.Notes.Editor.Text(), "first");
  ImGuiIO& io = ImGui::GetIO();
  // ImGui looks a key up through KeyMap, so any free slot of KeysDown will do. It is held for a
  // single frame and released before more text comes, so that Enter counts once.
  io.KeyMap[ImGuiKey_Enter] = 40;
  io.KeysDown[40] = true;
  frame();
  io.KeysDown[40] = false;
  ImGui::GetIO().AddInputCharactersUTF8("second");
  frame();
  EXPECT_EQ(page_.Notes.Editor.Text(), "first\nsecond") << "Enter starts a new line";
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(a)) << "and saves nothing";

  // While a save runs: the editor, Save, Cancel and "Edit note" are inert.
  page_.Notes.Busy = true;
  ImGui::GetIO().AddInputCharactersUTF8("z");
  frame();
  EXPECT_EQ(page_.Notes.Editor.Text(), "first\nsecond");
  // While a note is edited, Save takes the place at the end of the row that Connect has otherwise,
  // and Cancel stands to its left.
  const float save_x = cardX(0) + card_width_ - 18 - 20;
  const float cancel_x = save_x - 70;
  click(save_x, rowMiddle());
  click(cancel_x, rowMiddle());
  EXPECT_EQ(page_.Notes.Save.Pending + page_.Notes.Cancel.Pending, 0);
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(a));
  clickMore(b);
  clickEntry(b, 1, 2);
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(a)) << "Edit note is greyed";
  EXPECT_EQ(page_.MenuFor, "") << "its click fell through to the dismiss layer";
  // The greyed entry is one guard and StartEditing itself the other: a direct call must not swap
  // the text under a running save either.
  StartEditing(page_, StoreIdentity(b));
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(a)) << "nothing opens while a save runs";
  page_.Notes.Busy = false;

  // Another computer's editor drops the unsaved text.
  clickMore(b);
  clickEntry(b, 1, 2);
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(b));
  EXPECT_EQ(page_.Notes.Editor.Text(), "saved for b");
  // This computer has no saved note, so an empty editor shows that the text typed for it earlier
  // was really dropped.
  StartEditing(page_, StoreIdentity(a));
  EXPECT_EQ(page_.Notes.Editor.Text(), "");
}

TEST_F(ComputerCardTest, WithoutANotesStoreSaveIsOffAndTheErrorStaysUntilCancel) {
  ASSERT_TRUE(ui_.Ready());
  page_.Notes.DB.reset();
  page_.Notes.StoreError = "Could not open saved computer descriptions.";
  const discovery::Service a = testing::RelayComputer("Office-PC");
  shown_ = {a};
  frame();
  clickMore(a);
  clickEntry(a, 1, 2);
  ASSERT_EQ(page_.Notes.Editing, StoreIdentity(a));
  // Opening the editor normally empties this error, as the end of this test shows. Without a store
  // it has to stay, since it tells why Save is off.
  EXPECT_EQ(page_.Notes.StoreError, "Could not open saved computer descriptions.");
  const float save_x = cardX(0) + card_width_ - 18 - 20;
  click(save_x, rowMiddle());
  EXPECT_EQ(page_.Notes.Save.Pending, 0);
  EXPECT_EQ(page_.Notes.StoreError, "Could not open saved computer descriptions.");
  // Cancel sits left of Save, its right edge 8 dp from it.
  const float save_width = width("Save") + 28;
  click(cardX(0) + card_width_ - 18 - save_width - 8 - 10, rowMiddle());
  EXPECT_EQ(page_.Notes.Editing, "");
  EXPECT_EQ(page_.Notes.StoreError, "");

  // With a store, opening the editor empties the page's error.
  page_.Notes.DB = fx_.Store->Database();
  page_.Notes.StoreError = "Could not save the computer view.";
  StartEditing(page_, StoreIdentity(a));
  EXPECT_EQ(page_.Notes.StoreError, "");
}

// A note with an emoji, opened in the editor (which takes the focus) and
// saved as it is, is stored byte for byte; Escape in the editor keeps it.
TEST_F(ComputerCardTest, ANoteWithAnEmojiOpenedAndSavedUnchangedKeepsItsBytes) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service a = testing::RelayComputer("Office-PC");
  // The emoji is a four-byte UTF-8 sequence and lies beyond what ImGui's default 16-bit ImWchar
  // can hold. A text rebuilt from such characters after the editor takes the focus would lose it.
  const std::string note = "Backup \xf0\x9f\x99\x82 ok";
  page_.Notes.Descriptions[StoreIdentity(a)] = note;
  shown_ = {a};
  frame();
  clickMore(a);
  clickEntry(a, 1, 2);
  ASSERT_EQ(page_.Notes.Editing, StoreIdentity(a));
  frame();
  frame();
  ASSERT_TRUE(page_.Notes.Editor.Focused());
  EXPECT_EQ(page_.Notes.Editor.Text(), note);
  ImGuiIO& io = ImGui::GetIO();
  // Escape makes a plain ImGui text field revert its text and give up the focus. The test presses
  // it to prove that neither the note nor the focus is lost here.
  io.KeyMap[ImGuiKey_Escape] = 41;
  io.KeysDown[41] = true;
  frame();
  io.KeysDown[41] = false;
  frame();
  EXPECT_EQ(page_.Notes.Editing, StoreIdentity(a)) << "no key closes the editor";
  EXPECT_TRUE(page_.Notes.Editor.Focused());

  click(cardX(0) + card_width_ - 18 - 20, rowMiddle());
  page_.Notes.Close();
  frame();
  EXPECT_EQ(page_.Notes.Editing, "");
  EXPECT_EQ(page_.Notes.StoreError, "");
  EXPECT_EQ(page_.Notes.Descriptions[StoreIdentity(a)], note);
  // Read back from the database because the page's map held this very text from the start and
  // would match even if nothing had been written.
  auto stored = page_.Notes.DB->Descriptions();
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ((*stored)[StoreIdentity(a)], note);
}

// Two relays listing one agent: own menus and update lines, one note whose
// editor shows on both cards.
TEST_F(ComputerCardTest, OneAgentOnTwoRelaysHasTwoMenusAndUpdateLinesButOneNote) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service one = testing::RelayComputer("Office-PC", "r1");
  const discovery::Service two = testing::RelayComputer("Office-PC", "r2");
  shown_ = {one, two};
  frame();
  clickMore(two);
  EXPECT_EQ(page_.MenuFor, ListingKey(two));
  click(600, 700);

  auto running = std::make_shared<AgentUpdate>();
  running->Computer = "Office-PC";
  running->Running = true;
  // Recorded under the first listing's key only, so the second relay's card of the same agent must
  // show no line.
  ASSERT_TRUE(app_->Updates().Begin(ListingKey(one), running));
  EXPECT_TRUE(NoticeFor(page_, one).Accent);
  EXPECT_FALSE(NoticeFor(page_, one).Text.empty());
  EXPECT_EQ(NoticeFor(page_, two).Text, "");
  agentupdate::Event failed;
  failed.Step = agentupdate::Step::kFailed;
  app_->Updates().Report(*running, failed);
  app_->Updates().End(*running, fx_.Clock.Now());
  EXPECT_FALSE(NoticeFor(page_, one).Accent) << "a failed update's line is muted";

  StartEditing(page_, StoreIdentity(one));
  frame();
  const auto editors = ui_.Find(toolkit::CurrentPalette().Background);
  ASSERT_TRUE(editors);
  EXPECT_LT(editors->X0, cardX(0) + 40);
  EXPECT_GT(editors->X1, cardX(1) + 300) << "the editor shows on both cards";
}

TEST_F(ComputerCardTest, EmptyLinesTakeNoRoomAndLongTextsAreCut) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service bare = testing::RelayComputer("Office-PC");
  const float base = heightOf(bare);
  discovery::Service described = bare;
  described.Description = "Desk";
  // A line that appears brings its own 4 px gap: 4 + 16 for a description, 4 + 14 for a user name,
  // 4 + 2 * 14 for a note cut to two lines.
  EXPECT_EQ(heightOf(described), base + 4 + 16);
  discovery::Service user = bare;
  user.Username = "ana";
  EXPECT_EQ(heightOf(user), base + 4 + 14);
  page_.Notes.Descriptions[StoreIdentity(bare)] = "one\ntwo\nthree";
  EXPECT_EQ(heightOf(bare), base + 4 + 2 * 14) << "a three-line note shows two";

  // While a note is edited the notice line goes: the LAN card, which has
  // one, grows by that much less than the relay card.
  const discovery::Service lan = testing::LanComputer("Lab-PC");
  const float lan_closed = heightOf(lan);
  page_.Notes.Editing = StoreIdentity(lan);
  const float lan_editing = heightOf(lan);
  const float relay_closed = heightOf(user);
  page_.Notes.Editing = StoreIdentity(user);
  const float relay_editing = heightOf(user);
  page_.Notes.Editing.clear();
  // Compares how much each card grows, so lines shown both before and during editing cancel out.
  // If the editor added 100 px, the relay card would grow by 100 and the LAN card by 74, as it
  // loses its 14 + 12 px notice.
  EXPECT_EQ(relay_editing - relay_closed - (lan_editing - lan_closed), 14 + 12)
      << "14 dp above one 12 sp line";

  ImFont* small = nullptr;
  // The font is picked inside a frame; FitLines then gets it as an argument and can run outside
  // one.
  ui_.Frame([&] { small = toolkit::FontFor(FontRole::kSmall); });
  const std::vector<std::string> note = FitLines(small, "one\ntwo\nthree", 300, 2);
  ASSERT_EQ(note.size(), 2u);
  EXPECT_EQ(note[0], "one");
  EXPECT_EQ(note[1], "two…");
  // A line break that ends the text cuts nothing off.
  const std::vector<std::vector<std::string>> ends = {FitLines(small, "one\ntwo\n", 300, 2),
                                                      FitLines(small, "one\ntwo\n", 300, 3),
                                                      FitLines(small, "one\ntwo", 300, 2)};
  // The break at the end yields neither an empty third line nor an "…", even where three lines
  // would fit.
  for (const auto& lines : ends) EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  // Here the empty line counts, because "three" follows it and is cut off, so the last line kept
  // is marked.
  EXPECT_EQ(FitLines(small, "one\ntwo\n\nthree", 300, 2),
            (std::vector<std::string>{"one", "two…"}));
  // One word without a break that is far wider than 120 px, so it has to be cut inside the word.
  // The "…" counts towards the width, as checked below.
  const std::string title(80, 'W');
  const std::vector<std::string> cut = FitLines(small, title, 120, 1);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0].ends_with("…"));
  ui_.Frame([&] { EXPECT_LE(toolkit::TextSize(FontRole::kSmall, cut[0]).x, 120); });
  EXPECT_EQ(FitLines(small, "", 120, 2), std::vector<std::string>{});

  // Without a host name the service's Name serves as the title.
  discovery::Service nameless = bare;
  nameless.Hostname = "";
  nameless.Name = "Office PC (relay)";
  ui_.Frame([&] {
    ComputerActions actions;
    ComputerCard(page_, actions, {ui_.Scale(), 372, true}, nameless);
  });
  // Titled by its Name: the details panel takes the same name.
  ShowDetails(page_, nameless);
  EXPECT_EQ(page_.DetailName, "Office PC (relay)");
}

TEST(ComputerCardTextTest, TheRouteChipNamesTheWay) {
  i18n::Set("en");
  discovery::Service s;
  EXPECT_EQ(RouteChipText(s), "LAN");
  // A relay without a short name gives the general word; its address does not appear in the chip.
  s.Relay = "relay.example";
  EXPECT_EQ(RouteChipText(s), "via relay");
  s.RelayShort = "Home";
  EXPECT_EQ(RouteChipText(s), "via Home");
}

// The action row's excess over 372 dp: 0 in English and without a record;
// with wider words exactly what they add.
TEST_F(ComputerCardTest, TheActionRowWidensTheCardOnlyWhenItDoesNotFit) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service pc = testing::RelayComputer("Office-PC");
  std::int64_t english = -1;
  std::int64_t without = -1;
  ui_.Frame([&] {
    // Asked before KeepButtons has made a record, which is the case that gives 0 whatever the
    // texts are.
    without = CardActionsShort(page_, ui_.Scale(), pc);
    KeepButtons(page_, std::vector<discovery::Service>{pc});
    english = CardActionsShort(page_, ui_.Scale(), pc);
  });
  EXPECT_EQ(without, 0);
  EXPECT_EQ(english, 0);

  // Catalog keys are the English texts. Only these two are replaced, so what the row gains comes
  // from the Shell and Connect buttons.
  const i18n::testing::ScopedCatalog wide(
      "de", R"({"Shell": "Eine sehr lange Konsole", "Connect →": "Jetzt sofort verbinden →"})");
  std::int64_t widened = 0;
  float expected = 0;
  ui_.Frame([&] {
    widened = CardActionsShort(page_, ui_.Scale(), pc);
    const auto button = [](std::string_view t) {
      return toolkit::TextSize(FontRole::kSmall, t).x + 28;
    };
    // Three buttons, each its text plus 28, then 56 px of fixed room, less the normal card width.
    // Buttons of 400 px together would give 400 + 56 - 372 = 84.
    expected = button("•••") + button("Eine sehr lange Konsole") +
               button("Jetzt sofort verbinden →") + 10 + 8 + 36 + 2 - 372;
  });
  // The excess is never below 0, so a sum that still fitted the card would not show that the real
  // difference is returned.
  ASSERT_GT(expected, 0);
  // The result is a whole number of pixels while the text widths are fractions, hence the
  // tolerance of 1.
  EXPECT_NEAR(static_cast<float>(widened), expected, 1);
}

// A measuring pass takes no click, keeps the focus request and draws no
// menu.
TEST_F(ComputerCardTest, AMeasuringPassChangesNothing) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service pc = testing::RelayComputer("Office-PC");
  ComputerActions actions;
  // Everything a pass with input would use up is set beforehand: two waiting clicks, an open menu
  // and a focus request. Each must be found unchanged afterwards.
  actions.More.Click();
  actions.Edit.Click();
  page_.MenuFor = ListingKey(pc);
  page_.Notes.Editing = StoreIdentity(pc);
  page_.Notes.Focus = true;
  ui_.Frame([&] {
    toolkit::Measure([&] { return ComputerCard(page_, actions, {ui_.Scale(), 372, false}, pc); });
  });
  EXPECT_EQ(actions.More.Pending, 1);
  EXPECT_EQ(actions.Edit.Pending, 1);
  EXPECT_EQ(page_.MenuFor, ListingKey(pc));
  EXPECT_TRUE(page_.Notes.Focus);
  EXPECT_FALSE(ui_.Find(toolkit::CurrentPalette().Background)) << "no menu, no editor drawn";
}

}  // namespace
}  // namespace quarn::remote_client
