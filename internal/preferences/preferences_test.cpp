/*
 * Runs loading, migration and saving against a store in a temporary directory, then the text
 * normalisers and the default directory without one. The fixture gives each of its tests a fresh
 * directory. Tests reach the errors of LoadViewer by writing to the store directly, past the
 * checks of Save, and look into the store afterwards to see what was or was not written.
 */
#include "internal/preferences/preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/testkit/results.h"
#include "internal/testkit/temp_dir.h"

namespace quarn::preferences {
namespace {

class PreferencesTest : public ::testing::Test {
 protected:
  // Opens the path LoadViewer uses, to inspect what it stored or to plant values that Save would
  // refuse.
  std::shared_ptr<computers::Store> store() {
    auto s = computers::Store::Open(path_);
    EXPECT_TRUE(s);
    return *s;
  }
  void writeLegacy(const std::string& text) {
    // A failed ASSERT returns only from this helper: the test is marked as failed, but its body
    // goes on.
    ASSERT_TRUE(base::files::WriteAtomic(dir_ / std::string(kLegacyFile), text));
  }
  testkit::TempDir dir_ = testkit::TempDir::InMemory();  // SQLite syncs every commit
  // Must stay below dir_, since members are initialised in the order of their declaration.
  std::filesystem::path path_ = dir_ / "computers.sqlite3";
};

TEST_F(PreferencesTest, NewStoreGetsTheDefaultsWritten) {
  auto v = LoadViewer(path_);
  ASSERT_TRUE(v) << v.error().Message();
  Viewer defaults;
  EXPECT_EQ(*v, defaults);
  EXPECT_TRUE(defaults.InputHint && defaults.ScreenShortcuts && defaults.CommandAsControl);
  EXPECT_FALSE(defaults.Statistics || defaults.ListView || defaults.SyncHigh);
  auto s = store();
  EXPECT_EQ(s->Settings("viewer").value(), Values(defaults));
  EXPECT_EQ(s->Settings("viewer").value().size(), 12u);
  EXPECT_EQ(
      s->TextSettings("viewer").value(),
      (computers::TextMap{{"computers_filter", ""}, {"controller_name", ""}, {"language", ""}}));
}

TEST_F(PreferencesTest, LegacyFileIsMigratedOnce) {
  // "Theme" with a capital still sets the theme, and the unknown member is ignored.
  writeLegacy(R"({"Theme":1,"controller_name":" Ann ","unknown":true})");
  auto v = LoadViewer(path_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Theme, 1);
  EXPECT_EQ(v->ControllerName, " Ann ");  // as decoded; stored trimmed
  EXPECT_EQ(store()->TextSettings("viewer").value().at("controller_name"), "Ann");
  // Migration leaves the file in place; it is the filled scope that keeps the next load from
  // reading it.
  EXPECT_TRUE(std::filesystem::exists(dir_ / std::string(kLegacyFile)));

  writeLegacy(R"({"theme":2})");  // no longer read
  auto again = LoadViewer(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Theme, 1);
  EXPECT_EQ(again->ControllerName, "Ann");
}

TEST_F(PreferencesTest, LegacyFileLimits) {
  const std::string body = R"({"theme":1})";
  // Trailing blanks are valid JSON, so the text is refused for its size alone: 16385 bytes, one
  // more than allowed.
  writeLegacy(body + std::string(kMaxLegacyBytes + 1 - body.size(), ' '));
  EXPECT_EQ(testkit::ErrorOrEmpty(LoadViewer(path_)), "legacy settings file is too large");
  writeLegacy(R"({"scale":3})");
  EXPECT_EQ(testkit::ErrorOrEmpty(LoadViewer(path_)), "invalid saved scaling mode");
  // The scope has to stay empty for the rest of this test too, or the files written next would not
  // be read.
  EXPECT_TRUE(store()->Settings("viewer").value().empty());  // nothing written
  // The tab is a JSON escape, so it becomes a control character only on decoding; Save then
  // refuses the name.
  writeLegacy("{\"controller_name\":\"a\\tb\"}");
  EXPECT_EQ(testkit::ErrorOrEmpty(LoadViewer(path_)),
            "your name cannot contain control characters");
  // Exactly 16384 bytes, the largest size accepted.
  writeLegacy(body + std::string(kMaxLegacyBytes - body.size(), ' '));
  auto v = LoadViewer(path_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Theme, 1);
}

TEST_F(PreferencesTest, StoredValuesOutOfRange) {
  struct Case {
    computers::IntSettings Ints;
    computers::TextMap Texts;
    const char* Want;
  };
  const Case cases[] = {
      {{{"statistics", 2}}, {}, "invalid saved setting statistics"},
      {{{"statistics", -1}}, {}, "invalid saved setting statistics"},
      {{{"fullscreen_offset", 6000}, {"theme", 3}, {"scale", 5}}, {}, "invalid saved scaling mode"},
      {{{"fullscreen_offset", -5001}}, {}, "invalid saved toolbar position"},
      {{{"sync_high", 2}, {"theme", 3}}, {}, "invalid saved theme"},  // a later test wins
      {{{"list_view", 2}, {"theme", 3}}, {}, "invalid saved setting list_view"},  // at once
      {{}, {{"controller_name", "a\tb"}}, "your name cannot contain control characters"},
  };
  for (const Case& c : cases) {
    // Without the old store each case starts from defaults, untouched by the bad values of the
    // case before.
    std::filesystem::remove(path_);
    // This load fills the scope. Otherwise the last case, which plants no integers, would take the
    // migration path and never reach its stored name.
    ASSERT_TRUE(LoadViewer(path_));
    ASSERT_TRUE(store()->SetPreferences("viewer", c.Ints, c.Texts));
    EXPECT_EQ(testkit::ErrorOrEmpty(LoadViewer(path_)), c.Want);
  }
}

TEST_F(PreferencesTest, StoredTextsAreNormalised) {
  ASSERT_TRUE(LoadViewer(path_));
  // None of these texts is an error: the name is trimmed, while the filter with a line break and
  // the upper-case tag turn into empty texts.
  ASSERT_TRUE(store()->SetPreferences(
      "viewer", {{"theme", 2}},
      {{"controller_name", "  Bo "}, {"computers_filter", "a\nb"}, {"language", "DE"}}));
  auto v = LoadViewer(path_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Theme, 2);
  EXPECT_EQ(v->ControllerName, "Bo");
  EXPECT_EQ(v->ComputersFilter, "");
  EXPECT_EQ(v->Language, "");
}

TEST_F(PreferencesTest, SaveChecks) {
  const std::pair<std::function<void(Viewer&)>, const char*> cases[] = {
      {[](Viewer& v) { v.FullscreenOffset = 5001; }, "invalid toolbar position"},
      {[](Viewer& v) { v.Scale = 3; }, "invalid scaling mode"},
      {[](Viewer& v) { v.Theme = -1; }, "invalid theme"},
      {[](Viewer& v) { v.ControllerName = std::string(81, 'n'); },
       "your name must be at most 80 characters"},
  };
  for (const auto& [change, want] : cases) {
    Viewer v;
    change(v);
    base::Status st = Save(path_, v);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
  }
  // Each record was refused before Save opened the store, so the scope is still empty.
  EXPECT_TRUE(store()->Settings("viewer").value().empty());
}

TEST(PreferencesText, Normalisers) {
  EXPECT_EQ(ControllerName("  Ann ").value(), "Ann");
  std::string eighty;
  // Forty pairs of a one-byte and a two-byte letter are 80 characters in 120 bytes, which shows
  // that the limit counts characters.
  for (int i = 0; i < 40; ++i) eighty += "a\u00e9";
  EXPECT_TRUE(ControllerName(eighty));
  EXPECT_EQ(testkit::ErrorOrEmpty(ControllerName(eighty + "x")),
            "your name must be at most 80 characters");
  EXPECT_EQ(testkit::ErrorOrEmpty(ControllerName("\xff")),
            "your name must be at most 80 characters");
  // U+0085 lies in the second control range, 7F to 9F, and takes two bytes in UTF-8.
  EXPECT_EQ(testkit::ErrorOrEmpty(ControllerName("a\u0085")),
            "your name cannot contain control characters");

  for (const char* tag : {"de", "xyz"}) EXPECT_EQ(Language(tag), tag);
  // The last tag is three bytes long and passes the length test; it fails on the bytes of its
  // accented letter.
  for (const char* tag : {"DE", "d", "deu1", "", "d\u00e9"}) EXPECT_EQ(Language(tag), "") << tag;

  // Unlike a name, a filter keeps its outer blanks.
  EXPECT_EQ(ComputersFilter(" office "), " office ");
  EXPECT_EQ(ComputersFilter(std::string(512, 'f')), std::string(512, 'f'));
  EXPECT_EQ(ComputersFilter(std::string(513, 'f')), "");
  EXPECT_EQ(ComputersFilter("a\nb"), "");
  EXPECT_EQ(ComputersFilter("\xff"), "");
}

TEST(PreferencesDirectory, FromEnvironment) {
  const char* old_data = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointers from getenv.
  std::string saved_data = old_data ? old_data : "", saved_home = old_home ? old_home : "";
  setenv("HOME", "/home/ann", 1);
  // A relative data directory is ignored, so the result comes from HOME.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(Directory().value(), "/home/ann/.local/share/QuarnRemote");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(Directory().value(), "/data/QuarnRemote");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(Directory());
  // Both variables are unset at this point, so one that was not set before the test needs no
  // restoring.
  if (old_data) setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quarn::preferences
