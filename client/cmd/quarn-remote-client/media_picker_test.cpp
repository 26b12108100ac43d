/*
 * Checks the URI and token helpers directly, then drives the real picker over a private D-Bus bus
 * against a scripted fake portal. Each fixture test starts its own bus, puts a fake on it where
 * one is wanted, and calls the picker on that bus's address. The fake records what it was asked,
 * and its script decides what comes back: paths, a cancel, a malformed reply or silence. For the
 * silent cases a second thread waits for the recorded call before it cancels or kills the bus,
 * because the picker blocks the test's own thread.
 */
#include "client/cmd/quarn-remote-client/media_picker.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdlib>
#include <thread>

#include "client/cmd/quarn-remote-client/fake_portal.h"

namespace quarn::remote_client {
namespace {

using testing::FakePortal;
using testing::PortalScript;
using testing::PrivateBus;

// Upper bound for waiting on the fake to see a call or a close; a passing run goes on as soon as
// the event arrives.
constexpr auto kPickerWait = std::chrono::seconds(60);

std::vector<PortalGlob> pickerGlobs(std::initializer_list<const char*> globs) {
  std::vector<PortalGlob> out;
  for (const char* g : globs) out.push_back({0, g});
  return out;
}

TEST(LocalPathsTest, TakesOnlyLocalFileURIs) {
  // Paths doubles as the expected verdict: an empty list means the whole call must fail, which
  // works because a successful call always has at least one path.
  struct Case {
    std::vector<std::string> Uris;
    std::vector<std::string> Paths;  // empty: "Choose local files."
  };
  // The accepted rows show that the scheme's case does not matter, that "localhost" counts as no
  // host, that %20 is decoded, and that a query and fragment are dropped: "File:/y?q#f" gives
  // "/y". The third row has good URIs on both sides of a bad one and still expects failure.
  const Case cases[] = {
      {{"file://localhost/a", "file:///b%20c"}, {"/a", "/b c"}},
      {{"FILE:///x", "File:/y?q#f"}, {"/x", "/y"}},
      {{"file:///a", "http://localhost/b", "file:///c"}, {}},
      {{"file:///a", "file://otherhost/b"}, {}},
      {{"file://localhost:80/a"}, {}},
      {{"file:relative"}, {}},
      {{"file://"}, {}},
      {{"file:///a%2"}, {}},
      {{"file:///a%zz"}, {}},
      {{"file:///a b"}, {}},
      {{"file:///a%00b"}, {}},  // a NUL would cut the path short
      {{"/plain/path"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = LocalPaths(c.Uris);
    if (c.Paths.empty()) {
      // The assertion must stop the test here, since the next line reads an error that exists only
      // on failure.
      ASSERT_FALSE(got) << c.Uris.size();
      EXPECT_EQ(got.error().Message(), "Choose local files.");
    } else {
      ASSERT_TRUE(got) << c.Uris[0];
      EXPECT_EQ(*got, c.Paths);
    }
  }
}

TEST(LocalPathsTest, HandleTokensAreFreshAndShaped) {
  auto a = PortalHandleToken(), b = PortalHandleToken();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, "quarn[0-9a-f]{24}")) << *a;
  // With 96 random bits in each token, two equal ones would point to a broken source rather than
  // chance.
  EXPECT_NE(*a, *b);
}

class MediaPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null bus_.
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  // Replaces the fixture's fake and returns a reference that is valid until the next call or a
  // reset of portal_. It uses EXPECT because ASSERT needs a function that returns void.
  FakePortal& portal(PortalScript script) {
    auto p = FakePortal::Start(bus_->Address(), std::move(script));
    EXPECT_TRUE(p) << p.error().Message();
    portal_ = std::move(*p);
    return *portal_;
  }
  // Builds a new picker for each call, bound to the private bus, so the tests never open a
  // dialogue on the session bus of whoever runs them.
  base::Result<std::vector<std::string>> pick(bool folder = false, bool songs = true,
                                              base::Context ctx = base::Context::Background()) {
    return PortalPicker(bus_->Address())(ctx, folder, songs);
  }

  // Declared before portal_ so that it is destroyed after it: the fake leaves while its bus still
  // exists.
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakePortal> portal_;
};

// Compares the exact set of option keys, so a folder request must leave out "multiple" and
// "filters" altogether, not send them as false or empty.
TEST_F(MediaPickerTest, EachModeAsksForItsOwnChoice) {
  struct Case {
    bool Folder, Songs;
    std::string Title;
    std::vector<std::string> Keys;
    std::vector<PortalFilter> Filters;
  };
  const Case cases[] = {
      {false,
       true,
       "Add songs",
       {"filters", "handle_token", "multiple"},
       {{"Songs", pickerGlobs({"*.mp3", "*.ogg", "*.oga", "*.opus", "*.flac"})}}},
      {false,
       false,
       "Show pictures or play a video",
       {"filters", "handle_token", "multiple"},
       {{"Pictures, video and sound",
         pickerGlobs({"*.png", "*.jpg", "*.jpeg", "*.mkv", "*.mp4", "*.mp3", "*.ogg", "*.oga",
                      "*.opus", "*.flac"})}}},
      {true, false, "Show the pictures in a folder", {"directory", "handle_token"}, {}},
      {true, true, "Add the songs in a folder", {"directory", "handle_token"}, {}},
  };
  // One fake serves all four modes and gives the same answer to each, so only the recorded request
  // can differ between rows.
  FakePortal& fake = portal({.Uris = {"file:///a.mp3"}});
  for (const Case& c : cases) {
    auto got = pick(c.Folder, c.Songs);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<std::string>{"/a.mp3"});
    ASSERT_FALSE(fake.Calls().empty());
    // The latest call belongs to this row, because each pick adds its call before it returns.
    const auto call = fake.Calls().back();
    EXPECT_EQ(call.Parent, "");
    EXPECT_EQ(call.Title, c.Title);
    EXPECT_EQ(call.Keys, c.Keys);
    EXPECT_TRUE(RE2::FullMatch(call.Token, "quarn[0-9a-f]{24}")) << call.Token;
    EXPECT_EQ(call.Filters, c.Filters);
    if (c.Folder) {
      EXPECT_EQ(call.Directory, true);
    } else {
      EXPECT_EQ(call.Multiple, true);
    }
  }
}

TEST_F(MediaPickerTest, AnswersBecomePathsOrTheirError) {
  struct Case {
    PortalScript Script;
    std::vector<std::string> Paths;
    std::string Error;
  };
  // Code 1 stands for the person cancelling: the result is a success with no paths, even though
  // the script also carries a URI. In the ForeignFirst and ImpostorFirst rows another answer comes
  // first, and the picker must pass over it and still return "/mine".
  const Case cases[] = {
      {{.Uris = {"file://localhost/a", "file:///b%20c"}}, {"/a", "/b c"}, ""},
      {{.Uris = {"file:///a", "sftp:///b", "file:///c"}}, {}, "Choose local files."},
      {{.Uris = {}}, {}, "Choose local files."},
      {{.NoUris = true}, {}, "Choose local files."},
      {{.Uris = {"file:///a"}, .Code = 1}, {}, ""},
      {{.Uris = {"file:///mine"}, .ForeignFirst = true}, {"/mine"}, ""},
      {{.Uris = {"file:///mine"}, .ImpostorFirst = true}, {"/mine"}, ""},
      {{.UrisAsText = true}, {}, "Choose local files."},
  };
  for (const Case& c : cases) {
    // portal() starts the new fake before its assignment drops the old one, so without this reset
    // two fakes would be on the bus at once.
    portal_.reset();
    portal(c.Script);
    auto got = pick();
    if (c.Error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.Paths);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
}

// The error must be one of its own, distinct from both the text for a bad choice and the text for
// an absent portal.
TEST_F(MediaPickerTest, AResponseThatDoesNotDecodeIsItsError) {
  portal({.BadBody = true});
  auto got = pick();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message(), "");
  EXPECT_NE(got.error().Message(), "Choose local files.");
  EXPECT_NE(got.error().Message(), "The desktop file picker is unavailable.");
}

TEST_F(MediaPickerTest, ACallerThatGivesUpClosesTheDialogue) {
  FakePortal& fake = portal({.Silent = true});
  // Taken once the fake is on the bus but before the picker connects, so a connection left behind
  // would show up as an extra name.
  const auto before = fake.Names();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling only after the fake has recorded the call makes sure the dialogue is open by then;
  // an earlier cancel would test a different path. The jthread joins itself when the test ends.
  std::jthread closer([&, cancel = cancel] {
    if (fake.WaitCalls(1, kPickerWait)) cancel();
  });
  auto got = pick(false, true, ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), ctx.Err()->Message());
  EXPECT_TRUE(fake.WaitCloses(1, kPickerWait));
  // The choice's own connection is gone from the bus.
  EXPECT_EQ(fake.Names(), before);
}

TEST_F(MediaPickerTest, NoPortalNoBusAndALostBus) {
  // No fake has been started yet, so the bus answers but nobody on it offers the portal.
  auto no_portal = pick();
  ASSERT_FALSE(no_portal);
  EXPECT_EQ(no_portal.error().Message(), "The desktop file picker is unavailable.");

  // The user's session bus, as the program finds it, is not there.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-bus", 1);
  auto no_bus = PortalPicker()(base::Context::Background(), false, true);
  // Restored before the assertions, since a fatal one would return early and leave the broken
  // address to later tests in this process.
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(no_bus);
  EXPECT_EQ(no_bus.error().Message(), "The desktop file picker is unavailable.");

  FakePortal& fake = portal({.Silent = true});
  // The bus dies only after the request has reached the fake, so the picker loses it while waiting
  // for the answer, which has a message different from never connecting.
  std::jthread killer([&] {
    if (fake.WaitCalls(1, kPickerWait)) bus_->Kill();
  });
  auto lost = pick();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "The desktop file picker closed.");
}

}  // namespace
}  // namespace quarn::remote_client
