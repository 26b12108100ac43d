// One frame of the Computers page in a headless ImGui context, over an
// application whose LAN browser the test fills and a real SQLite store:
// the cards per row and where the cards stand, the page's texts (read back
// from the glyphs drawn), what a frame hands back, the sort headers, the
// chips and the flow that places them.
#include "client/cmd/quarn-remote-client/computers_layout.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>  // ImTextCharFromUtf8

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/fonts.h"
#include "client/internal/toolkit/imgui_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

using toolkit::FontRole;

// Where `text` was drawn in the last frame in the font of `role` and in
// `color`: the top-left corner of its first glyph.
std::optional<ImVec2> drawnAt(FontRole role, std::string_view text, toolkit::Color color) {
  // Finds text by its glyphs' atlas coordinates, because the draw data holds vertices and no
  // characters. Only colour and texture coordinates are compared, so text broken over lines still
  // matches, and a search for "Office" would also match the start of "Office ·".
  ImFont* font = toolkit::FontFor(role);
  std::vector<ImVec2> glyphs;
  for (const char* p = text.data(); p < text.data() + text.size();) {
    unsigned int c = 0;
    // Decodes one UTF-8 character and moves on by the bytes it took, so "…" and "’" count as one
    // glyph each.
    p += ImTextCharFromUtf8(&c, p, text.data() + text.size());
    const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(c));
    // Invisible glyphs such as spaces get no vertices from ImGui, so they are left out of the
    // pattern: "All ·" is searched as four glyphs.
    if (g != nullptr && g->Visible) glyphs.emplace_back(g->U0, g->V0);
  }
  const ImU32 want = toolkit::ToImColor(color);
  const ImDrawData* data = ImGui::GetDrawData();
  // The check for an empty pattern also protects the size() - 1 below, which would wrap around on
  // an unsigned 0.
  for (int n = 0; data != nullptr && !glyphs.empty() && n < data->CmdListsCount; ++n) {
    const ImVector<ImDrawVert>& v = data->CmdLists[n]->VtxBuffer;
    // One past the last start at which the whole pattern still fits, at 4 vertices per glyph. With
    // 40 vertices and 3 glyphs it is 32; starting at 31, the last glyph reads vertex 39.
    const int last = v.Size - 4 * static_cast<int>(glyphs.size() - 1);
    // Steps by single vertices, because shapes drawn earlier in the list may have vertex counts
    // that are not multiples of 4.
    for (int i = 0; i < last; ++i) {
      bool all = true;
      for (std::size_t k = 0; all && k < glyphs.size(); ++k) {
        const ImDrawVert& at = v[i + 4 * static_cast<int>(k)];
        all = at.col == want && at.uv.x == glyphs[k].x && at.uv.y == glyphs[k].y;
      }
      if (all) return v[i].pos;
    }
  }
  return std::nullopt;
}

// A computer without relay fields. The address and port are the same for all of them, so only the
// name and host name tell two apart.
discovery::Service layoutLan(const std::string& host) {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host;
  s.IPs = {"192.0.2.9"};
  s.Port = 4771;
  s.Protocol = 48;
  return s;
}

// Listed by a relay: connectable without LAN access.
discovery::Service layoutRelay(const std::string& host) {
  discovery::Service s;
  s.Name = host;
  s.Hostname = host;
  s.Relay = "relay.example";
  s.RelayID = "r1";
  s.Key = std::string(64, 'a');
  return s;
}

// Builds the page on first use and draws it frame by frame. The lists and errors the application
// reads are members that its callbacks look up on each call, so a test changes them between frames
// and sees the effect in the next one.
class ComputersLayoutTest : public ::testing::Test {
 protected:
  ComputersLayoutTest() { i18n::Set("en"); }
  ~ComputersLayoutTest() override {
    // The page was given a plain pointer to the application, so it goes first; the application's
    // tasks are then ended before the members they may use are destroyed.
    page_.reset();
    if (app_) app_->EndTasks();
  }

  DiscoveryUI& page() {
    if (!page_) {
      ViewerServices services = fx_.Services();
      services.Browser = [this] { return listed_; };
      services.BrowserError = [this] { return browse_error_; };
      app_ = std::make_unique<ViewerApplication>(std::move(services), fx_.Runner);
      page_ = std::make_unique<DiscoveryUI>(app_.get());
      page_->Visible = true;
    }
    return *page_;
  }
  void frame(std::string_view search = "") {
    // The page is fetched before ui_.Frame starts, so building the application does not happen
    // inside an ImGui frame. result_ is overwritten by each frame, so a test has to check it
    // before drawing another.
    DiscoveryUI& p = page();
    ui_.Frame([&] { result_ = Layout(p, ui_.Scale(), area_, status_, search); });
  }
  // Press, release, and the frame that takes the click.
  void click(ImVec2 at) {
    // The 4 px move the pointer from the corner of the first glyph into the widget. The release
    // frame queues the click on the page record after Layout has already taken clicks, which is
    // why a third frame is needed.
    ui_.Pointer(at.x + 4, at.y + 4, true);
    frame();
    ui_.Pointer(at.x + 4, at.y + 4, false);
    frame();
    frame();
  }
  ComputerActions& actionsOf(const discovery::Service& s) {
    // at() throws for a computer that is not shown, so a frame listing it has to be drawn first.
    return *page().Buttons.at(ListingKey(s));
  }
  const MorePlace& moreOf(const discovery::Service& s) {
    // Holds places for cards that have been drawn; a row that was never in sight has no entry and
    // at() throws.
    return page().MoreButtons.at(ListingKey(s));
  }
  static toolkit::Color muted() { return toolkit::CurrentPalette().MutedText; }
  static toolkit::Color text() { return toolkit::CurrentPalette().Text; }

  // Members are destroyed in reverse order, so the ImGui context and the fixture outlive the
  // application and the page that use them.
  toolkit::testing::HeadlessImGui ui_{ImVec2(1700, 1000)};
  testing::AppFixture fx_;
  std::vector<discovery::Service> listed_;
  std::optional<base::Error> browse_error_;
  // 1624 px less 12 px on each side leaves a column of 1600 px.
  PageArea area_{0, 0, 1624, 1000};
  std::string status_;
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<DiscoveryUI> page_;
  std::optional<discovery::Service> result_;
};

TEST(CardsPerRowTest, TheQuotientIsCutTowardZero) {
  struct Case {
    float PxPerDp;
    float Width;  // px
    std::int64_t Actions;
    int Cards;
  };
  // Besides the exact quotient of 3 and the value just below it, the cases cover a doubled scale,
  // where 3200 px with 400 px of actions count as 1600 dp with 200 dp and again give 2, and widths
  // of 0 and less, which still give 1.
  const Case cases[] = {
      {1, 1600, 200, 2},                                     // 2.73
      {1, 1600, 0, 4},   {1, 1156, 0, 3},                    // exactly 3
      {1, 1155, 0, 2},   {2, 3200, 400, 2}, {1, 300, 0, 1},  // narrower than a card
      {1, 0, 0, 1},      {1, -40, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardsPerRow({c.PxPerDp, c.PxPerDp}, c.Width, c.Actions), c.Cards)
        << c.Width << " px at " << c.PxPerDp;
  }
}

TEST_F(ComputersLayoutTest, CardsStandInRowsUnderTheirSectionAndANarrowAreaCutsTheCard) {
  ASSERT_TRUE(ui_.Ready());
  listed_ = {layoutLan("a"), layoutLan("b"), layoutLan("c"), layoutLan("d"), layoutLan("e")};
  frame();
  frame();
  // A 1600 px column: 4 cards of 372 px (English fits the action row), 12 px
  // apart, the fifth on a row 14 px below.
  const float x0 = moreOf(listed_[0]).X0;
  const float y0 = moreOf(listed_[0]).Y0;
  for (int i = 1; i < 4; ++i) {
    // Neighbours stand one card and one gap apart, 372 + 12 = 384 px, so the fourth card starts
    // 1152 px to the right of the first.
    EXPECT_FLOAT_EQ(moreOf(listed_[i]).X0, x0 + static_cast<float>(i) * (372 + 12)) << i;
    EXPECT_FLOAT_EQ(moreOf(listed_[i]).Y0, y0) << i;
  }
  EXPECT_FLOAT_EQ(moreOf(listed_[4]).X0, x0);
  EXPECT_FLOAT_EQ(moreOf(listed_[4]).Y0, y0 + static_cast<float>(page().CardHeight) + 14);
  EXPECT_FALSE(drawnAt(FontRole::kBody, "Local network (5)", text())) << "one untitled section";

  // With a relay's computer listed the LAN ones stand under their heading.
  listed_.push_back(layoutRelay("far"));
  frame();
  frame();
  const auto heading = drawnAt(FontRole::kBody, "Local network (5)", text());
  ASSERT_TRUE(heading);
  EXPECT_LT(heading->y, moreOf(listed_[0]).Y0);
  EXPECT_NEAR(heading->x, 12 + 2, 2) << "2 px inside the column";
  // The relay's computer comes in a later section, so its card lies below the last LAN card.
  EXPECT_GT(moreOf(listed_[5]).Y0, moreOf(listed_[4]).Y0);

  // Narrower than a card: one per row, cut to the column.
  area_.Width = 324;
  frame();
  frame();
  EXPECT_FLOAT_EQ(moreOf(listed_[1]).X0, moreOf(listed_[0]).X0);
  EXPECT_GT(moreOf(listed_[1]).Y0, moreOf(listed_[0]).Y0);
  EXPECT_LE(moreOf(listed_[0]).X1, 12 + 300);

  // Too short for the page's rows: the list keeps a height of 1 px (a
  // child of height 0 would fill the window) and draws no further row.
  const int drawn = moreOf(listed_[1]).Frame;
  area_ = {0, 0, 324, 200};
  frame();
  frame();
  EXPECT_EQ(moreOf(listed_[1]).Frame, drawn);
}

TEST_F(ComputersLayoutTest, TheTextsSayWhatThePageFinds) {
  ASSERT_TRUE(ui_.Ready());
  std::vector<discovery::Service> seven;
  // Runs from 'a' to 'g', which makes the seven computers that the count "0 of 7" refers to.
  for (char c = 'a'; c < 'h'; ++c) seven.push_back(layoutLan(std::string("pc-") + c));
  struct Case {
    std::string Name;
    std::vector<discovery::Service> Listed;
    bool BrowseError;
    std::string Search;
    std::string Heading;  // empty: the list is not empty
    std::string Body;
    std::string Count;
    std::string Brand;
  };
  const std::string lan = "QUARN REMOTE  /  LOCAL NETWORK";
  const std::string both = "QUARN REMOTE  /  LOCAL NETWORK AND RELAY";
  // The "no match" case sets a browser error as well, to show that the search texts win over the
  // discovery texts. The relay case hides the relay's computer by the search and still expects the
  // relay in the line above the title.
  const Case cases[] = {
      {"nothing yet",
       {},
       false,
       "",
       "Looking for your computers",
       "Start the agent on another computer. It will appear here automatically.",
       "Searching your local network…",
       lan},
      {"no discovery",
       {},
       true,
       "",
       "Connect by address",
       "Automatic discovery is unavailable. Enter the computer’s IP address or hostname above.",
       "Searching your local network…",
       lan},
      {"no match", seven, true, "  nowhere ", "No matching computers",
       "Search by computer name or description, or enter an address and choose Connect.",
       "0 of 7 computers match", lan},
      {"one", {layoutLan("solo")}, false, "", "", "", "1 computer discovered", lan},
      {"a relay's computer hidden by the search",
       {layoutLan("desk"), layoutRelay("far")},
       false,
       "desk",
       "",
       "",
       "1 of 2 computers match",
       both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    listed_ = c.Listed;
    browse_error_ = c.BrowseError ? std::optional(base::Error("no multicast")) : std::nullopt;
    frame(c.Search);
    EXPECT_TRUE(drawnAt(FontRole::kTiny, c.Brand, toolkit::CurrentPalette().Accent));
    EXPECT_TRUE(drawnAt(FontRole::kDisplay, "Your computers", text()));
    EXPECT_TRUE(drawnAt(FontRole::kSmall, c.Count, muted()));
    // All three headings are checked in each case, so a wrong one drawn next to the right one
    // fails too. With an empty Heading none of them may appear.
    for (const std::string_view heading :
         {"Looking for your computers", "Connect by address", "No matching computers"}) {
      EXPECT_EQ(drawnAt(FontRole::kHeading, heading, text()).has_value(), heading == c.Heading)
          << heading;
    }
    if (!c.Heading.empty()) {
      EXPECT_TRUE(drawnAt(FontRole::kBody, c.Body, muted()));
    }
    // No button was clicked, so drawing alone must not hand back a computer.
    EXPECT_FALSE(result_);
  }
}

TEST_F(ComputersLayoutTest, TheStatusLineAndTheDiscoveryError) {
  ASSERT_TRUE(ui_.Ready());
  status_ = "Opening desk";
  browse_error_ = base::Error("no multicast");
  frame();
  EXPECT_TRUE(drawnAt(FontRole::kSmall, "Opening desk", muted()));
  ASSERT_TRUE(page().Err);
  EXPECT_EQ(page().Err->Message(), "no multicast");
  // The browser's error is read each frame; a page without a browser keeps
  // its start error.
  browse_error_.reset();
  // A store error takes the place of the window's status: the text expected above must be gone
  // while the error is shown.
  page().Notes.StoreError = "Could not save the computer filter.";
  frame();
  EXPECT_FALSE(page().Err);
  EXPECT_TRUE(drawnAt(FontRole::kSmall, "Could not save the computer filter.", muted()));
  EXPECT_FALSE(drawnAt(FontRole::kSmall, "Opening desk", muted()));

  // An application with a start error but no browser callback, so nothing replaces the error from
  // frame to frame.
  ViewerServices bare = fx_.Services();
  bare.BrowseError = base::Error("mDNS could not start");
  ViewerApplication app(std::move(bare), fx_.Runner);
  DiscoveryUI without(&app);
  ui_.Frame([&] { (void)Layout(without, ui_.Scale(), area_, "", ""); });
  ASSERT_TRUE(without.Err);
  EXPECT_EQ(without.Err->Message(), "mDNS could not start");
  EXPECT_TRUE(drawnAt(FontRole::kHeading, "Connect by address", text()));
  // The fixture's destructor ends the tasks of app_ only, so this local application has to be
  // ended by hand. The page is declared after it and therefore destroyed first.
  app.EndTasks();
}

TEST_F(ComputersLayoutTest, ShellAndConnectActOnlyForAComputerThatMayBeConnected) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service far = layoutRelay("far");
  const discovery::Service lab = layoutLan("lab");  // no LAN access here
  listed_ = {far, lab};
  frame();
  struct Case {
    discovery::Service Computer;
    bool Acts;
  };
  // Both computers get the same clicks; the relay's one acts and the LAN one is refused, since LAN
  // access is lacking here.
  for (const Case& c : {Case{far, true}, Case{lab, false}}) {
    SCOPED_TRACE(c.Computer.Hostname);
    // Reset by hand because the selection of the case before would otherwise still be on the page
    // record and count for this one.
    page().ShellSelected.reset();
    actionsOf(c.Computer).Shell.Click();
    actionsOf(c.Computer).Connect.Click();
    frame();
    EXPECT_EQ(page().ShellSelected.has_value(), c.Acts);
    EXPECT_EQ(result_.has_value(), c.Acts);
    if (c.Acts) {
      EXPECT_EQ(page().ShellSelected->Hostname, "far");
      EXPECT_EQ(result_->Hostname, "far");
    }
    // Drawn without new clicks: a Connect left in the queue by the frame before would show up as a
    // second result.
    frame();
    EXPECT_FALSE(result_) << "a click acts once";
  }
}

TEST_F(ComputersLayoutTest, WithTheDetailsOpenNothingElseIsHandledNorKeptForLater) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service far = layoutRelay("far");
  listed_ = {far};
  frame();
  page().DetailID = StoreIdentity(far);
  // Queues a view switch, a sort, a chip and a Connect while the panel is open. Layout has to drop
  // them instead of applying them now or once the panel closes.
  page().ListToggle.Click();
  page().Headers[3].Click();
  page().FilterButtons["lan"].Click();
  actionsOf(far).Connect.Click();
  frame();
  EXPECT_FALSE(result_);
  EXPECT_FALSE(page().ListMode);
  EXPECT_EQ(page().SortColumn, 0);
  EXPECT_FALSE(drawnAt(FontRole::kDisplay, "Your computers", text())) << "only the panel";

  // The close click is handled in the next frame, which already draws the list. The checks below
  // then show that none of the earlier clicks survived.
  page().DetailClose.Click();
  frame();
  EXPECT_TRUE(page().DetailID.empty());
  EXPECT_TRUE(drawnAt(FontRole::kDisplay, "Your computers", text()));
  EXPECT_FALSE(result_);
  EXPECT_FALSE(page().ListMode);
  EXPECT_EQ(page().SortColumn, 0);
  EXPECT_EQ(fx_.Store->Snapshot().ComputersFilter, "");
}

TEST_F(ComputersLayoutTest, ASessionWindowDrawsOnlyTheWarning) {
  ASSERT_TRUE(ui_.Ready());
  listed_ = {layoutRelay("far")};
  page().WarningOnly = true;
  page().Visible = false;
  page().IdentityChange = base::Error::Typed(transport::IdentityChangedError{
      "service:far", std::string(64, '1'), std::string(64, '2'), std::string(64, '2'), "", false});
  // This click must have no effect, because the warning-only branch returns before view clicks are
  // looked at.
  page().ListToggle.Click();
  frame();
  EXPECT_FALSE(result_);
  EXPECT_TRUE(page().Buttons.empty()) << "no list is built";
  EXPECT_FALSE(page().ListMode);
  EXPECT_TRUE(drawnAt(FontRole::kHeading, "This computer’s identity changed", text()));
  EXPECT_FALSE(drawnAt(FontRole::kDisplay, "Your computers", text()));
}

TEST_F(ComputersLayoutTest, AComputerThatLeavesTheListComesBackWithFreshButtons) {
  ASSERT_TRUE(ui_.Ready());
  const discovery::Service desk = layoutRelay("desk");
  listed_ = {desk, layoutRelay("lab")};
  frame();
  // Holding the old record keeps its memory in use, so the new record cannot get the same address
  // and the comparison below means something.
  const std::shared_ptr<ComputerActions> before = page().Buttons.at(ListingKey(desk));
  before->Connect.Click();
  // The search hides desk, and KeepButtons drops its record along with the waiting click before
  // any row could take it.
  frame("lab");
  EXPECT_FALSE(page().Buttons.contains(ListingKey(desk)));
  EXPECT_FALSE(result_) << "not shown, not taken";
  frame();
  ASSERT_TRUE(page().Buttons.contains(ListingKey(desk)));
  EXPECT_NE(page().Buttons.at(ListingKey(desk)), before);
  // A fresh record starts with no clicks, so the Connect pressed before the search cannot open the
  // computer later.
  EXPECT_EQ(page().Buttons.at(ListingKey(desk))->Connect.Pending, 0);
  EXPECT_FALSE(result_);
}

TEST_F(ComputersLayoutTest, SortHeadersFlipTheirColumnAndStartOthersAscending) {
  ASSERT_TRUE(ui_.Ready());
  struct Step {
    std::vector<int> Clicks;  // in one frame
    std::int64_t Column;
    bool Descending;
  };
  // Starts from column 0 ascending. Two clicks on column 2 flip it twice and leave it ascending;
  // for {7, 2} header 2 flips first and header 7 then takes over, ascending, although 7 was
  // clicked first.
  const Step steps[] = {
      {{0}, 0, true},  {{0}, 0, false},    {{5}, 5, false},    {{5}, 5, true},
      {{2}, 2, false}, {{2, 2}, 2, false}, {{7, 2}, 7, false},  // taken in the headers' order
  };
  for (const Step& s : steps) {
    for (int h : s.Clicks) page().Headers[h].Click();
    frame();
    EXPECT_EQ(page().SortColumn, s.Column);
    EXPECT_EQ(page().SortDescending, s.Descending);
  }
}

TEST_F(ComputersLayoutTest, AScrolledListGoesBackToTheTopWhenThePageSaysSo) {
  ASSERT_TRUE(ui_.Ready());
  for (int i = 0; i < 12; ++i) listed_.push_back(layoutRelay("pc-" + std::to_string(i)));
  // A column of 396 px gives (396 - 16 + 12) / 384 = 1.02, so one card per row, and twelve rows
  // are far higher than the area.
  area_ = {0, 0, 420, 700};
  frame();
  frame();
  // One card per row; the second row is in sight before and after.
  const float top = moreOf(listed_[1]).Y0;
  // The pointer has to rest over the list, since ImGui sends the wheel to the window under it.
  ui_.Pointer(200, 500, false);
  ImGui::GetIO().MouseWheel = -3;
  frame();
  // Zeroed so that the next frame scrolls no further and shows the settled position.
  ImGui::GetIO().MouseWheel = 0;
  frame();
  ASSERT_GT(page().List.Offset, 0);
  EXPECT_FLOAT_EQ(moreOf(listed_[1]).Y0, top - page().List.Offset);
  // Only the record is changed, not ImGui's scroll. The list still has the old value in its
  // storage, sees the difference and moves back in the very next frame.
  page().List.Offset = 0;  // a chip was chosen
  frame();
  EXPECT_FLOAT_EQ(moreOf(listed_[1]).Y0, top);
  EXPECT_EQ(page().List.Offset, 0);
}

TEST_F(ComputersLayoutTest, ALongListDrawsTheRowsInSightAndTakesTheClicksOfTheOthers) {
  ASSERT_TRUE(ui_.Ready());
  // Drawn whole, this many cards would pass the 65536 vertices one draw
  // list may hold.
  for (int i = 0; i < 400; ++i) listed_.push_back(layoutRelay("pc-" + std::to_string(i)));
  frame();
  frame();
  // The reference stays valid because listed_ is not changed again in this test.
  const discovery::Service& last = listed_.back();
  EXPECT_EQ(moreOf(listed_[0]).Frame, moreOf(listed_[1]).Frame) << "in sight";
  EXPECT_FALSE(page().MoreButtons.contains(ListingKey(last))) << "never drawn";
  // The last computer has button records although its card was never drawn, because they are kept
  // for the whole shown list. Its clicks can only be taken through takeRowClicks.
  actionsOf(last).Shell.Click();
  actionsOf(last).Connect.Click();
  frame();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->Hostname, last.Hostname);
  ASSERT_TRUE(page().ShellSelected);
  EXPECT_EQ(page().ShellSelected->Hostname, last.Hostname);
}

TEST_F(ComputersLayoutTest, TheChipLineMarksTheActiveChipAndTakesClicksAndPointing) {
  ASSERT_TRUE(ui_.Ready());
  const std::vector<ComputerFilter> chips = {
      {"", "All", ""}, {"lan", "Local network", ""}, {"relay:r1", "Office", "relay.example:443"}};
  DiscoveryUI& p = page();
  const auto line = [&] {
    // Calls FilterLine without Layout, so nothing takes the queued clicks and the test can count
    // them. HoverText is cleared in each frame as Layout does.
    ui_.Frame([&] {
      p.HoverText.clear();
      ImGui::SetCursorScreenPos(ImVec2(10, 10));
      FilterLine(p, ui_.Scale(), chips, "lan", 600);
    });
  };
  line();
  EXPECT_TRUE(drawnAt(FontRole::kSmall, "All ·", muted()));
  EXPECT_TRUE(drawnAt(FontRole::kStrong, "Local network ·", text()));
  const auto office = drawnAt(FontRole::kSmall, "Office", muted());
  ASSERT_TRUE(office);
  // "Office" is the last chip and must have no separator; without this check the shorter search
  // above would match a label with one too.
  EXPECT_FALSE(drawnAt(FontRole::kSmall, "Office ·", muted()));

  ui_.Pointer(office->x + 4, office->y + 4, false);
  line();
  line();
  EXPECT_EQ(p.HoverText, "relay.example:443");
  const auto all = drawnAt(FontRole::kSmall, "All ·", muted());
  ASSERT_TRUE(all);
  ui_.Pointer(all->x + 4, all->y + 4, true);
  line();
  ui_.Pointer(all->x + 4, all->y + 4, false);
  line();
  EXPECT_EQ(p.HoverText, "") << "All has no tip";
  // Press and release make exactly one click, recorded under the pointed chip's key and not under
  // the active one's.
  EXPECT_EQ(p.FilterButtons[""].Pending, 1);
  EXPECT_EQ(p.FilterButtons["lan"].Pending, 0);
}

TEST_F(ComputersLayoutTest, TheViewButtonsTakeRealClicks) {
  ASSERT_TRUE(ui_.Ready());
  listed_ = {layoutRelay("far")};
  frame();
  // The button of the view not shown is drawn in the plain text colour and the other in the accent
  // text colour, so finding each by colour also checks which one is active.
  const auto list = drawnAt(FontRole::kSmall, "List", text());
  ASSERT_TRUE(list);
  EXPECT_TRUE(drawnAt(FontRole::kSmall, "Cards", toolkit::CurrentPalette().AccentText))
      << "the view shown is the primary button";
  click(*list);
  EXPECT_TRUE(page().ListMode);
}

TEST_F(ComputersLayoutTest, FlowWrapsBeforeAWidgetThatWouldPassTheWidth) {
  ASSERT_TRUE(ui_.Ready());
  struct Case {
    float Scale;
    std::vector<ImVec2> Sizes;
    float Width;
    std::vector<ImVec2> Places;
    ImVec2 Block;
  };
  // A widget of 400 px overflows its line, but the block's width is cut to 300. At scale 2 the
  // gaps are 12 and 8 px: 100 + 12 + 100 = 212 passes 211, so the second widget drops to 20 + 8 =
  // 28.
  const Case cases[] = {
      {1,
       {{100, 20}, {150, 30}, {80, 10}, {200, 16}},
       300,
       {{0, 0}, {106, 0}, {0, 34}, {86, 34}},
       {286, 50}},
      // Alone on its line even when wider than the width.
      {1, {{50, 10}, {400, 10}, {20, 10}}, 300, {{0, 0}, {0, 14}, {0, 28}}, {300, 38}},
      {2, {{100, 20}, {100, 20}}, 211, {{0, 0}, {0, 28}}, {100, 48}},
      {1, {}, 300, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    // Each case gets an ImGui context of its own, because the scale is set when it is created.
    toolkit::testing::HeadlessImGui ui(ImVec2(800, 600), c.Scale);
    ASSERT_TRUE(ui.Ready());
    std::vector<ImVec2> places;
    ImVec2 block;
    ui.Frame([&] {
      std::vector<toolkit::Content> widgets;
      for (const ImVec2 size : c.Sizes) {
        widgets.emplace_back([&places, size] {
          // Flow runs each widget twice; without this check the measuring run would be recorded as
          // a second place.
          if (!toolkit::Measuring()) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            // Takes off the start of (5, 7) set below, so the expected places are relative to the
            // block.
            places.emplace_back(at.x - 5, at.y - 7);
          }
          ImGui::Dummy(size);
          return size;
        });
      }
      ImGui::SetCursorScreenPos(ImVec2(5, 7));
      block = Flow(ui.Scale(), 6, 4, widgets, c.Width);
    });
    // Has to stop the test on a mismatch, since the loop below indexes c.Places by the number of
    // places recorded.
    ASSERT_EQ(places.size(), c.Places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
      EXPECT_EQ(places[i].x, c.Places[i].x) << i;
      EXPECT_EQ(places[i].y, c.Places[i].y) << i;
    }
    EXPECT_EQ(block.x, c.Block.x);
    EXPECT_EQ(block.y, c.Block.y);
  }
}

}  // namespace
}  // namespace quarn::remote_client
