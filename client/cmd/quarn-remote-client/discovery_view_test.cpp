// The Computers page record over a real SQLite store: the saved profiles of
// the listed computers and when they are read again, the address field's
// search, and the chosen filter chip saved through the window's store lane,
// with real relay tabs logged in at fake relays.
#include "client/cmd/quarn-remote-client/discovery_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/cmd/quarn-remote-client/application.h"
#include "client/cmd/quarn-remote-client/application_test_util.h"
#include "internal/computers/store_test_util.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::remote_client {
namespace {

const std::string kPageKey = "key:" + std::string(64, 'd');

discovery::Service pageLan(const std::string& host) {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host + ".local";
  s.IPs = {"192.0.2.9"};
  s.Port = 4771;
  s.Protocol = 48;
  return s;
}

std::vector<std::string> pageHosts(const std::vector<discovery::Service>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.Hostname);
  return out;
}

// An application listing `listed_` from its LAN browser, over a real store
// and a profile revision the test moves.
class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = preferences::NewWindowStore(path());
    ASSERT_TRUE(opened) << opened.error().Message();
    settings_ = std::move(*opened);
  }
  std::filesystem::path path() const { return dir_.Path() / "computers.sqlite3"; }
  computers::Store& db() { return *settings_->Database(); }

  std::unique_ptr<ViewerApplication> app(relay::Links* relays = nullptr) {
    ViewerServices services;
    services.Settings = settings_;
    services.Browser = [this] { return listed_; };
    services.ProfileRevision = [this] { return revision_.load(); };
    services.Relays = relays;
    return std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
  }
  // The desk's computer has a stored profile with this CPU, received at `at`
  // seconds.
  void storeProfile(const std::string& cpu, int at) {
    profile::Profile p;
    p.CPU = cpu;
    ASSERT_TRUE(
        db().SetProfile(kPageKey, computers::Time(std::chrono::seconds(1767225600 + at)), p));
  }
  std::string cpuShown(const DiscoveryUI& page) {
    const auto it = page.Profiles.find("service:desk._quarnremote._tcp.local");
    return it == page.Profiles.end() ? "" : it->second.Profile.CPU;
  }

  testkit::TempDir dir_ = testkit::TempDir::InMemory();
  std::shared_ptr<preferences::WindowStore> settings_;
  std::vector<discovery::Service> listed_ = {pageLan("desk"), pageLan("lab")};
  std::atomic<std::uint64_t> revision_{0};
};

TEST_F(PageFixture, SavedProfilesAreReadAgainOnlyWhenTheListOrTheRevisionChanges) {
  ASSERT_TRUE(db().BindProfileAliases(kPageKey, {"service:desk._quarnremote._tcp.local"}));
  storeProfile("Xeon", 1);
  auto a = app();
  DiscoveryUI page(a.get());
  page.RefreshProfiles(listed_);
  EXPECT_EQ(cpuShown(page), "Xeon");
  EXPECT_EQ(page.Profiles.at("service:desk._quarnremote._tcp.local").Key, kPageKey);

  // A profile stored behind the writer's back is not read on a later frame...
  storeProfile("Ryzen", 2);
  page.RefreshProfiles(listed_);
  EXPECT_EQ(cpuShown(page), "Xeon");
  // ...but once the writer counts a write, or the listed order changes.
  ++revision_;
  page.RefreshProfiles(listed_);
  EXPECT_EQ(cpuShown(page), "Ryzen");
  storeProfile("Epyc", 3);
  std::swap(listed_[0], listed_[1]);
  page.RefreshProfiles(listed_);
  EXPECT_EQ(cpuShown(page), "Epyc");

  // A read that fails empties the profiles, says so once and waits for
  // another signature.
  ASSERT_TRUE(db().Close());
  listed_.pop_back();
  page.RefreshProfiles(listed_);
  EXPECT_EQ(page.Notes.StoreError, "Could not read saved system profiles.");
  EXPECT_TRUE(page.Saved.empty());
  EXPECT_EQ(cpuShown(page), "");
  page.Notes.StoreError.clear();
  page.RefreshProfiles(listed_);
  EXPECT_EQ(page.Notes.StoreError, "");
  ++revision_;
  page.RefreshProfiles(listed_);
  EXPECT_EQ(page.Notes.StoreError, "Could not read saved system profiles.");
}

TEST_F(PageFixture, ANewPageTakesTheStoredViewModeAndSortsByNameAscending) {
  preferences::Viewer before = settings_->Snapshot();
  preferences::Viewer table = before;
  table.ListView = true;
  ASSERT_TRUE(settings_->Update(before, table));
  auto a = app();
  DiscoveryUI page(a.get());
  EXPECT_TRUE(page.ListMode);
  EXPECT_EQ(page.SortColumn, 0);
  EXPECT_FALSE(page.SortDescending);
  EXPECT_EQ(page.Notes.StoreError, "");
  EXPECT_THAT(pageHosts(page.Shown("").Shown), ::testing::ElementsAre("desk.local", "lab.local"));
}

TEST_F(PageFixture, APageWhoseNotesCannotBeReadReadsNoProfile) {
  ASSERT_TRUE(db().BindProfileAliases(kPageKey, {"service:desk._quarnremote._tcp.local"}));
  storeProfile("Xeon", 1);
  ASSERT_TRUE(db().Close());
  auto a = app();
  DiscoveryUI page(a.get());
  EXPECT_EQ(page.Notes.StoreError, "Could not open saved computer descriptions.");
  page.RefreshProfiles(listed_);
  EXPECT_EQ(page.Notes.StoreError, "Could not open saved computer descriptions.");
  EXPECT_TRUE(page.Profiles.empty());
  EXPECT_EQ(page.ProfileSignature, "");
}

TEST_F(PageFixture, TheAddressFieldFindsOneComputerByItsNoteOrProfile) {
  ASSERT_TRUE(db().SetDescription("service:lab._quarnremote._tcp.local", "Ärger im Keller"));
  ASSERT_TRUE(db().BindProfileAliases(kPageKey, {"service:desk._quarnremote._tcp.local"}));
  storeProfile("Threadripper", 1);
  listed_.push_back(pageLan("lab-2"));
  auto a = app();
  DiscoveryUI page(a.get());
  struct Case {
    std::string_view Text;
    std::string Single;
    bool Several;
  };
  const Case cases[] = {
      {"ÄRGER", "lab.local", false},
      {"threadripper", "desk.local", false},
      {"LAB", "", true},
      {"  ", "", false},
      {"", "", false},
      {"nowhere", "", false},
  };
  for (const Case& c : cases) {
    const SearchHit hit = page.SearchTarget(c.Text);
    EXPECT_EQ(hit.Single ? hit.Single->Hostname : "", c.Single) << c.Text;
    EXPECT_EQ(hit.Several, c.Several) << c.Text;
  }
  listed_.clear();
  EXPECT_FALSE(page.SearchTarget("lab").Single);
  EXPECT_FALSE(page.SearchTarget("lab").Several);
}

// Two relay tabs logged in (chips are offered), the first listing an agent; two
// pages of one application, their chip saves going through a store lane
// whose outcomes the test hands back as the window's inbox would.
class PageChipsTest : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    tabs_.Start();
    ASSERT_NE(tabs_.Tabs, nullptr);
    ASSERT_TRUE(tabs_.LogIn(0, *first_));
    ASSERT_TRUE(tabs_.LogIn(1, second_));
    ASSERT_TRUE(
        tabs_.Until([&] { return tabs_.Tab(0).Status().Online && tabs_.Tab(1).Status().Online; }));
    ASSERT_TRUE(first_->Push(base::json::Value{
        {"type", "agents"},
        {"agents", base::json::Value::array({base::json::Value{
                       {"fingerprint", std::string(64, 'b')}, {"name", "far"}}})}}));
    ASSERT_TRUE(tabs_.Until([&] { return tabs_.Tab(0).Lists(std::string(64, 'b')); }));
  }
  StoreLane lane() {
    return StoreLane([](std::function<void()> fn) { fn(); }, MainThreadPoster(inbox_));
  }

  relay::testing::TabsEnv tabs_;
  std::unique_ptr<relay::testing::FakeViewerRelay> first_ =
      std::make_unique<relay::testing::FakeViewerRelay>();
  relay::testing::FakeViewerRelay second_;
  std::shared_ptr<MainInbox> inbox_ =
      std::make_shared<MainInbox>([] {}, [](MainInbox::Job job) { job = nullptr; });
};

TEST_F(PageChipsTest, AChosenChipIsSavedOnceAndEveryPageShowsIt) {
  auto a = app(tabs_.Tabs.get());
  StoreLane writes = lane();
  DiscoveryUI page(a.get());
  page.Writes = &writes;
  DiscoveryUI other(a.get());

  ShownComputers shown = page.Shown("");
  std::vector<std::string> keys;
  for (const ComputerFilter& chip : shown.Chips) keys.push_back(chip.Key);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], "");
  EXPECT_EQ(keys[1], "lan");
  EXPECT_TRUE(keys[2].starts_with("relay:")) << keys[2];
  EXPECT_TRUE(keys[3].starts_with("relay:")) << keys[3];
  EXPECT_EQ(shown.Active, "");
  EXPECT_EQ(shown.Shown.size(), 3u);

  // A click on Local network saves it; at their next frame both pages
  // show only the LAN computers, and the card list is back at its top.
  page.List.Offset = 120;
  page.FilterButtons["lan"].Click();
  (void)page.Shown("");
  EXPECT_FALSE(writes.Idle());
  inbox_->Drain();
  EXPECT_TRUE(writes.Idle());
  EXPECT_EQ(settings_->Snapshot().ComputersFilter, "lan");
  EXPECT_EQ(page.List.Offset, 0);
  for (DiscoveryUI* p : {&page, &other}) {
    shown = p->Shown("");
    EXPECT_EQ(shown.Active, "lan");
    EXPECT_THAT(pageHosts(shown.Shown), ::testing::ElementsAre("desk.local", "lab.local"));
    EXPECT_TRUE(shown.Narrowed);
  }

  // Choosing it again saves nothing.
  page.ChooseFilter("lan");
  EXPECT_TRUE(writes.Idle());

  // A failing store keeps the old key and says so; the list still goes up.
  page.List.Offset = 80;
  {
    computers::testing::DatabaseLock lock(path());
    page.ChooseFilter(keys[2]);
  }
  inbox_->Drain();
  EXPECT_EQ(page.Notes.StoreError, "Could not save the computer filter.");
  EXPECT_EQ(page.List.Offset, 0);
  EXPECT_EQ(settings_->Snapshot().ComputersFilter, "lan");
  EXPECT_EQ(page.Shown("").Active, "lan");
}

TEST_F(PageChipsTest, ASavedGroupChipOutlivesItsRelayGoingOfflineButNotItsLogout) {
  // A third relay keeps chips offered once the first has logged out.
  relay::testing::FakeViewerRelay third;
  ASSERT_TRUE(tabs_.LogIn(2, third));
  ASSERT_TRUE(tabs_.Until([&] { return tabs_.Tab(2).Status().Online; }));
  auto a = app(tabs_.Tabs.get());
  DiscoveryUI page(a.get());
  ShownComputers shown = page.Shown("");
  const auto group = std::ranges::find_if(
      shown.Chips, [](const ComputerFilter& c) { return c.Key.starts_with("group:"); });
  ASSERT_NE(group, shown.Chips.end());
  const ComputerFilter chip = *group;
  page.ChooseFilter(chip.Key);
  shown = page.Shown("");
  EXPECT_EQ(shown.Active, chip.Key);
  ASSERT_EQ(shown.Shown.size(), 1u);
  EXPECT_FALSE(shown.Shown[0].Relay.empty());

  // The first relay goes away; its tab stays logged in, offline, and lists
  // nothing: the chip stays offered under its last label, and active.
  first_.reset();
  ASSERT_TRUE(tabs_.Until([&] { return !tabs_.Tab(0).Status().Online; }));
  ASSERT_TRUE(tabs_.Tab(0).Status().LoggedIn);
  shown = page.Shown("");
  EXPECT_EQ(shown.Active, chip.Key);
  EXPECT_THAT(shown.Chips, ::testing::Contains(chip));
  EXPECT_TRUE(shown.Shown.empty());

  // Logged out: chips are still offered for the other two relays, but not
  // that one; every entry shows and the saved key is left as it was.
  tabs_.Tab(0).Logout(base::Context::Background());
  ASSERT_FALSE(tabs_.Tab(0).Status().LoggedIn);
  shown = page.Shown("");
  EXPECT_FALSE(shown.Chips.empty());
  EXPECT_THAT(shown.Chips, ::testing::Not(::testing::Contains(chip)));
  EXPECT_EQ(shown.Active, "");
  EXPECT_THAT(pageHosts(shown.Shown), ::testing::ElementsAre("desk.local", "lab.local"));
  EXPECT_FALSE(shown.Narrowed);
  EXPECT_EQ(settings_->Snapshot().ComputersFilter, chip.Key);
}

TEST_F(PageChipsTest, TheLastOfQuickClicksWinsWhileTheFirstSaveWaits) {
  auto a = app(tabs_.Tabs.get());
  // The lane's worker has not begun when the second click comes: the
  // first save waits, as behind a store the shell program holds.
  std::vector<std::function<void()>> worker;
  StoreLane writes([&](std::function<void()> fn) { worker.push_back(std::move(fn)); },
                   MainThreadPoster(inbox_));
  DiscoveryUI page(a.get());
  page.Writes = &writes;
  (void)page.Shown("");

  // Local network, then back to All: the stored key is still All when the
  // second click comes, yet that click is what the user chose last.
  page.FilterButtons["lan"].Click();
  (void)page.Shown("");
  page.FilterButtons[""].Click();
  (void)page.Shown("");
  ASSERT_EQ(worker.size(), 1u);
  worker.front()();
  inbox_->Drain();
  EXPECT_TRUE(writes.Idle());
  EXPECT_EQ(settings_->Snapshot().ComputersFilter, "");
  EXPECT_EQ(page.Shown("").Active, "");
  EXPECT_EQ(page.Notes.StoreError, "");

  // With nothing under way a click is compared with the stored key again.
  const preferences::Viewer before = settings_->Snapshot();
  preferences::Viewer lan = before;
  lan.ComputersFilter = "lan";
  ASSERT_TRUE(settings_->Update(before, lan));
  page.ChooseFilter("lan");
  EXPECT_TRUE(writes.Idle());
}

}  // namespace
}  // namespace quarn::remote_client
