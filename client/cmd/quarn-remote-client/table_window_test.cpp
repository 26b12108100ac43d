// The Computers page's table in a real toolkit window, 900 px wide and so
// scrolled sideways, with the pointer over a cut-off name and its tip
// shown, in the dark and the light theme. With QUARN_UI_SCREENSHOTS naming
// a folder it leaves screenshots there for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/agent_update.h"
#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/computer_card.h"
#include "client/cmd/quarn-remote-client/computer_table.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/drawn_window_test_util.h"
#include "client/cmd/quarn-remote-client/run.h"
#include "client/cmd/quarn-remote-client/sync_start.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/toolkit.h"

namespace quarn::remote_client {
namespace {

TEST(TableWindowTest, DrawsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"TableWindowDrawTest.*", 1});
}

class TableWindowDrawTest : public testing::DrawnWindowTest {
 protected:
  TableWindowDrawTest() : DrawnWindowTest("TableWindowTest.DrawsInAHeadlessCompositor") {}

  void TearDown() override {
    if (sync_) sync_->Stop();
    if (app_) app_->EndTasks();
    page_.reset();
    DrawnWindowTest::TearDown();
  }

  testing::AppFixture fx_;
  std::unique_ptr<ViewerApplication> app_;
  std::unique_ptr<Service> sync_;
  std::unique_ptr<DiscoveryUI> page_;
};

discovery::Service tableListed(const std::string& name, const std::string& relay_id) {
  discovery::Service s;
  s.Name = name;
  s.Hostname = name;
  if (!relay_id.empty()) {
    s.Relay = "relay.example";
    s.RelayID = relay_id;
    s.RelayShort = "Main office";
    s.Key = std::string(64, static_cast<char>('a' + relay_id.size()));
  }
  return s;
}

profile::Profile tableProfile(const std::string& os, const std::string& model,
                              const std::string& cpu, int cores, std::uint64_t ram_gib) {
  profile::Profile p;
  p.OS = os;
  p.Model = model;
  p.CPU = cpu;
  p.Cores = cores;
  p.RAM = ram_gib << 30;
  p.AgentVersion = "0.70.1 · windows";
  return p;
}

TEST_F(TableWindowDrawTest, ScrolledSidewaysWithATip) {
  app_ = std::make_unique<ViewerApplication>(fx_.Services(), fx_.Runner);
  // Folder sync on: every row holds its Sync switch.
  SyncStartOptions sync;
  sync.Home =
      [home = std::filesystem::canonical(fx_.Dir.Path()).string()]() -> base::Result<std::string> {
    return home;
  };
  sync_ = SyncStart(std::move(sync))(*app_);
  ASSERT_TRUE(sync_);
  page_ = std::make_unique<DiscoveryUI>(app_.get());
  DiscoveryUI& page = *page_;
  const auto profiled = [&](discovery::Service& s, const profile::Profile& p) {
    s.Report = p;
    page.Profiles[StoreIdentity(s)] = {p, std::chrono::system_clock::now(), "key:" + s.Key};
  };

  // Refused: found on the LAN without LAN access.
  discovery::Service lab = tableListed("Lab-PC", "");
  lab.Protocol = 48;
  lab.IPv4 = "192.168.1.23";
  lab.IPs = {"192.168.1.23"};
  lab.Username = "lab";
  discovery::Service office = tableListed("Office-PC", "r1");
  office.Username = "ana";
  profiled(office,
           tableProfile("Windows 11 Pro", "ThinkCentre M70q", "Intel Core i5-12400T", 6, 16));
  page.Notes.Descriptions[StoreIdentity(office)] =
      "Backup runs at night; keep it on. Ask Ana before rebooting.";
  discovery::Service reception = tableListed("Reception-desk-computer-by-the-main-entrance", "r1");
  reception.Username = "frontdesk";
  profiled(reception, tableProfile("Windows 10 Enterprise LTSC", "OptiPlex 7090 Ultra",
                                   "Intel Core i7-11700", 8, 32));
  discovery::Service hall = tableListed("Hall-PC", "r1");
  profiled(hall, tableProfile("Windows 11 Home", "NUC 12", "Intel Core i3-1220P", 10, 8));
  discovery::Service store_room = tableListed("Storeroom-PC", "r1");
  const std::vector<discovery::Service> shown = {lab, office, reception, hall, store_room};

  ASSERT_TRUE(testing::StartSendingUpdate(*app_, hall, "Hall-PC"));

  page.ListMode = true;
  page.Horizontal.Offset = 200;
  std::optional<discovery::Service> connect;

  auto opened = toolkit_->Open(
      toolkit::WindowOptions{.Title = "Quarn Zirare — Computers", .WidthDp = 900, .HeightDp = 560});
  ASSERT_TRUE(opened) << opened.error().Message();
  toolkit::Window* window = *opened;
  window->SetLayout([&](toolkit::Window&, const toolkit::FrameInfo& frame) {
    const toolkit::Metric& m = frame.Scale;
    page.Notes.Update();
    page.HoverText.clear();
    if (page.MenuDismiss.Clicked()) page.MenuFor.clear();
    const toolkit::Palette& palette = toolkit::CurrentPalette();
    const ImVec2 whole(static_cast<float>(frame.Width), static_cast<float>(frame.Height));
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), whole,
                                              toolkit::ToImColor(palette.Background));
    KeepButtons(page, shown);
    const float margin = m.Px(12);
    ImGui::SetCursorScreenPos(ImVec2(margin, m.Px(24)));
    // The table's area 900 px wide, whatever the compositor made of the
    // window.
    const float width = std::min(whole.x - 2 * margin, 900.0f);
    ComputerTable(page, m, shown, connect, ImVec2(width, whole.y - m.Px(44)));
    const float cell =
        static_cast<float>(TableColumns(960 + page.ActionsWidth, page.ActionsWidth)[1]);
    page.HoverText = CutOff(cell - m.Px(16), {reception.Name, "via relay.example"});
    // The compositor has no pointer here: the tip the long name's cell
    // gives while pointed at (the headless table tests point at it).
    ProfileTooltip(page, m, {0, 0, whole.x, whole.y});
  });

  settle(window, "table-dark", 4);
  EXPECT_EQ(page.Horizontal.Offset, 200);
  EXPECT_EQ(page.HoverText, reception.Name) << "only the name is cut";
  toolkit::SetThemeChoice(1);
  settle(window, "table-light", 4);
  // Office-PC's note edited under its row, back at the table's left edge.
  StartEditing(page, StoreIdentity(office));
  page.Horizontal.Offset = 0;
  settle(window, "table-light-note", 4);
  EXPECT_EQ(page.Notes.Editing, StoreIdentity(office));
  EXPECT_FALSE(connect);
}

}  // namespace
}  // namespace quarn::remote_client
