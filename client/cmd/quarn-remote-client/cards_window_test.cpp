// The computer cards, their menu, the note editor, the details panel and the
// identity warning in a real toolkit window, laid out as the Computers page
// will lay them out (the warning above a row of cards). With
// QUARN_UI_SCREENSHOTS naming a folder it leaves screenshots there for a
// person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/agent_update.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/drawn_window_test_util.h"
#include "client/cmd/quarn-remote-client/identity_warning.h"
#include "client/cmd/quarn-remote-client/recent_view.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

// Starts the drawing test below inside a headless compositor. The filter names its suite, so
// renaming the fixture means changing it here too.
TEST(CardsWindowTest, DrawsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"CardsWindowDrawTest.*", 1});
}

class CardsWindowDrawTest : public testing::DrawnWindowTest {
 protected:
  // The string is the suite and name of the launching test above; the two have to be kept in step.
  CardsWindowDrawTest() : DrawnWindowTest("CardsWindowTest.DrawsInAHeadlessCompositor") {}

  // Tasks end while the page and application still exist. The page goes next because it was built
  // on a raw pointer to the application, and the base's teardown runs last. The null check covers
  // a test that stopped before creating the application.
  void TearDown() override {
    if (app_) app_->EndTasks();
    page_.reset();
    DrawnWindowTest::TearDown();
  }

  // Declaration order matters: members are destroyed in reverse, so the page goes before the
  // application, and the application before the fixture whose services and runner it was given.
  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<DiscoveryUI> page_;
};

// A listing with the given name as both display name and host name; the caller fills in whatever
// else its case needs.
discovery::Service listed(const std::string& name) {
  discovery::Service s;
  s.Name = name;
  s.Hostname = name;
  return s;
}

TEST_F(CardsWindowDrawTest, CardsMenuEditorDetailsAndWarning) {
  app_ = std::make_unique<ViewerApplication>(fx_.Services(), fx_.Runner);
  page_ = std::make_unique<DiscoveryUI>(app_.get());
  DiscoveryUI& page = *page_;

  // Refused: found on the LAN without LAN access.
  discovery::Service lab = listed("Lab-PC");
  lab.Protocol = 48;
  lab.IPv4 = "192.168.1.23";
  lab.IPs = {"192.168.1.23"};
  lab.Username = "lab";
  lab.Description = "Measurement bench by the window";
  // With a note, through a relay that has no short name.
  discovery::Service office = listed("Office-PC");
  office.Relay = "relay.example";
  office.RelayID = "r1";
  office.Key = std::string(64, 'a');
  office.Username = "ana";
  // Notes are filed under the identity computed from the listing, so this comes after the relay
  // and key fields are filled in, and the listing is not changed afterwards.
  page.Notes.Descriptions[StoreIdentity(office)] =
      "Backup runs at night; keep it on.\nAsk Ana before rebooting.\nSpare key in the drawer.";
  // A Windows computer behind a relay with a short name, its agent below
  // the latest release; and a second one whose update runs.
  discovery::Service win = listed("Reception-PC");
  win.Relay = "relay.example";
  win.RelayID = "r2";
  win.RelayShort = "Main office";
  win.Key = std::string(64, 'b');
  // One patch step below the 0.70.1 announced further down, which is what gives this computer an
  // update to offer.
  win.Version = "0.70.0";
  profile::Profile p;
  p.OS = "Windows 11 Pro";
  p.OSVersion = "23H2";
  p.Manufacturer = "Lenovo";
  p.Model = "ThinkCentre M70q";
  p.CPU = "Intel Core i5-12400T";
  p.Cores = 6;
  // 16 × 2^30 is 17,179,869,184. The unsigned 64-bit literal is needed because that value does not
  // fit in a 32-bit int.
  p.RAM = 16ull << 30;
  win.Report = p;
  // The same profile is also stored under the listing's identity, where the update check near the
  // end of the test looks it up.
  page.Profiles[StoreIdentity(win)] = {p, std::chrono::system_clock::now(), "key:" + win.Key};
  // Copied only once the first Windows listing is complete, so the version, report and relay carry
  // over. Its own relay ID and key then set it apart from the original.
  discovery::Service hall = win;
  hall.Name = hall.Hostname = "Hall-PC";
  hall.RelayID = "r3";
  hall.Key = std::string(64, 'c');
  app_->Updates().SetLatest({0, 70, 1});
  // An assertion rather than an expectation, since the later check of this computer's accented
  // notice depends on the update having started.
  ASSERT_TRUE(testing::StartSendingUpdate(*app_, hall, "Hall-PC"));

  // The layout captures this by reference: assigning new rows between two settle calls changes
  // what the following frames draw.
  std::vector<std::vector<discovery::Service>> rows = {{lab, office, win}};
  // A changed identity: the two long values differ (all 1s against all 2s) and the final flag is
  // false. The first-use case at the end of the test is its counterpart.
  transport::IdentityChangedError change{"service:office-pc",
                                         std::string(64, '1'),
                                         std::string(64, '2'),
                                         std::string(64, '2'),
                                         "",
                                         false};
  page.IdentityChange = base::Error::Typed(change);
  page.ChangedAddress = "office-pc";
  // Both locals are captured by the layout. The test sets the first to switch to the details
  // panel; the card rows receive the second as the place for a connect request.
  bool details = false;
  std::optional<discovery::Service> connect;

  auto opened = toolkit_->Open(toolkit::WindowOptions{
      .Title = "Quarn Zirare — Computers", .WidthDp = 1240, .HeightDp = 760});
  ASSERT_TRUE(opened) << opened.error().Message();
  toolkit::Window* window = *opened;
  // Runs once per frame, as an immediate-mode page: it takes last frame's clicks, paints the
  // background, then draws either the details panel or the warning with the cards. Everything it
  // shows comes from the captured state, so the test steers it by changing that state.
  window->SetLayout([&](toolkit::Window&, const toolkit::FrameInfo& frame) {
    const toolkit::Metric& m = frame.Scale;
    page.Notes.Update();
    // Clicks are recorded while a control is drawn, so they are taken here, before this frame's
    // drawing, and a dismissed menu is already gone from this frame.
    if (page.MenuDismiss.Clicked()) page.MenuFor.clear();
    if (page.DetailClose.Clicked()) page.DetailID.clear();
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    // Looked up in the frame rather than captured once, so a theme change between settle calls
    // reaches the same window.
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    ImGui::GetWindowDrawList()->AddRectFilled(
        ImVec2(0, 0), ImVec2(static_cast<float>(frame.Width), static_cast<float>(frame.Height)),
        toolkit::ToImColor(palette.Background));
    // Both the flag and a chosen computer are required. Closing the panel empties the ID, and the
    // page falls back to the cards even while the flag is still set.
    if (details && !page.DetailID.empty()) {
      DetailsPanel(page, m,
                   ImVec2(static_cast<float>(frame.Width), static_cast<float>(frame.Height)));
      return;
    }
    const float margin = m.Px(24);
    const float width = static_cast<float>(frame.Width) - 2 * margin;
    float y = m.Px(24);
    UpdateIdentityWarning(page);
    ImGui::SetCursorScreenPos(ImVec2(margin, y));
    // The warning is capped at 760 dp: at scale 1, a frame 1240 wide leaves 1192 between the
    // margins, so 760 is used. The height it returns pushes the cards down.
    y += IdentityWarning(page, m, std::min(width, m.Px(760))).y;
    std::vector<discovery::Service> shown;
    // The rows are flattened so that the button bookkeeping sees the listings of all rows in one
    // call, before any card is drawn.
    for (const auto& row : rows) shown.insert(shown.end(), row.begin(), row.end());
    KeepButtons(page, shown);
    // One width serves all rows, worked out from the first listing. The rows must therefore hold
    // at least one computer, or front() has nothing to refer to.
    const float card =
        m.Px(kCardWidthDp) + static_cast<float>(CardActionsShort(page, m, shown.front()));
    for (const auto& row : rows) {
      ImGui::SetCursorScreenPos(ImVec2(margin, y));
      y += CardRow(page, {m, width, true}, card, row, connect).y + m.Px(14);
    }
  });

  settle(window, "cards-dark");
  EXPECT_GT(page.CardHeight, 0);
  toolkit::SetThemeChoice(1);
  settle(window, "cards-light");
  toolkit::SetThemeChoice(0);

  // Without the warning: the menu of the Windows computer offering Update,
  // and a row whose second card's update runs.
  page.IdentityChange.reset();
  rows = {{lab, office, win}, {hall}};
  // The menu is keyed by the listing key, while notes and profiles use the store identity; the two
  // are not interchangeable here.
  page.MenuFor = ListingKey(win);
  settle(window, "cards-menu-update");
  EXPECT_TRUE(app_->OfferUpdate(win, page.Profiles[StoreIdentity(win)]));
  // In this layout the dismiss click is what clears the field, so an unchanged value shows that
  // drawing the menu did not close it.
  EXPECT_EQ(page.MenuFor, ListingKey(win)) << "still open";
  EXPECT_TRUE(NoticeFor(page, hall).Accent);

  page.MenuFor.clear();
  StartEditing(page, StoreIdentity(office));
  settle(window, "cards-note-editor");
  EXPECT_EQ(page.Notes.Editing, StoreIdentity(office));

  // The editor is closed first, so that it does not carry over into the following pictures.
  page.Notes.Editing.clear();
  ShowDetails(page, win);
  details = true;
  settle(window, "cards-details");

  details = false;
  page.DetailID.clear();
  rows = {{lab, office, win}};
  // The first-use form: the second value is empty, as there is no earlier identity to compare
  // with, and the final flag is true.
  page.IdentityChange = base::Error::Typed(transport::IdentityChangedError{
      "outside:lab-pc", "", std::string(64, '3'), std::string(64, '3'), "", true});
  settle(window, "cards-warning-first-use");
  // The test requests no connection, so a value here would mean that drawing alone had triggered
  // one.
  EXPECT_FALSE(connect);
}

}  // namespace
}  // namespace quarn::remote_client
