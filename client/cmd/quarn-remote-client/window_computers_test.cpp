// The window's side of the Computers page, through the window's own frame in
// the headless compositor: what the window does with what the page hands
// back (a computer to open, a shell, a trusted identity), Escape on an open
// details view, and a session window's identity warning against the fake
// agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/computers_layout.h"
#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/identity_warning.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/proto/version.h"
#include "internal/transport/pins.h"

namespace quarn::remote_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The key the tests pin for the fake agent's address; the agent has another.
const std::string kWarningPinnedKey(64, 'a');

// A computer on the LAN as the browser lists it.
discovery::Service pageComputer(const std::string& host, const std::string& ip) {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host + ".local";
  s.IPs = {ip};
  s.IPv4 = ip;
  s.Port = 4771;
  s.Protocol = proto::kProtocolVersion;
  return s;
}

TEST(WindowComputersTest, PageLoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"PageLoopTest.*", 4});
}

TEST(WindowComputersTest, WarningLoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"WarningLoopTest.*", 3});
}

// The window's Computers page as one frame left it.
class PageFrameFixture : public testing::WindowLoopFixture {
 protected:
  using WindowLoopFixture::WindowLoopFixture;

  DiscoveryUI& page() { return *loop_->Computers().Record(); }

  // Steps until a frame was drawn after now.
  void frame() {
    const std::uint64_t frames = loop_->OS()->Frames();
    ASSERT_TRUE(stepUntil([&] { return loop_->OS()->Frames() > frames; }));
  }

  int pictureTop() {
    FrameFacts f;
    f.Undecorated = loop_->Glue().Undecorated();
    f.Fullscreen = loop_->Glue().Fullscreen();
    return PictureTop(f, toolkit::Metric{loop_->Glue().Metric(), loop_->Glue().Metric()});
  }

  // The page's place was laid out in the last frame: it covers the window
  // from 8 px inside the top left of the picture area.
  bool pageDrawn() {
    const picture::Rect place =
        picture::MakeRect(8, pictureTop() + 8, loop_->Glue().Width(), loop_->Glue().Height());
    const auto& exclude = loop_->Picture().Viewport().Exclude;
    return std::find(exclude.begin(), exclude.end(), place) != exclude.end();
  }
};

// The Computers window over a fixed list of computers; the sessions it
// would open and the shells it would start are recorded.
class PageLoopTest : public PageFrameFixture {
 protected:
  PageLoopTest()
      : PageFrameFixture({"WindowComputersTest.PageLoopTestsInAHeadlessCompositor", false}) {}

  // `layout` stands for the page's frame; the real one when empty.
  void openComputers(PageLayoutFunc layout = {}) {
    ViewerServices services;
    services.Directory = state_;
    services.Hostname = "viewer-host";
    services.Browser = [this] { return listed_; };
    app_ = std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
    window_ = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, true);
    WindowHooks hooks;
    hooks.OpenTarget = [this](ConnectionTarget target, std::string typed) {
      opened_.push_back(target.Address + " as " + target.Identity + " by " + target.ControllerName +
                        " typed " + typed);
    };
    hooks.LaunchShell = [this](std::string_view address, std::string_view identity, bool,
                               std::string_view, bool, std::string_view, std::string_view) {
      shells_.push_back(std::string(address) + " as " + std::string(identity));
      return base::Ok();
    };
    hooks.PageLayout = std::move(layout);
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_, std::move(hooks));
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
    ASSERT_NO_FATAL_FAILURE(frame());
  }

  // A key pressed in one frame and let go in the next.
  void tapKey(SDL_Scancode scancode) {
    for (const bool down : {true, false}) {
      testing::PushKey(loop_->WindowID(), scancode, down);
      ASSERT_NO_FATAL_FAILURE(frame());
    }
  }

  std::vector<discovery::Service> listed_;
  std::vector<std::string> opened_;
  std::vector<std::string> shells_;
};

// The page's frame as a test plays it: the real one, then the computer
// whose Connect the test pressed, once; each call's arguments are kept.
struct PlayedPage {
  struct Call {
    std::string Status;
    std::string Search;
    PageArea Area;
  };
  std::vector<Call> Calls;
  std::optional<discovery::Service> Connect;

  PageLayoutFunc Func() {
    return [this](DiscoveryUI& page, const toolkit::Metric& m, const PageArea& area,
                  const std::string& status, std::string_view search) {
      Calls.push_back({status, std::string(search), area});
      EXPECT_FALSE(Layout(page, m, area, status, search).has_value());
      return std::exchange(Connect, std::nullopt);
    };
  }
};

TEST_F(PageLoopTest, ThePageIsGivenItsPlaceTheStatusAndTheTypedSearch) {
  PlayedPage played;
  ASSERT_NO_FATAL_FAILURE(openComputers(played.Func()));
  loop_->Session().SetStatus(StatusLine::Of("Disconnected"));
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_FALSE(played.Calls.empty());
  const PlayedPage::Call& call = played.Calls.back();
  EXPECT_EQ(call.Status, "Disconnected");
  EXPECT_EQ(call.Search, "") << "nothing typed";
  const int top = pictureTop();
  EXPECT_EQ(call.Area.X, 8);
  EXPECT_EQ(call.Area.Y, static_cast<float>(top + 8));
  EXPECT_EQ(call.Area.Width, static_cast<float>(loop_->Glue().Width() - 16));
  EXPECT_EQ(call.Area.Height, static_cast<float>(loop_->Glue().Height() - top - 16));
  EXPECT_TRUE(pageDrawn());

  // What the user types searches; what the window puts there does not.
  loop_->Address().Editor().SetText("stud");
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(played.Calls.back().Search, "stud");
  loop_->Address().SetAddress("192.0.2.1");
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(played.Calls.back().Search, "");
}

TEST_F(PageLoopTest, WhatThePageHandsBackIsActedOnOnce) {
  const discovery::Service studio = pageComputer("studio", "192.0.2.7");
  const discovery::Service garage = pageComputer("garage", "192.0.2.8");
  listed_ = {studio, garage};
  PlayedPage played;
  ASSERT_NO_FATAL_FAILURE(openComputers(played.Func()));
  loop_->Settings().Page().Name = "Ann";

  struct Case {
    const char* Name;
    std::function<void()> Hand;
    std::vector<std::string> Opened, Shells;
    std::string Status, Field;
  };
  const Case cases[] = {
      {"a card's Connect opens its computer by its service identity",
       [&] { played.Connect = studio; },
       {"192.0.2.7:4771 as service:studio._quarnremote._tcp.local by Ann typed "},
       {},
       "Opening studio.local",
       "192.0.2.1"},
      {"a card's Shell starts the shell for its address and identity",
       [&] { page().ShellSelected = garage; },
       {},
       {"192.0.2.8:4771 as service:garage._quarnremote._tcp.local"},
       "-",
       "192.0.2.1"},
      {"Shell and Connect of one card in one frame do both",
       [&] {
         page().ShellSelected = studio;
         played.Connect = studio;
       },
       {"192.0.2.7:4771 as service:studio._quarnremote._tcp.local by Ann typed "},
       {"192.0.2.7:4771 as service:studio._quarnremote._tcp.local"},
       "Opening studio.local",
       "192.0.2.1"},
      // The Computers window connects from the field by opening a window.
      {"a trusted identity's address is connected from the field",
       [&] {
         page().TrustAccepted = true;
         page().SelectedAddress = "192.0.2.9:5000";
       },
       {"192.0.2.9:5000 as 192.0.2.9:5000 by Ann typed 192.0.2.9:5000"},
       {},
       "Opening 192.0.2.9:5000",
       "192.0.2.9:5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    loop_->Address().SetAddress("192.0.2.1");
    loop_->Session().SetStatus(StatusLine::Text("-"));
    opened_.clear();
    shells_.clear();
    c.Hand();
    ASSERT_NO_FATAL_FAILURE(frame());
    EXPECT_EQ(opened_, c.Opened);
    EXPECT_EQ(shells_, c.Shells);
    EXPECT_EQ(loop_->Session().Status().Shown(), c.Status);
    EXPECT_EQ(loop_->Address().Editor().Text(), c.Field);
    EXPECT_FALSE(page().ShellSelected.has_value());
    EXPECT_FALSE(page().TrustAccepted);
    // Taken once: the next frame does nothing again.
    opened_.clear();
    shells_.clear();
    ASSERT_NO_FATAL_FAILURE(frame());
    EXPECT_THAT(opened_, IsEmpty());
    EXPECT_THAT(shells_, IsEmpty());
  }
}

TEST_F(PageLoopTest, EscapeClosesTheDetailsBeforeItLeavesFullScreen) {
  const discovery::Service studio = pageComputer("studio", "192.0.2.7");
  listed_ = {studio};
  ASSERT_NO_FATAL_FAILURE(openComputers());
  loop_->Glue().ToggleFullscreen();
  ASSERT_TRUE(stepUntil([&] { return loop_->Glue().LoggedMode() == "fullscreen"; })) << log();
  page().DetailID = StoreIdentity(studio);
  page().DetailName = studio.Hostname;

  ASSERT_NO_FATAL_FAILURE(tapKey(SDL_SCANCODE_ESCAPE));
  EXPECT_EQ(page().DetailID, "");
  EXPECT_TRUE(loop_->Glue().Fullscreen()) << "only the details closed";

  ASSERT_NO_FATAL_FAILURE(tapKey(SDL_SCANCODE_ESCAPE));
  EXPECT_TRUE(stepUntil([&] { return loop_->Glue().LoggedMode() == "windowed"; })) << log();
}

// A card's own buttons: the page takes the clicks recorded on a computer's
// buttons before it draws its card.
TEST_F(PageLoopTest, ACardsConnectOpensItsComputerAndItsShellStartsTheShell) {
  // A relay's computer: connected without LAN access.
  discovery::Service office;
  office.Name = "relay:" + std::string(64, 'b');
  office.Hostname = "office";
  office.Relay = "Work";
  office.Key = std::string(64, 'b');
  office.RelayID = "r1";
  listed_ = {office};
  ASSERT_NO_FATAL_FAILURE(openComputers());
  loop_->Settings().Page().Name = "Ann";
  const std::string key = ListingKey(office);
  ASSERT_TRUE(stepUntil([&] { return page().Buttons.contains(key); })) << "no card drawn";

  page().Buttons[key]->Connect.Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  const std::string address = "relay:" + std::string(64, 'b') + "@r1";
  EXPECT_THAT(opened_, ElementsAre(address + " as service:relay:" + std::string(64, 'b') +
                                   " by Ann typed "));
  EXPECT_EQ(loop_->Session().Status().Shown(), "Opening office");

  page().Buttons[key]->Shell.Click();
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_THAT(shells_, ElementsAre(address + " as service:relay:" + std::string(64, 'b')));

  page().DetailID = StoreIdentity(office);
  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(tapKey(SDL_SCANCODE_ESCAPE));
  EXPECT_EQ(page().DetailID, "");
}

// A session window whose dial meets another key than the one pinned for
// its computer.
class WarningLoopTest : public PageFrameFixture {
 protected:
  WarningLoopTest()
      : PageFrameFixture({"WindowComputersTest.WarningLoopTestsInAHeadlessCompositor"}) {}

  // The agent's address is pinned to a key the agent does not have; the
  // window opens with its first dial's error and draws the warning.
  void openChanged() {
    startAgent();
    transport::Pins pins(state_ / "fingerprints");
    ASSERT_TRUE(pins.Check(agent_->Address(), kWarningPinnedKey, std::string(64, 'd'), false));
    LinuxOptions o;
    o.SoftwarePicture = true;
    ASSERT_NO_FATAL_FAILURE(openWindow(o));
    ASSERT_TRUE(stepUntil([&] { return pageDrawn(); })) << log();
    ASSERT_TRUE(loop_->Session().Change().has_value());
    change_ = *loop_->Session().Change();
    ASSERT_NE(change_->As<transport::IdentityChangedError>(), nullptr) << change_->Message();
  }

  std::optional<base::Error> change_;
};

TEST_F(WarningLoopTest, TrustingTheNewKeyPinsItAndTheWindowConnects) {
  ASSERT_NO_FATAL_FAILURE(openChanged());
  ASSERT_TRUE(page().IdentityChange.has_value());
  const auto& record = *page().IdentityChange->As<transport::IdentityChangedError>();
  EXPECT_EQ(record.Previous, kWarningPinnedKey);
  EXPECT_EQ(record.Received, agent_->Key());
  EXPECT_EQ(IdentityWarningTexts(record).Title, "This computer’s identity changed");
  EXPECT_EQ(page().ChangedAddress, agent_->Address());
  EXPECT_TRUE(page().WarningOnly) << "the card alone";
  EXPECT_EQ(loop_->Session().Status().Shown(), ConnectionMessage(*change_));
  // The compositor shows the window a few frames after it opened.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(frame());
  toolkit_->RunUntil([] { return false; }, steady_clock::now() + milliseconds(100));
  screenshot("window-computers-identity-warning");

  page().TrustNew.Click();
  ASSERT_TRUE(stepUntil([&] {
    return loop_->Session().Connection() != nullptr && loop_->Picture().Frame().has_value();
  })) << loop_->Session().Status().Shown()
      << "\n"
      << log();
  EXPECT_FALSE(loop_->Session().Change().has_value());
  EXPECT_FALSE(page().IdentityChange.has_value());
  EXPECT_FALSE(page().TrustAccepted);
  EXPECT_FALSE(pageDrawn());
  transport::Pins pins(state_ / "fingerprints");
  EXPECT_TRUE(pins.Check(agent_->Address(), agent_->Key(), "", false)) << "the new key is pinned";
}

TEST_F(WarningLoopTest, CancelLeavesTheConnectionMessageAndStopsDrawingThePage) {
  ASSERT_NO_FATAL_FAILURE(openChanged());
  page().CancelTrust.Click();
  ASSERT_TRUE(stepUntil([&] { return !pageDrawn(); }));
  EXPECT_FALSE(page().IdentityChange.has_value());
  EXPECT_FALSE(loop_->Session().Change().has_value()) << "the window let go of its change";
  EXPECT_EQ(loop_->Session().Status().Shown(), ConnectionMessage(*change_));
  EXPECT_THAT(loop_->Panels().StatusPanelText(), HasSubstr(ConnectionMessage(*change_)));
  EXPECT_EQ(loop_->Session().Connection(), nullptr);
  transport::Pins pins(state_ / "fingerprints");
  EXPECT_TRUE(pins.Check(agent_->Address(), kWarningPinnedKey, "", false)) << "nothing was trusted";
}

TEST_F(WarningLoopTest, ANewDialClearsTheWarningAndItsPendingClicks) {
  ASSERT_NO_FATAL_FAILURE(openChanged());
  // A click on the warning, then a new dial before the page takes it.
  page().TrustNew.Click();
  loop_->Actions().Connect().Click();
  const std::uint64_t id = loop_->Session().DialID();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_EQ(loop_->Session().DialID(), id + 1);
  EXPECT_FALSE(page().IdentityChange.has_value()) << "the dial took the warning away";
  EXPECT_FALSE(loop_->Session().Change().has_value());

  // The same key again: a fresh warning, and the old click trusted nothing.
  ASSERT_TRUE(stepUntil([&] { return !loop_->Session().Dialing(); })) << log();
  ASSERT_NO_FATAL_FAILURE(frame());
  EXPECT_TRUE(pageDrawn());
  EXPECT_TRUE(page().IdentityChange.has_value());
  EXPECT_EQ(loop_->Session().Connection(), nullptr);
  EXPECT_FALSE(page().TrustAccepted);
  EXPECT_EQ(page().TrustNew.Pending, 0);
  transport::Pins pins(state_ / "fingerprints");
  EXPECT_TRUE(pins.Check(agent_->Address(), kWarningPinnedKey, "", false)) << "nothing was trusted";
}

}  // namespace
}  // namespace quarn::remote_client
