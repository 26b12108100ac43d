/*
 * Pins down the relay state file: its exact text, what reading tolerates, how one tab is merged
 * in, and which saved tabs yield logins. Pure functions are tested on records in memory; loading
 * and saving work in temporary directories, with damaged files written past the encoder. One test
 * forks to prove that two processes do not lose each other's tabs.
 */
#include "internal/relay/relay_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/relay/relay_state_internal.h"
#include "internal/relay/viewer_test_util.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::relay {
namespace {

namespace files = base::files;

// A tab that counts as logged in. The certificate bytes are not a real certificate, since nothing
// here parses them; 1, 2, 3 appear as "AQID" in the encoded text.
ViewerState tab(std::string relay, std::string short_name = "") {
  ViewerState s;
  s.Relay = std::move(relay);
  s.Email = "user@example.com";
  s.Certificate = {1, 2, 3};
  s.ShortName = std::move(short_name);
  return s;
}

// Writes raw bytes instead of a record, so a test can leave a file that encodeViewerState would
// not produce.
void writeFile(const testkit::TempDir& dir, const std::string& data) {
  ASSERT_TRUE(files::WriteAtomic(dir / kRelayStateFile, data));
}

std::string readFile(const testkit::TempDir& dir) {
  return files::ReadFile(dir / kRelayStateFile).value_or("");
}

// The prefix is the one saveViewerState gives its temporary files.
bool temporaryLeft(const testkit::TempDir& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    if (e.path().filename().string().starts_with(".relay-")) return true;
  }
  return false;
}

TEST(RelayStateTest, FileFormatIsIndentedInFieldOrder) {
  ViewerState s = tab("relay.example:4223#" + std::string(64, 'a'), "HOME");
  s.CA = {4};
  s.PendingLogout = true;
  // Tab 2 is empty and tab 3 is not, so the empty one has to be written to keep tab 3 in its
  // place. It comes out as "lan_access" alone, the one field that is not omitted when empty.
  s.More = {ViewerState{}, tab("b:1#" + std::string(64, 'b'))};
  std::string want = R"({
  "Relay": "relay.example:4223#)" +
                     std::string(64, 'a') +
                     R"(",
  "Email": "user@example.com",
  "Certificate": "AQID",
  "CA": "BA==",
  "lan_access": false,
  "pending_logout": true,
  "short_name": "HOME",
  "more": [
    {
      "lan_access": false
    },
    {
      "Relay": "b:1#)" +
                     std::string(64, 'b') +
                     R"(",
      "Email": "user@example.com",
      "Certificate": "AQID",
      "lan_access": false
    }
  ]
})";
  // The comparison is exact, so the order of fields, the indentation and the missing final line
  // break are all part of the format.
  EXPECT_EQ(encodeViewerState(s), want);
  auto back = parseViewerState(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(RelayStateTest, Predicates) {
  EXPECT_TRUE(ViewerState{}.Empty());
  ViewerState more_only;
  more_only.More = {tab("x")};
  // More does not count: a record with nothing but further tabs is still empty.
  EXPECT_TRUE(more_only.Empty());
  ViewerState flag;
  // A single flag without any login is enough to make a record count as used.
  flag.LANAccess = true;
  EXPECT_FALSE(flag.Empty());

  EXPECT_TRUE(tab("x").LoggedIn());
  ViewerState pending = tab("x");
  pending.PendingLogout = true;
  EXPECT_FALSE(pending.LoggedIn());
  ViewerState no_cert = tab("x");
  no_cert.Certificate.clear();
  EXPECT_FALSE(no_cert.LoggedIn());
}

TEST(RelayStateTest, ReadingIsLenient) {
  // Keys in any case, unknown keys ignored, more than four tabs cut, nested
  // "more" dropped.
  std::string more;
  // Makes six tabs, r0 to r5, each with a nested tab. Reading keeps r0 to r3 and strips what is
  // nested in them.
  for (int i = 0; i < 6; ++i) {
    if (i > 0) more += ",";
    more += R"({"relay":"r)" + std::to_string(i) + R"(","more":[{"Relay":"nested"}]})";
  }
  auto s = parseViewerState(R"({"RELAY":"top","email":"a@b","Extra":1,"LAN_ACCESS":true,"more":[)" +
                            more + "]}");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Relay, "top");
  EXPECT_EQ(s->Email, "a@b");
  EXPECT_TRUE(s->LANAccess);
  ASSERT_EQ(s->More.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s->More[i].Relay, "r" + std::to_string(i));
    EXPECT_TRUE(s->More[i].More.empty());
  }
  // Leniency ends at broken syntax and wrong values: an unclosed object, an unclosed array, a
  // string for a flag, and a certificate that is not base64.
  for (const char* bad : {"{", "[1,2", R"({"lan_access":"yes"})", R"({"Certificate":"*"})"}) {
    EXPECT_FALSE(parseViewerState(bad)) << bad;
  }
}

TEST(RelayStateTest, LoadHonoursTheSizeLimit) {
  testkit::TempDir dir;
  auto missing = LoadViewerState(dir.Path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Empty());

  std::string body = R"({"Relay":"r"})";
  // Pads the 13 bytes of JSON with spaces to exactly 1048576 bytes. Trailing white space is valid
  // JSON, so the file still parses and only its size is tested.
  writeFile(dir, body + std::string(kMaxRelayState - body.size(), ' '));
  auto exact = LoadViewerState(dir.Path());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->Relay, "r");

  // One more space, with the same JSON in front, is enough for the refusal.
  writeFile(dir, body + std::string(kMaxRelayState - body.size() + 1, ' '));
  auto over = LoadViewerState(dir.Path());
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrRelayStateTooLarge));
  EXPECT_EQ(over.error().Message(), "relay settings too large");

  writeFile(dir, "{not json");
  // A malformed file is an error, unlike a missing one, which reads as an empty record.
  EXPECT_FALSE(LoadViewerState(dir.Path()));
}

TEST(RelayStateTest, SlotsMergeIntoTheFile) {
  ViewerState file = tab("one");
  ViewerState four = tab("four");

  // Tab 4 into a file without "more": two empty tabs pad it.
  ViewerState merged = withSlot(file, 3, four);
  ASSERT_EQ(merged.More.size(), 3u);
  EXPECT_TRUE(merged.More[0].Empty());
  EXPECT_TRUE(merged.More[1].Empty());
  EXPECT_EQ(merged.More[2].Relay, "four");
  EXPECT_EQ(merged.Relay, "one");
  // The padding tabs reach the file as entries of their own; otherwise tab 4 would be read back as
  // tab 2.
  EXPECT_NE(encodeViewerState(merged).find(R"({
      "lan_access": false
    },)"),
            std::string::npos);

  // Emptying the last tab removes it and the empty ones before it.
  ViewerState trimmed = withSlot(merged, 3, ViewerState{});
  // Slot 3 becomes empty and the two padding tabs before it were empty already, so trimming from
  // the end removes all three.
  EXPECT_TRUE(trimmed.More.empty());

  // Tab 1 keeps "more" exactly; an incoming "more" is ignored.
  ViewerState incoming = tab("new-one");
  // What the caller's record says about other tabs must not reach the file, or a stale copy could
  // undo their changes.
  incoming.More = {tab("ignored")};
  ViewerState first = withSlot(merged, 0, incoming);
  EXPECT_EQ(first.Relay, "new-one");
  EXPECT_EQ(first.More, merged.More);
}

TEST(RelayStateTest, SaveReplacesAnUnreadableFileAndLeavesNoTemporary) {
  testkit::TempDir dir;
  // One byte over the limit, so the load inside Save fails and the merge starts from an empty
  // record. That is why tab 1 comes out empty below.
  writeFile(dir, std::string(kMaxRelayState + 1, ' '));
  StateFile file(dir.Path());
  ASSERT_TRUE(file.Save(2, tab("three")));
  auto s = LoadViewerState(dir.Path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Relay.empty());
  // Slot 2 needs two entries: an empty tab 2 and the saved tab 3.
  ASSERT_EQ(s->More.size(), 2u);
  EXPECT_EQ(s->More[1].Relay, "three");
  EXPECT_EQ(files::Mode(dir / kRelayStateFile).value_or(0), 0600u);
  // The file on disk is byte for byte what encoding the loaded record gives.
  EXPECT_EQ(readFile(dir), encodeViewerState(*s));
  EXPECT_FALSE(temporaryLeft(dir));

  // A failed rename (a directory stands in the file's place) leaves no
  // temporary file behind.
  testkit::TempDir other;
  // A file cannot be renamed over a directory, so the write fails at its last step, when the
  // temporary file already exists.
  std::filesystem::create_directory(other / kRelayStateFile);
  StateFile blocked(other.Path());
  EXPECT_FALSE(blocked.Save(0, tab("one")));
  EXPECT_FALSE(temporaryLeft(other));
}

// Two processes, each with its own state file object, save different tabs
// at the same time: the lock keeps every update.
TEST(RelayStateTest, ConcurrentProcessesKeepEachOthersTabs) {
  testkit::TempDir dir;
  constexpr int kRounds = 40;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so the test framework's shutdown and the TempDir destructor,
  // which belong to the parent, do not run in it. Its result is passed on as the exit status.
  if (child == 0) {
    // Each process has its own mutex after the fork, so only the lock file can keep the two apart.
    StateFile mine(dir.Path());
    bool ok = true;
    // Once a save fails, ok stays false and the remaining rounds are skipped.
    for (int i = 0; i < kRounds; ++i) ok = ok && mine.Save(1, tab("child-" + std::to_string(i)));
    ::_exit(ok ? 0 : 1);
  }
  StateFile mine(dir.Path());
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(mine.Save(0, tab("parent-" + std::to_string(i))));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto s = LoadViewerState(dir.Path());
  ASSERT_TRUE(s) << s.error().Message();
  // Each side's last round, number 39, has to be there. An update lost between the other side's
  // read and write would bring back an older tab or none.
  EXPECT_EQ(s->Relay, "parent-" + std::to_string(kRounds - 1));
  ASSERT_EQ(s->More.size(), 1u);
  EXPECT_EQ(s->More[0].Relay, "child-" + std::to_string(kRounds - 1));
  EXPECT_FALSE(temporaryLeft(dir));
}

// Logins: the logged-in tabs of the file, in tab order, at the relay asked
// for; a tab whose relay string does not parse is left out.
TEST(RelayStateTest, LoginsOfTheSavedTabs) {
  testing::ViewerKey key;
  const base::tls::KeyPair identity(key.Cert.X509.get(), key.Cert.Key.get());
  const std::string pin(64, 'a');
  // Together with the array below this gives six records: tab 1 is usable, tab 2 waits for its
  // log-out, tab 3 is usable, tab 4 has a bad pin, tab 5 is usable, and the sixth lies beyond the
  // limit.
  ViewerState saved = tab("one.example:4223#" + pin);
  ViewerState pending = tab("two.example:4223#" + pin);
  pending.PendingLogout = true;
  // The relay string is not empty, so the tab passes as logged in; it drops out only because the
  // string does not parse.
  ViewerState broken = tab("two.example:4223#nopin");
  ViewerState more[] = {pending, tab("two.example:4223#" + pin), broken,
                        tab("one.example:4223#" + pin), tab("two.example:4224#" + pin)};
  saved.More.assign(std::begin(more), std::end(more));  // the fifth is tab 6: never looked at

  auto hosts = [](const std::vector<ViewerConfig>& logins) {
    std::vector<std::string> out;
    for (const auto& c : logins) out.push_back(c.Endpoint.Address());
    return out;
  };
  using Hosts = std::vector<std::string>;
  auto all = saved.Logins("ann", "", identity);
  ASSERT_TRUE(all) << all.error().Message();
  // Tabs 1, 3 and 5 in that order. Two tabs at the same relay both stay in the list.
  EXPECT_EQ(hosts(*all), (Hosts{"one.example:4223", "two.example:4223", "one.example:4223"}));
  EXPECT_EQ((*all)[0].Name, "ann");
  EXPECT_EQ((*all)[0].Identity.SPKI, key.ID.SPKI);
  // Tabs 2 and 4 name this host as well, but one waits for its log-out and the other has no valid
  // relay ID, so tab 3 alone remains.
  EXPECT_EQ(hosts(saved.Logins("ann", "two.example:4223", identity).value()),
            (Hosts{"two.example:4223"}));

  // Port 4224 occurs only in the sixth record, so finding no login there shows that the limit
  // holds.
  auto elsewhere = saved.Logins("ann", "two.example:4224", identity);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(),
            "This viewer is not logged in at two.example:4224. Log in in the viewer's Settings.");
  auto none = ViewerState{}.Logins("ann", "", identity);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "This viewer is not logged in at a relay. Log in in the viewer's Settings.");

  // Here the relay string parses, so it is the pending log-out alone that makes Config refuse.
  auto config = pending.Config("ann", identity);
  ASSERT_FALSE(config);
  EXPECT_TRUE(base::Is(config.error(), ErrNotLoggedInAtARelay));
  // The tab is logged in, but an empty key pair gives no relay identity.
  EXPECT_FALSE(saved.Config("ann", base::tls::KeyPair()));
}

}  // namespace
}  // namespace quarn::relay
