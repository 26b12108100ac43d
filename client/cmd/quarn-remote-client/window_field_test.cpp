// The address field of the Computers window: what a submitted text opens,
// searches or looks up at the relays, through the window's own frame in
// the headless compositor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/cmd/quarn-remote-client/errors.h"
#include "client/cmd/quarn-remote-client/window_test_util.h"
#include "internal/base/json.h"
#include "internal/homegroup/membership.h"
#include "internal/proto/version.h"
#include "internal/relay/fake_viewer_relay.h"
#include "internal/relay/link_test_util.h"
#include "internal/relay/wire.h"
#include "internal/transport/dial.h"

namespace quarn::remote_client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

discovery::Service lan(std::string host, std::string quarn_id = "") {
  discovery::Service s;
  s.Name = host + "._quarnremote._tcp.local.";
  s.Hostname = host + ".local";
  s.IPs = {"192.0.2.7"};
  s.IPv4 = "192.0.2.7";
  s.Port = 4771;
  s.Protocol = proto::kProtocolVersion;
  s.QuarnID = std::move(quarn_id);
  return s;
}

const std::string kFieldHomeGroup(64, 'e');

TEST(WindowFieldTest, LoopTestsInAHeadlessCompositor) {
  toolkit::testing::RunInHeadlessCompositor({"FieldLoopTest.*", 4});
}

// A Computers window over a fixed list of computers; the sessions it would
// open and its Helvo lookups are recorded instead of dialled.
class FieldLoopTest : public testing::WindowLoopFixture {
 protected:
  FieldLoopTest() : WindowLoopFixture({"WindowFieldTest.LoopTestsInAHeadlessCompositor", false}) {}

  void TearDown() override {
    // A lookup left waiting would keep the application from ending.
    for (auto& [id, promise] : promises_) {
      try {
        promise.set_value(base::Fail(base::Error("test ended")));
      } catch (const std::future_error&) {
      }
    }
    WindowLoopFixture::TearDown();
  }

  // `relays`: Helvo lookups are answered by the test; `links`: the relay
  // tabs of the application (its own lookups go to them).
  void openComputers(bool relays, relay::Links* links = nullptr) {
    ViewerServices services;
    services.Directory = state_;
    services.Hostname = "viewer-host";
    services.Release = "0.70.1";
    services.Browser = [this] { return listed_; };
    services.Settings = settings_;
    services.LoadHome = [] {
      auto identity = std::make_shared<homegroup::Identity>();
      identity->ID = kFieldHomeGroup;
      return ViewerHome{std::move(identity), std::nullopt};
    };
    services.Relays = links;
    app_ = std::make_unique<ViewerApplication>(std::move(services),
                                               std::make_shared<testing::FakeRunner>());
    app_->ReloadHome();
    window_ = std::make_shared<ViewerWindow>(nullptr, ConnectionTarget{}, "", false, true);
    WindowHooks hooks;
    hooks.OpenTarget = [this](ConnectionTarget target, std::string typed) {
      opened_.push_back(target.Address + " as " + target.Identity + " typed " + typed +
                        (target.HelvoID.empty() ? "" : " helvo " + target.HelvoID));
    };
    if (relays) {
      hooks.FindHelvo = [this](const base::Context&,
                               std::string_view id) -> base::Result<relay::Found> {
        std::shared_future<base::Result<relay::Found>> answer;
        {
          std::lock_guard lock(answers_mu_);
          answer = answers_[std::string(id)];
        }
        return answer.get();
      };
    }
    auto loop = WindowLoop::Open(*toolkit_, *app_, window_, std::move(hooks));
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = std::move(*loop);
  }

  // Types `text` into the field and presses Enter; true once the frame
  // acted on it.
  bool submit(const std::string& text) {
    opened_.clear();
    loop_->Session().SetStatus(StatusLine::Text("-"));
    loop_->Address().Editor().SetText(text);
    loop_->Address().Submit().Click();
    return stepUntil([&] { return loop_->Session().Status().Shown() != "-"; });
  }

  // The answer of the lookup of `id`, given when the test sets it.
  std::promise<base::Result<relay::Found>>& answerFor(const std::string& id) {
    std::lock_guard lock(answers_mu_);
    auto& p = promises_[id];
    answers_[id] = p.get_future().share();
    return p;
  }

  std::vector<discovery::Service> listed_;
  std::vector<std::string> opened_;
  std::mutex answers_mu_;
  std::map<std::string, std::promise<base::Result<relay::Found>>> promises_;
  std::map<std::string, std::shared_future<base::Result<relay::Found>>> answers_;
};

TEST_F(FieldLoopTest, ATextOpensSearchesOrExplains) {
  // Raw entries as the LAN browser gives them: the application marks them.
  discovery::Service studio = lan("studio", "abc-123");
  studio.HomeGroup = kFieldHomeGroup;
  discovery::Service garage = lan("garage");  // advertises no home group
  discovery::Service old = lan("oldbox");
  old.Protocol = 47;
  old.Version = "0.1.0";
  listed_ = {studio, garage, lan("viewer-host"), old, lan("desk-1"), lan("desk-2")};
  ASSERT_NO_FATAL_FAILURE(openComputers(false));

  struct Case {
    std::string Text;
    std::string Status;
    std::vector<std::string> Opened;
  };
  const Case cases[] = {
      // A word that matches nothing is an address with the default port.
      {"word", "Opening word", {"word:4771 as word:4771 typed word"}},
      {"192.0.2.9:5000",
       "Opening 192.0.2.9:5000",
       {"192.0.2.9:5000 as 192.0.2.9:5000 typed 192.0.2.9:5000"}},
      // White space that matches nothing is tried as an address too.
      {"no such place", ConnectionMessage(Endpoint("no such place").error()), {}},
      // A Helvo ID that names one listed computer opens that computer.
      {"abc-123",
       "Opening studio.local",
       {"192.0.2.7:4771 as service:studio._quarnremote._tcp.local typed "}},
      // The exact host of a home-group computer: by the typed address;
      // outside the home group: by its service identity.
      {"studio", "Opening studio", {"studio:4771 as studio:4771 typed studio"}},
      {"garage.local",
       "Opening garage.local",
       {"garage.local:4771 as garage.local:4771 typed garage.local"}},
      {"garage",
       "Opening garage.local",
       {"192.0.2.7:4771 as outside:service:garage._quarnremote._tcp.local typed "}},
      {"desk", "Choose a computer below to connect.", {}},
      {"viewer-host", "This is the computer you're on.", {}},
      {"oldbox",
       "This computer runs Quarn Zirare 0.1.0 and needs an update (you have 0.70.1).",
       {}},
      // Without relay links a Helvo ID starts nothing.
      {"fed-987", "Not connected to the relay.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    ASSERT_TRUE(submit(c.Text)) << log();
    EXPECT_EQ(loop_->Session().Status().Shown(), c.Status);
    EXPECT_EQ(opened_, c.Opened);
    EXPECT_TRUE(loop_->Address().SearchInput());
    EXPECT_FALSE(loop_->Address().Lookups().Running());
  }
}

// The page's search knows what the listing does not: a computer's private
// note and its stored system profile.
TEST_F(FieldLoopTest, ANoteOrAStoredProfilePicksItsComputer) {
  auto store = preferences::NewWindowStore(state_ / "computers.sqlite3");
  ASSERT_TRUE(store) << store.error().Message();
  settings_ = std::move(*store);
  computers::Store& db = *settings_->Database();
  ASSERT_TRUE(db.SetDescription("service:attic._quarnremote._tcp.local", "Ärger im Keller"));
  const std::string key = "key:" + std::string(64, 'a');
  profile::Profile p;
  p.CPU = "Threadripper 7980X";
  ASSERT_TRUE(db.SetProfile(key, computers::Time(std::chrono::seconds(1767225600)), p));
  ASSERT_TRUE(db.BindProfileAliases(key, {"service:cellar._quarnremote._tcp.local"}));
  discovery::Service attic = lan("attic");
  discovery::Service cellar = lan("cellar");
  for (discovery::Service* s : {&attic, &cellar}) s->HomeGroup = kFieldHomeGroup;
  listed_ = {attic, cellar, lan("desk")};
  ASSERT_NO_FATAL_FAILURE(openComputers(false));

  ASSERT_TRUE(submit("ÄRGER keller")) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Opening attic.local");
  EXPECT_THAT(opened_,
              ElementsAre("192.0.2.7:4771 as service:attic._quarnremote._tcp.local typed "));
  ASSERT_TRUE(submit("threadripper")) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Opening cellar.local");
  EXPECT_THAT(opened_,
              ElementsAre("192.0.2.7:4771 as service:cellar._quarnremote._tcp.local typed "));
}

TEST_F(FieldLoopTest, OnlyTheLatestHelvoLookupActs) {
  ASSERT_NO_FATAL_FAILURE(openComputers(true));
  auto& first = answerFor("aaa-111");
  auto& second = answerFor("bbb-222");
  ASSERT_TRUE(submit("AAA 111")) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), "Looking up aaa-111 at your relays…");
  EXPECT_TRUE(loop_->Address().Lookups().Running());
  const std::uint64_t first_attempt = loop_->Address().Lookups().Attempt();

  // A second ID before the first answered: the first answer is dropped,
  // whether it arrives late or was already waiting.
  ASSERT_TRUE(submit("bbb-222")) << log();
  relay::Found a;
  a.RelayID = "relay-a";
  a.Agent.Fingerprint = std::string(64, 'a');
  a.Agent.Name = "first";
  first.set_value(a);
  HelvoFound stale;
  stale.QuarnID = "aaa-111";
  stale.Agent = a.Agent;
  stale.Attempt = first_attempt;
  loop_->Address().LookupAnswered(stale);
  steps(5);
  EXPECT_THAT(opened_, IsEmpty());
  EXPECT_EQ(loop_->Session().Status().Shown(), "Looking up bbb-222 at your relays…");

  relay::Found b;
  b.RelayID = "relay-b";
  b.Agent.Fingerprint = std::string(64, 'b');
  b.Agent.Name = "helper";
  b.Agent.System.LoggedInUser = "maria";
  second.set_value(b);
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); })) << log();
  const std::string relay = "relay:" + std::string(64, 'b');
  EXPECT_THAT(opened_, ElementsAre(relay + "@relay-b as " + relay + " typed  helvo bbb-222"));
  EXPECT_EQ(loop_->Address().Editor().Text(), relay + "@relay-b");
  EXPECT_FALSE(loop_->Address().SearchInput());
  EXPECT_EQ(loop_->Session().Status().Shown(),
            "Helvo bbb-222: helper · maria · waiting for the person to allow it");
  EXPECT_FALSE(loop_->Address().Lookups().Running());

  // A failed lookup says why.
  auto& third = answerFor("ccc-333");
  ASSERT_TRUE(submit("ccc-333")) << log();
  const base::Error not_found = base::Error::Typed(relay::Error{"not_found"});
  third.set_value(base::Fail(not_found));
  ASSERT_TRUE(stepUntil([&] { return !loop_->Address().Lookups().Running(); })) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), HelvoMessage("ccc-333", not_found));
  EXPECT_THAT(opened_, IsEmpty());
}

// A computer that only a relay lists: once a dial to it failed on the
// protocol check, its name answers with the version notice instead of
// opening it; a Helvo lookup goes through the application, which keeps the
// release the relay reported.
TEST_F(FieldLoopTest, ARelayComputerThatFailedOnItsProtocolAnswersWithTheNotice) {
  const std::string far_key(64, 'f');
  const std::string helper_key(64, 'c');
  relay::testing::FakeViewerRelayOptions o;
  o.Answer = [&](const base::json::Value& req) -> std::optional<std::vector<base::json::Value>> {
    if (req.value("type", "") != "find" || req.value("quarn_id", "") != "ccc-ccc") {
      return std::nullopt;
    }
    return std::vector<base::json::Value>{{{"type", "found"},
                                           {"agent",
                                            {{"fingerprint", helper_key},
                                             {"name", "helper"},
                                             {"system", {{"agent_version", "0.60.0"}}}}}}};
  };
  relay::testing::FakeViewerRelay relay(std::move(o));
  relay::testing::TabsEnv tabs;
  tabs.Start();
  ASSERT_NE(tabs.Tabs, nullptr);
  ASSERT_TRUE(tabs.LogIn(0, relay));
  ASSERT_TRUE(tabs.Until([&] { return tabs.Tab(0).Status().Online; }));
  ASSERT_TRUE(
      relay.Push(base::json::Value{{"type", "agents"},
                                   {"lan_access", true},
                                   {"agents", base::json::Value::array({base::json::Value{
                                                  {"fingerprint", far_key},
                                                  {"name", "farbox"},
                                                  {"system", {{"agent_version", "0.90.0"}}}}})}}));
  ASSERT_TRUE(tabs.Until([&] { return tabs.Tab(0).Lists(far_key); }));
  ASSERT_NO_FATAL_FAILURE(openComputers(false, tabs.Tabs.get()));

  ASSERT_TRUE(submit("farbox")) << log();
  EXPECT_FALSE(opened_.empty());
  const std::string address = "relay:" + far_key;
  const std::string notice =
      "This computer runs Quarn Zirare 0.90.0; please update your viewer (you have 0.70.1).";
  EXPECT_EQ(app_->ExplainProtocol(address, address, transport::ErrProtocolMismatch).Message(),
            notice);
  ASSERT_TRUE(submit("farbox")) << log();
  EXPECT_EQ(loop_->Session().Status().Shown(), notice);
  EXPECT_THAT(opened_, IsEmpty());

  ASSERT_TRUE(submit("ccc-ccc")) << log();
  ASSERT_TRUE(stepUntil([&] { return !opened_.empty(); })) << log();
  EXPECT_EQ(app_->Releases().Found(helper_key), "0.60.0");
}

}  // namespace
}  // namespace quarn::remote_client
