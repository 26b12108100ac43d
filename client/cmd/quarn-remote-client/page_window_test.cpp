// The whole Computers page (Layout) in a real toolkit window at 1280 × 800:
// computers found on the LAN and listed by two logged-in fake relays, in
// sections with the filter chips, and the empty page of a viewer that has
// found nothing yet. With QUARN_UI_SCREENSHOTS naming a folder it leaves
// screenshots there for a person to look at.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/discovery_view.h"
#include "client/cmd/quarn-remote-client/drawn_window_test_util.h"
#include "client/internal/i18n/i18n.h"
#include "client/internal/toolkit/headless_test_util.h"
#include "client/internal/toolkit/palette.h"
#include "client/internal/toolkit/toolkit.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"

namespace quarn::remote_client {
namespace {

// Entry point for an ordinary run: it starts the drawing test below inside a headless compositor.
// The filter must match the fixture's name, so renaming that fixture means changing it here too.
TEST(PageWindowTest, DrawsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PageWindowDrawTest.*", 1});
}

// The host name goes into both the service name and Hostname, and the address into both IPv4 and
// IPs, so a computer looks the same whichever field is read.
discovery::Service pageWindowLan(const std::string& host, const std::string& ip) {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host;
  s.IPv4 = ip;
  s.IPs = {ip};
  s.Port = 4771;
  s.Protocol = 48;
  s.Username = "ana";
  return s;
}

// Repeating one character 64 times gives a full-length fingerprint that is easy to rebuild in a
// check, as the wait for 'd' and 'e' does; each agent therefore needs its own character. An empty
// group yields an empty id instead of a bare "g-". The memory, 16 << 30, is 17179869184 bytes, or
// 16 GiB.
base::json::Value pageWindowAgent(char key, const std::string& name, const std::string& group,
                                  const std::string& os) {
  return base::json::Value{
      {"fingerprint", std::string(64, key)},
      {"name", name},
      {"group_id", group.empty() ? "" : "g-" + group},
      {"group_name", group},
      {"system", {{"os", os}, {"cpu", "Intel Core i5-12400T"}, {"ram_bytes", 16ull << 30}}}};
}

class PageWindowDrawTest : public testing::DrawnWindowTest {
 protected:
  // Names the test above that launches this one, so the two must be kept in step.
  PageWindowDrawTest() : DrawnWindowTest("PageWindowTest.DrawsInAHeadlessCompositor") {}

  // Pages go first because each holds a plain pointer to its application. Every application then
  // ends its tasks before any is destroyed, and the base class tears down last.
  void TearDown() override {
    pages_.clear();
    for (auto& app : apps_) app->EndTasks();
    apps_.clear();
    DrawnWindowTest::TearDown();
  }

  // The page borrows the application through a raw pointer. Both vectors hold unique_ptrs, so the
  // returned reference stays valid when a later call makes them grow.
  DiscoveryUI& newPage(ViewerServices services) {
    apps_.push_back(std::make_unique<ViewerApplication>(std::move(services), fx_.Runner));
    pages_.push_back(std::make_unique<DiscoveryUI>(apps_.back().get()));
    pages_.back()->Visible = true;
    return *pages_.back();
  }

  testing::AppFixture fx_;
  std::vector<std::unique_ptr<ViewerApplication>> apps_;
  std::vector<std::unique_ptr<DiscoveryUI>> pages_;
};

// Draws two pages in one window: first a full one, fed by the LAN and both relays, then an empty
// one. The relay data has to arrive before the first page is drawn, hence the waits.
TEST_F(PageWindowDrawTest, CardsInSectionsWithChipsAndTheEmptyPage) {
  relay::testing::TabsEnv tabs;
  relay::testing::FakeViewerRelay office;
  relay::testing::FakeViewerRelay home;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  ASSERT_TRUE(tabs.LogIn(0, office));
  ASSERT_TRUE(tabs.LogIn(1, home));
  // Logging in does not mean being online yet, so both tabs must report it before the agents are
  // pushed.
  ASSERT_TRUE(
      tabs.Until([&] { return tabs.Tab(0).Status().Online && tabs.Tab(1).Status().Online; }));
  ASSERT_TRUE(office.Push(base::json::Value{
      {"type", "agents"},
      {"agents", base::json::Value::array({
                     pageWindowAgent('b', "Reception-PC", "Front desk", "Windows 11 Pro"),
                     pageWindowAgent('c', "Accounts-PC", "Front desk", "Windows 10 Pro"),
                     pageWindowAgent('d', "Build-Server", "Lab", "Debian GNU/Linux 12"),
                 })}}));
  ASSERT_TRUE(home.Push(base::json::Value{
      {"type", "agents"},
      {"agents", base::json::Value::array({pageWindowAgent('e', "Living-Room", "", "Ubuntu")})}}));
  // Pushed lists arrive asynchronously. The last agent of each list is the one waited for: 'd' for
  // the office and 'e' for the home relay.
  ASSERT_TRUE(tabs.Until([&] {
    return tabs.Tab(0).Lists(std::string(64, 'd')) && tabs.Tab(1).Lists(std::string(64, 'e'));
  }));

  const std::vector<discovery::Service> lan = {pageWindowLan("Lab-PC", "192.168.1.23"),
                                               pageWindowLan("Office-PC", "192.168.1.40")};
  ViewerServices listed = fx_.Services();
  listed.Browser = [lan] { return lan; };
  listed.Relays = tabs.Tabs.get();
  DiscoveryUI& found = newPage(listed);
  // The note is stored under the identity derived from the service, so it belongs to Office-PC,
  // the second entry.
  found.Notes.Descriptions[StoreIdentity(lan[1])] = "Ana’s desk by the window";
  ViewerServices nothing = fx_.Services();
  nothing.Browser = [] { return std::vector<discovery::Service>{}; };
  DiscoveryUI& empty = newPage(nothing);

  // The layout callback captures this pointer by reference, so pointing it at the other page
  // changes what the next frame draws without a new window or callback.
  DiscoveryUI* shown = &found;
  std::optional<discovery::Service> opened;
  auto made = toolkit_->Open(toolkit::WindowOptions{
      .Title = "Quarn Zirare — Computers", .WidthDp = 1280, .HeightDp = 800});
  ASSERT_TRUE(made) << made.error().Message();
  toolkit::Window* window = *made;
  window->SetLayout([&](toolkit::Window&, const toolkit::FrameInfo& frame) {
    const PageArea area{0, 0, static_cast<float>(frame.Width), static_cast<float>(frame.Height)};
    // Layout returns a service only when one is to be opened; the last one is kept so that the end
    // of the test can show there was none.
    if (auto o = Layout(*shown, frame.Scale, area, "", "")) opened = o;
  });

  settle(window, "page-cards");
  ShownComputers list = found.Shown("");
  // Two computers from the LAN, three from the office relay and one from the home relay make six,
  // with none merged or dropped.
  EXPECT_EQ(list.Listed.size(), 6u);
  EXPECT_GE(list.Chips.size(), 4u) << "All, Local network and a chip per relay";
  // Buttons and CardHeight are read only after the page has been drawn; there is one button for
  // each listed computer.
  EXPECT_EQ(found.Buttons.size(), 6u);
  EXPECT_GT(found.CardHeight, 0);

  shown = &empty;
  settle(window, "page-empty");
  EXPECT_TRUE(empty.Buttons.empty());
  // Nothing was opened during the frames of either page.
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace quarn::remote_client
