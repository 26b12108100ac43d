/*
 * Runs the computers store against a real SQLite file and, where the store's own interface cannot
 * reach, through a second raw connection to the same file. The raw connection looks at the schema,
 * plants damaged rows, installs a refusing trigger or holds the write lock, and the store's
 * results and error texts are then compared with exact values. The fixture gives each test its own
 * directory, and the file appears only when something opens it, so a test can prepare the file
 * before the store sees it. One test forks a second writer, and another hooks new SQLite
 * connections to watch the lookup statements.
 */
#include "internal/computers/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::computers {
namespace {

using namespace std::chrono_literals;

// A second connection of the library's own, as another process would hold.
class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
  }
  // Returns the first column of every row as text. SQL NULL comes back as an empty string, because
  // building a std::string from a null pointer is undefined.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // here and null returned; a caller that must not go on checks the pointer itself.
  std::shared_ptr<Store> open() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  testkit::TempDir dir_ = testkit::TempDir::InMemory();  // SQLite syncs every commit
  // Two directory levels are missing at the start, so that Open has to create an ancestor as well
  // as the direct parent.
  std::filesystem::path path_ = dir_ / "state/nested/computers.sqlite3";
};

// The accepted form is "key:" and 64 lower-case hex digits; further down the same length in upper
// case and the short "key:short" are both refused.
const std::string kKey = "key:" + std::string(64, 'a');

// The OS text serves as a marker: tests read it back to tell which of several stored profiles won.
profile::Profile sampleProfile(const std::string& os) {
  profile::Profile p;
  p.OS = os;
  p.Disks = {{.Mount = "/", .Size = 10, .Free = 5}};
  return p;
}

TEST_F(StoreTest, OpenCreatesPrivateDirectoryAndExactlyTheTables) {
  auto store = open();
  ASSERT_TRUE(store);
  for (const auto& d : {path_.parent_path(), path_.parent_path().parent_path()}) {
    auto mode = base::files::Mode(d);
    ASSERT_TRUE(mode);
    // The mask drops the file type bits and leaves the permissions, which must be exactly 0700 on
    // both created levels.
    EXPECT_EQ(*mode & 0777, 0700u) << d;
  }
  RawDB raw(path_);
  // The list is exact, so a new table or index in the schema has to be added here. SQLite makes
  // one automatic index for each of the five primary keys, which gives ten names.
  EXPECT_EQ(raw.Column("SELECT name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{
                "computers", "profile_aliases", "settings", "settings_text",
                "sqlite_autoindex_computers_1", "sqlite_autoindex_profile_aliases_1",
                "sqlite_autoindex_settings_1", "sqlite_autoindex_settings_text_1",
                "sqlite_autoindex_system_profiles_1", "system_profiles"}));
  // SQLite keeps the CREATE statement as it was written, so a change of spacing alone fails this
  // comparison.
  EXPECT_EQ(raw.Column("SELECT sql FROM sqlite_master WHERE name='settings'"),
            std::vector<std::string>{
                "CREATE TABLE settings (scope TEXT NOT NULL, name TEXT NOT NULL, value INTEGER "
                "NOT NULL CHECK(typeof(value)='integer'), PRIMARY KEY(scope,name))"});

  ASSERT_TRUE(store->SetSettings("viewer", {{"theme", 1}}));
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(testkit::ErrorOrEmpty(store->Settings("viewer")), "computer database is closed");
  // Even a write with nothing in it reports the closed database instead of succeeding early.
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetSettings("viewer", {})), "computer database is closed");
  EXPECT_TRUE(store->Close());

  // Reopening keeps what was stored.
  auto again = open();
  EXPECT_EQ(again->Settings("viewer").value(), (IntSettings{{"theme", 1}}));
}

TEST_F(StoreTest, ForeignColumnsFailAtPrepare) {
  std::filesystem::create_directories(path_.parent_path());
  // The table exists before the store opens the file, with "other" where the store expects
  // "value". Opening still succeeds, and the mismatch surfaces only when a statement naming the
  // column is prepared.
  RawDB(path_).Exec("CREATE TABLE settings_text (scope TEXT, name TEXT, other TEXT)");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(testkit::ErrorOrEmpty(store->TextSettings("viewer")),
            "SQLite prepare: no such column: value");
  // The damage stays limited to the one table; integer settings are read from another.
  EXPECT_TRUE(store->Settings("viewer"));
}

TEST_F(StoreTest, InvalidTextStoresNothingOfTheCall) {
  auto store = open();
  // The explicit length 3 keeps the NUL inside the string, where a plain literal would end at "a".
  // In the other string 0xC3 announces a two-byte character, but 0x28 is no continuation byte.
  const std::string nul("a\0b", 3), bad = "\xc3\x28";
  struct Case {
    std::string Scope, Name, Value;
  };
  const Case cases[] = {{nul, "n", "v"}, {"s", bad, "v"}, {"s", "n", nul}, {"s", "n", bad}};
  for (const Case& c : cases) {
    // The integer goes in first, so a missing rollback would leave it behind.
    EXPECT_EQ(
        testkit::ErrorOrEmpty(store->SetPreferences(c.Scope, {{"first", 1}}, {{c.Name, c.Value}})),
        "invalid stored text");
    EXPECT_TRUE(store->Settings("s").value().empty());
  }
  // A bad integer name after one that was already written.
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetPreferences("s", {{"a", 1}, {bad, 2}}, {})),
            "invalid stored text");
  // The map iterates in byte order, so "a" (0x61) comes before the name that starts with 0xC3 and
  // its row has to be undone.
  EXPECT_TRUE(store->Settings("s").value().empty());
  EXPECT_EQ(testkit::ErrorOrEmpty(store->Settings(bad)), "invalid stored text");
  // Both maps empty: an empty transaction that succeeds.
  EXPECT_TRUE(store->SetPreferences("viewer", {}, {}));
}

TEST_F(StoreTest, FailedStatementRollsBackEarlierWrites) {
  auto store = open();
  // The trigger refuses only the text named "bad". RAISE(ABORT) undoes just the failing statement
  // and leaves the transaction open, so the integers "a" and "b" disappear only if the store
  // itself rolls back.
  RawDB(path_).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings_text WHEN NEW.name='bad' "
      "BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetPreferences("s", {{"a", 1}, {"b", 2}}, {{"bad", "x"}})),
            "SQLite save text: refused");
  EXPECT_TRUE(store->Settings("s").value().empty());
  EXPECT_TRUE(store->SetPreferences("s", {{"a", 1}}, {{"good", "x"}}));  // usable afterwards
}

TEST_F(StoreTest, ReadBoundOfTexts) {
  auto store = open();
  // 65536 bytes is the largest text read without a wider bound. The write of 65537 bytes succeeds
  // too: the limit applies on reading.
  ASSERT_TRUE(store->SetPreferences("fits", {}, {{"v", std::string(65536, 'x')}}));
  ASSERT_TRUE(store->SetPreferences("over", {}, {{"v", std::string(65537, 'x')}, {"w", "y"}}));
  EXPECT_EQ(store->TextSettings("fits").value().at("v").size(), 65536u);
  // One value over the bound fails the whole scope, so the short "w" is not returned either.
  EXPECT_EQ(testkit::ErrorOrEmpty(store->TextSettings("over")), "stored text exceeds bounds");
  auto wide = store->TextSettings("over", WideText{"v", 70000});
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->at("v").size(), 65537u);
  // The wider bound belongs to the named setting alone: with "w" named, "v" is again held to 65536
  // bytes.
  EXPECT_EQ(testkit::ErrorOrEmpty(store->TextSettings("over", WideText{"w", 70000})),
            "stored text exceeds bounds");

  // A cast from blob to text keeps the bytes unchecked, which puts text into the table that
  // SetPreferences would have refused.
  RawDB(path_).Exec("INSERT INTO settings_text VALUES('raw','v',CAST(X'C328' AS TEXT))");
  EXPECT_EQ(testkit::ErrorOrEmpty(store->TextSettings("raw")), "invalid stored UTF-8");
}

TEST_F(StoreTest, OutsideTextNeverChangesAStatement) {
  auto store = open();
  const std::string hostile[] = {"'", "\"; DROP TABLE settings; --", "a'--", "?1", "x') OR 1=1 --"};
  for (const std::string& s : hostile) {
    // Each string serves as scope, name and value at once, so every text parameter of the write
    // and of both reads meets it.
    ASSERT_TRUE(store->SetPreferences(s, {{s, 7}}, {{s, s}})) << s;
    EXPECT_EQ(store->Settings(s).value(), (IntSettings{{s, 7}})) << s;
    EXPECT_EQ(store->TextSettings(s).value(), (TextMap{{s, s}})) << s;
    ASSERT_TRUE(store->SetDescription("service:" + s, s));
  }
  auto descriptions = store->Descriptions().value();
  // All five identities are present as separate rows, so none of the strings ended a statement
  // early or overwrote another row.
  EXPECT_EQ(descriptions.size(), std::size(hostile));
  EXPECT_EQ(descriptions.at("service:'"), "'");
  ASSERT_TRUE(store->SetProfile(kKey, std::chrono::system_clock::now(), sampleProfile("x")));
  ASSERT_TRUE(store->BindProfileAliases(kKey, {"' OR ''='"}));
  EXPECT_EQ(store->ProfilesForAliases({"' OR ''='", "other"}).value().size(), 1u);
  // Pasted into the statement, this alias would match every row; as a bound value it matches none,
  // although a profile is stored.
  EXPECT_TRUE(store->ProfilesForAliases({"x' OR 1=1 --"}).value().empty());
}

// The one test that waits out the library's 1000 ms busy timeout: two stores
// block at the same time, so it costs about one second.
TEST_F(StoreTest, BlockedWritersGiveUpAfterTheBusyTimeout) {
  auto a = open();
  // Two stores are needed for the waits to overlap: a single store holds its mutex for a whole
  // operation, so the second call would start its wait only after the first had ended.
  auto b = open();
  RawDB holder(path_);
  // An immediate transaction takes the write lock at once, without any write having to follow.
  holder.Exec("BEGIN IMMEDIATE");
  base::Status prefs, description;
  auto start = std::chrono::steady_clock::now();
  {
    // The threads join at the end of this block, so the time taken after it covers both waits and
    // the two statuses can be read without a lock.
    std::jthread t1([&] { prefs = a->SetPreferences("viewer", {{"theme", 1}}, {{"x", "y"}}); });
    std::jthread t2([&] { description = b->SetDescription("service:pc", "note"); });
  }
  auto waited = std::chrono::steady_clock::now() - start;
  holder.Exec("ROLLBACK");
  // The labels show where each call stopped: the preferences at a plainly executed statement
  // before any row was saved, the description at its save statement.
  EXPECT_EQ(testkit::ErrorOrEmpty(prefs), "SQLite execute: database is locked");
  EXPECT_EQ(testkit::ErrorOrEmpty(description), "SQLite save description: database is locked");
  // The limit lies a little under the 1000 ms timeout to leave room for the way the waiting time
  // is measured.
  EXPECT_GE(waited, 900ms);
  EXPECT_TRUE(a->Settings("viewer").value().empty());
  EXPECT_TRUE(a->Descriptions().value().empty());
  EXPECT_TRUE(a->SetSettings("viewer", {{"theme", 1}}));  // free again
}

TEST_F(StoreTest, TwoProcessesWriteTheSameFile) {
  constexpr int kWrites = 40;
  // No connection is open across the fork: the child starts as a shell
  // program would, with nothing of the parent's library state in use.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = Store::Open(path_);
    int failures = own ? 0 : 1;
    for (int i = 0; own && i < kWrites; ++i) {
      // Names n0 to n39 make one row per write, while "last" is overwritten each time. A write
      // that was lost would show up as a missing name in the final count.
      if (!(*own)->SetPreferences("child", {{fmt::format("n{}", i), i}}, {{"last", "c"}})) {
        ++failures;
      }
    }
    // _exit skips the exit handlers and static destructors copied from the parent, test framework
    // included. Expectations that fail in the child would not reach the parent, so failures are
    // counted and passed on as the exit status.
    _exit(failures == 0 ? 0 : 1);
  }
  auto store = open();
  ASSERT_TRUE(store);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(store->SetPreferences("parent", {{fmt::format("n{}", i), i}}, {{"last", "p"}}));
    // Reading the child's scope between writes checks that a reader also gets through while the
    // other process is writing.
    EXPECT_TRUE(store->Settings("child"));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(store->Settings("child").value().size(), static_cast<std::size_t>(kWrites));
  EXPECT_EQ(store->Settings("parent").value().size(), static_cast<std::size_t>(kWrites));
}

TEST_F(StoreTest, Descriptions) {
  auto store = open();
  std::string five_hundred;
  // This character takes two bytes in UTF-8, so the text has 500 characters in 1000 bytes and
  // passes only if the limit counts characters.
  for (int i = 0; i < 500; ++i) five_hundred += "\u00fc";
  // With its three blanks the input has 503 characters; it is accepted because trimming comes
  // before counting.
  EXPECT_TRUE(store->SetDescription("service:a", "  " + five_hundred + " "));
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetDescription("service:a", five_hundred + "x")),
            "description must be at most 500 characters");
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetDescription("service:a", "\xff")),
            "description must contain valid text");
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetDescription("", "x")), "invalid computer identity");
  // One byte more than kMaxIdentityBytes allows.
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetDescription(std::string(4097, 'i'), "x")),
            "invalid computer identity");
  // A description of blanks is stored as an empty text; the row is kept, not removed.
  EXPECT_TRUE(store->SetDescription("service:b", "   "));
  EXPECT_EQ(store->Descriptions().value(),
            (TextMap{{"service:a", five_hundred}, {"service:b", ""}}));

  EXPECT_EQ(Identity("  Office-PC. "), "service:office-pc");
  // Only one trailing dot is removed, so the second stays part of the name.
  EXPECT_EQ(Identity("host.."), "service:host.");
  // Lower-casing reaches beyond ASCII.
  EXPECT_EQ(Identity("\u00c9TAGE"), "service:\u00e9tage");
}

TEST_F(StoreTest, ProfilesKeepTheNewest) {
  auto store = open();
  using namespace std::chrono;
  const auto t = sys_days(2025y / 3 / 4) + 5h + 6min + 7s + 120ms;
  ASSERT_TRUE(store->SetProfile(kKey, t, sampleProfile("new")));
  ASSERT_TRUE(store->BindProfileAliases(kKey, {"address:pc:4771"}));
  // An older profile is no error: the call succeeds and leaves the row as it is. One nanosecond is
  // enough to decide, since the stored text carries nine fraction digits.
  EXPECT_TRUE(store->SetProfile(kKey, t - 1ns, sampleProfile("older")));
  auto read = [&] { return store->ProfilesForAliases({"address:pc:4771"}).value(); };
  EXPECT_EQ(read().at("address:pc:4771").Profile.OS, "new");
  EXPECT_EQ(read().at("address:pc:4771").Received, t);
  EXPECT_EQ(read().at("address:pc:4771").Key, kKey);
  // With equal times the later call wins.
  EXPECT_TRUE(store->SetProfile(kKey, t, sampleProfile("same time")));
  EXPECT_EQ(read().at("address:pc:4771").Profile.OS, "same time");
  EXPECT_EQ(RawDB(path_).Column("SELECT received_at FROM system_profiles"),
            std::vector<std::string>{"2025-03-04T05:06:07.120000000Z"});

  const std::string upper = "key:" + std::string(64, 'A');
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetProfile(upper, t, sampleProfile("x"))),
            "invalid profile identity or date");
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetProfile(kKey, Time{}, sampleProfile("x"))),
            "invalid profile identity or date");
  profile::Profile bad = sampleProfile("x");
  bad.LastBoot = -1;
  EXPECT_EQ(testkit::ErrorOrEmpty(store->SetProfile(kKey, t, bad)), "invalid profile bounds");

  // A stored row that no longer reads back ends the lookup with no map.
  RawDB raw(path_);
  // Puts back the profile text and the time in one statement, so that each case below starts from
  // a row that reads.
  const std::string restore = "UPDATE system_profiles SET profile='" +
                              raw.Column("SELECT profile FROM system_profiles").at(0) +
                              "', received_at='" + FormatTime(t) + "'";
  // Each entry is a SET clause and the error it must cause; null asks only that the lookup fails.
  const std::pair<const char*, const char*> corrupt[] = {
      {"profile='{\"cores\":70000}'", "invalid profile bounds"},
      {"profile='[]'", nullptr},  // a decoding error, passed through
      {"received_at='yesterday'", "parsing time \"yesterday\": not an RFC 3339 timestamp"},
  };
  for (auto [set, want] : corrupt) {
    raw.Exec(std::string("UPDATE system_profiles SET ") + set);
    // The damaged row fails the whole lookup, even though "other" has no profile at all.
    auto found = store->ProfilesForAliases({"other", "address:pc:4771"});
    ASSERT_FALSE(found) << set;
    if (want != nullptr) {
      EXPECT_EQ(found.error().Message(), want);
    }
    raw.Exec(restore);
    EXPECT_TRUE(store->ProfilesForAliases({"address:pc:4771"})) << set;
  }

  // A time that no longer reads is no time to keep: the next profile, older
  // or not than what the text would say, replaces the row.
  // A time stored as a blob still reads, but SQLite sorts every blob after
  // all text, so that no newer time would ever win against it.
  const std::pair<std::string, bool> damages[] = {
      {"'yesterday'", false},
      {"'zzzz'", false},
      {"'2025-13-04T05:06:07.000000000Z'", false},
      {"'2025-02-30T05:06:07.000000000Z'", false},
      {"'9999-03-04T05:06:07.000000000Z'", false},
      {"CAST(X'FF' AS TEXT)", false},
      {"CAST('2025-03-04T05:06:07.120000000Z' AS BLOB)", true},
  };
  // The flag says whether the damaged time can still be read. The profile written next is an hour
  // older than t, so it would lose against an intact row holding t; that matters most for the
  // blob, which still reads as t and must be replaced all the same.
  for (const auto& [damaged, reads] : damages) {
    raw.Exec("UPDATE system_profiles SET received_at=" + damaged);
    ASSERT_EQ(store->ProfilesForAliases({"address:pc:4771"}).has_value(), reads) << damaged;
    ASSERT_TRUE(store->SetProfile(kKey, t - 1h, sampleProfile(damaged))) << damaged;
    auto found = store->ProfilesForAliases({"address:pc:4771"});
    ASSERT_TRUE(found) << damaged << ": " << found.error().Message();
    EXPECT_EQ(found->at("address:pc:4771").Profile.OS, damaged);
    EXPECT_EQ(found->at("address:pc:4771").Received, t - 1h);
  }
  // A row that reads keeps the newest rule.
  EXPECT_TRUE(store->SetProfile(kKey, t - 2h, sampleProfile("older")));
  EXPECT_NE(read().at("address:pc:4771").Profile.OS, "older");
}

TEST_F(StoreTest, AliasesBindAllOrNothing) {
  auto store = open();
  const std::string other = "key:" + std::string(64, 'b');
  ASSERT_TRUE(store->SetProfile(kKey, std::chrono::system_clock::now(), sampleProfile("a")));
  ASSERT_TRUE(store->SetProfile(other, std::chrono::system_clock::now(), sampleProfile("b")));
  // The empty alias comes third, so "one" and "two" must not remain bound after the failure.
  EXPECT_EQ(testkit::ErrorOrEmpty(store->BindProfileAliases(kKey, {"one", "two", "", "four"})),
            "invalid profile alias");
  EXPECT_TRUE(store->ProfilesForAliases({"one", "two"}).value().empty());
  EXPECT_EQ(testkit::ErrorOrEmpty(store->BindProfileAliases("key:short", {"one"})),
            "profile requires an authenticated key");
  EXPECT_EQ(testkit::ErrorOrEmpty(store->BindProfileAliases(kKey, {"one", "\xff"})),
            "invalid stored text");

  ASSERT_TRUE(store->BindProfileAliases(kKey, {"one", "two"}));
  ASSERT_TRUE(store->BindProfileAliases(other, {"two"}));  // moves "two"
  auto found = store->ProfilesForAliases({"one", "two", "three"}).value();
  // "three" is simply absent from the map; an alias without a profile is not an error.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at("one").Profile.OS, "a");
  EXPECT_EQ(found.at("two").Profile.OS, "b");
}

// Lookups the library runs, seen through an extension hook that every new
// connection of this process gets; it also caps parameters at the batch size,
// so an unbatched lookup would fail to prepare.
std::mutex lookupMu;
std::vector<int> lookupSizes;

// For statement events SQLite passes the SQL text as the last argument with its placeholders
// unexpanded, so counting question marks gives the number of aliases in the lookup.
int traceLookup(unsigned, void*, void*, void* sql) {
  std::string_view text(static_cast<const char*>(sql));
  if (text.find("a.alias IN (") != std::string_view::npos) {
    std::lock_guard lock(lookupMu);
    lookupSizes.push_back(static_cast<int>(std::count(text.begin(), text.end(), '?')));
  }
  return 0;
}

int watchConnection(sqlite3* db, char**, const void*) {
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 256);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, traceLookup, nullptr);
  return SQLITE_OK;
}

TEST_F(StoreTest, ProfileLookupRunsInBatches) {
  auto hook = reinterpret_cast<void (*)()>(watchConnection);
  ASSERT_EQ(sqlite3_auto_extension(hook), SQLITE_OK);
  auto store = open();
  // The hook is withdrawn once the store is open, so connections made later are not watched. The
  // store's connection keeps its limit and trace.
  sqlite3_cancel_auto_extension(hook);
  ASSERT_TRUE(store);

  std::vector<std::string> aliases;
  for (int i = 0; i < 300; ++i) aliases.push_back(fmt::format("address:pc{}:4771", i));
  const std::string other = "key:" + std::string(64, 'c');
  ASSERT_TRUE(store->SetProfile(kKey, std::chrono::system_clock::now(), sampleProfile("a")));
  ASSERT_TRUE(store->SetProfile(other, std::chrono::system_clock::now(), sampleProfile("c")));
  // Every alias but the last of each batch has a profile.
  std::vector<std::string> first(aliases.begin(), aliases.begin() + 255);
  // The first range covers aliases 0 to 254 and the second 256 to 298. Numbers 255 and 299 stay
  // unbound, which leaves 255 + 43 = 298 profiles to find.
  std::vector<std::string> second(aliases.begin() + 256, aliases.begin() + 299);
  ASSERT_TRUE(store->BindProfileAliases(kKey, first));
  ASSERT_TRUE(store->BindProfileAliases(other, second));

  lookupSizes.clear();
  auto found = store->ProfilesForAliases(aliases);
  ASSERT_TRUE(found) << found.error().Message();
  // 300 aliases split into a full batch of 256 and a rest of 44.
  EXPECT_EQ(lookupSizes, (std::vector<int>{256, 44}));
  EXPECT_EQ(found->size(), 298u);
  EXPECT_EQ(found->at(aliases[0]).Profile.OS, "a");
  EXPECT_EQ(found->at(aliases[256]).Key, other);
  EXPECT_FALSE(found->contains(aliases[255]));
  EXPECT_FALSE(found->contains(aliases[299]));
  EXPECT_TRUE(store->ProfilesForAliases({}).value().empty());
}

TEST(StoreTime, FormatAndParse) {
  using namespace std::chrono;
  const Time t = sys_days(2025y / 3 / 4) + 5h + 6min + 7s + 120ms;
  EXPECT_EQ(FormatTime(t), "2025-03-04T05:06:07.120000000Z");
  // A time before the epoch must borrow from the previous day instead of showing negative parts.
  EXPECT_EQ(FormatTime(Time{} - 1ns), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(ParseTime("2025-03-04T05:06:07.12Z").value(), t);
  // 07:36:07 at two and a half hours east of UTC is 05:06:07 in UTC.
  EXPECT_EQ(ParseTime("2025-03-04T07:36:07.12+02:30").value(), t);
  EXPECT_EQ(ParseTime("2025-03-04T05:06:07Z").value(), t - 120ms);
  // In order: a day that does not exist, a blank for the "T", no zone, a point without digits,
  // hour 24, a year the clock cannot hold, and text after the zone.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-04 05:06:07Z", "2025-03-04T05:06:07",
                          "2025-03-04T05:06:07.Z", "2025-03-04T24:00:00Z", "9999-01-01T00:00:00Z",
                          "2025-03-04T05:06:07Zx"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace quarn::computers
