/*
 * Tests language choice, catalogue loading, lookups, plural forms, placeholders and switching
 * under concurrent readers. The active catalogue and the environment are process-wide, so the
 * fixture clears both before each test and restores the variables afterwards. Most tests feed
 * small JSON catalogues or a fake environment to the internal functions, then check what the
 * public calls return; one goes through the real environment and the compiled-in files.
 */
#include "client/internal/i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/i18n/i18n_internal.h"

namespace quarn::i18n {
namespace {

using internal::Catalog;

// Leaves no catalogue active and the locale variables as they were.
class I18nTest : public ::testing::Test {
 protected:
  // The variables systemLanguages reads. One that it reads but this list lacks would let the
  // machine's own locale decide a test's result.
  static constexpr const char* kVariables[] = {"QUARN_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG",
                                               "LANGUAGE"};

  // Saves and clears the variables, so each test starts with no locale and no catalogue whatever
  // ran before it.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so that
      // TearDown can restore either state exactly.
      saved_[name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
      unsetenv(name);
    }
    internal::install(nullptr);
  }
  void TearDown() override {
    internal::install(nullptr);
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // Installs a catalogue parsed from `json` as language `tag`.
  static void use(const std::string& tag, std::string_view json) {
    auto catalog = internal::parse(tag, json);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
    // catalogue that was active before.
    ASSERT_TRUE(catalog) << catalog.error().Message();
    internal::install(std::make_shared<const Catalog>(std::move(*catalog)));
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs systemLanguages and Match together on a fake environment, so neither the process's
// variables nor the catalogue files play a part.
TEST_F(I18nTest, LanguageFromTheEnvironment) {
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Env;
    std::string Want;
  };
  // Where a rule makes one variable win, the losing ones mostly name another language, so a wrong
  // order shows in the result. In "override naming nothing", "xx" is the sole candidate and Match
  // ends at "en" without trying de_DE.
  const Case cases[] = {
      {"override names a language", {{"QUARN_LANGUAGE", "pt_BR.UTF-8"}, {"LANG", "de_DE"}}, "pt"},
      {"override naming nothing ignores the locale",
       {{"QUARN_LANGUAGE", "xx"}, {"LANG", "de_DE"}},
       "en"},
      {"C locale ignores LANGUAGE", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, "en"},
      {"POSIX locale ignores LANGUAGE", {{"LANG", "POSIX"}, {"LANGUAGE", "de"}}, "en"},
      {"no locale ignores LANGUAGE", {{"LANGUAGE", "de"}}, "en"},
      {"LANGUAGE before the locale", {{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "it:de"}}, "it"},
      {"empty LANGUAGE parts dropped", {{"LANG", "en_US"}, {"LANGUAGE", "::de::"}}, "de"},
      {"first match wins", {{"LANG", "de_DE"}, {"LANGUAGE", "en_GB:de_DE"}}, "en"},
      {"unknown parts skipped", {{"LANG", "de_DE"}, {"LANGUAGE", "xx:nl"}}, "de"},
      {"LC_ALL before LC_MESSAGES and LANG",
       {{"LC_ALL", "ru_RU.UTF-8"}, {"LC_MESSAGES", "pl_PL"}, {"LANG", "de_DE"}},
       "ru"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "pl_PL"}, {"LANG", "de_DE"}}, "pl"},
      {"modifier and case", {{"LANG", "UK@latin"}}, "uk"},
      {"hyphenated tag", {{"LANG", "tr-TR"}}, "tr"},
  };
  for (const Case& c : cases) {
    const internal::Env env = [&](std::string_view name) {
      auto it = c.Env.find(std::string(name));
      // An absent variable reads as empty, just as processEnv reports it.
      return it == c.Env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(Match(internal::systemLanguages(env)), c.Want) << c.Name;
  }
}

TEST_F(I18nTest, SetReadsTheProcessEnvironmentAndTheCompiledCatalogues) {
  setenv("QUARN_LANGUAGE", "pt_BR.UTF-8", 1);
  EXPECT_EQ(System(), "pt");
  // An empty tag is not in the table, so Set turns to System, which cuts "pt_BR.UTF-8" down to
  // "pt".
  EXPECT_EQ(Set(""), "pt");
  EXPECT_EQ(Current(), "pt");
  // Not a table tag: the environment decides.
  EXPECT_EQ(Set("DE"), "pt");
  // English is taken as asked, without the environment.
  EXPECT_EQ(Set("en"), "en");
  unsetenv("QUARN_LANGUAGE");
  setenv("LANG", "C.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  // LANG starts with "C.", so LANGUAGE is ignored and German is not chosen.
  EXPECT_EQ(Set(""), "en");

  // Every language of the table has its compiled-in catalogue.
  for (const Language& language : Languages()) {
    // Set returns "en" when a load fails, so getting any other tag back shows that its file was
    // found and parsed.
    EXPECT_EQ(Set(language.Tag), language.Tag);
    EXPECT_EQ(Current(), language.Tag);
  }
}

TEST_F(I18nTest, LoadFailuresLeaveEnglish) {
  // The bad files fail at different steps: fr is cut short and is no valid JSON, it has a number
  // for a text, pl has an array for a plural form, and ru is an array at the top. There is no es
  // file at all.
  const std::map<std::string, std::string> files = {
      {"catalog/de.json", R"({"Connected": "Verbunden"})"},
      {"catalog/fr.json", R"({"Connected": )"},
      {"catalog/it.json", R"({"Connected": 3})"},
      {"catalog/pl.json", R"({"{n} cores": {"one": ["x"]}})"},
      {"catalog/ru.json", R"(["Connected"])"},
  };
  const internal::Files read = [&](std::string_view path) -> std::optional<std::string_view> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    // The view points into `files`, which outlives every load in this test.
    return it->second;
  };

  auto missing = internal::load("es", read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "catalog es: open catalog/es.json: file does not exist");
  for (const char* tag : {"fr", "it", "pl", "ru"}) {
    auto bad = internal::load(tag, read);
    ASSERT_FALSE(bad) << tag;
    // Only the prefix is compared, because the cause after it differs from file to file.
    EXPECT_TRUE(bad.error().Message().starts_with(std::string("catalog ") + tag + ": "))
        << bad.error().Message();
  }

  // German is made active first so that the failed French load has something to replace: the
  // result must be English, not the language active before.
  EXPECT_EQ(internal::activate("de", read), "de");
  EXPECT_EQ(T("Connected"), "Verbunden");
  EXPECT_EQ(internal::activate("fr", read), "en");
  EXPECT_EQ(Current(), "en");
  EXPECT_EQ(T("Connected"), "Connected");
}

// Covers the ways a lookup can miss: no catalogue, an empty or null translation, an unknown key,
// and a plural entry read through T.
TEST_F(I18nTest, LookupsFallBackToTheSource) {
  EXPECT_EQ(Current(), "en");
  EXPECT_EQ(T("Connected"), "Connected");  // no catalogue active

  use("de", R"({
    "Connected": "Verbunden",
    "Relay": "",
    "Gone": null,
    "Recording stopped: {error}": "Aufnahme beendet: {error}",
    "{n} cores": {"one": "{n} Kern", "other": "{n} Kerne"}
  })");
  EXPECT_EQ(T("Connected"), "Verbunden");
  EXPECT_EQ(Known(std::string("Connected")), "Verbunden");
  EXPECT_EQ(T("Relay"), "Relay");  // empty translation
  EXPECT_EQ(T("Gone"), "Gone");
  EXPECT_EQ(T("Missing"), "Missing");
  EXPECT_EQ(T("{n} cores"), "{n} cores");  // a plural entry has no text
  EXPECT_EQ(F("Recording stopped: {error}", "error", "disk full"), "Aufnahme beendet: disk full");
  // The entry is found under the plural source "{n} cores"; the singular is no key of the
  // catalogue.
  EXPECT_EQ(N(1, "{n} core", "{n} cores"), "1 Kern");
  EXPECT_EQ(N(4, "{n} core", "{n} cores"), "4 Kerne");
}

TEST_F(I18nTest, PluralCategories) {
  struct Case {
    const char* Tag;
    std::int64_t N;
    std::string_view Want;
  };
  // Counts sit on both sides of each rule: 21 against 11 and 111 for Russian "one", 22 and 104
  // against 12 and 112 for Polish "few", 1000000 against 1000001 for French "many". Negative
  // counts go by magnitude, and the smallest int64 has magnitude 9223372036854775808, whose last
  // digit 8 gives "many". Unknown tags follow the English rule.
  const Case cases[] = {
      {"en", 1, "one"},         {"en", 0, "other"},
      {"en", -1, "one"},        {"de", 21, "other"},
      {"xyz", 1, "one"},        {"", 2, "other"},
      {"fr", 0, "one"},         {"fr", 1, "one"},
      {"fr", 2, "other"},       {"fr", 1000000, "many"},
      {"fr", 1000001, "other"}, {"es", 0, "other"},
      {"es", 1, "one"},         {"es", 2000000, "many"},
      {"pt", -1000000, "many"}, {"it", 21, "other"},
      {"pl", 1, "one"},         {"pl", 21, "many"},
      {"pl", 22, "few"},        {"pl", 12, "many"},
      {"pl", 0, "many"},        {"pl", 112, "many"},
      {"pl", 104, "few"},       {"ru", 21, "one"},
      {"ru", 22, "few"},        {"ru", 25, "many"},
      {"ru", 11, "many"},       {"ru", 111, "many"},
      {"ru", 0, "many"},        {"ru", -21, "one"},
      {"uk", 101, "one"},       {"uk", 14, "many"},
      {"uk", 3, "few"},         {"ru", std::numeric_limits<std::int64_t>::min(), "many"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::pluralCategory(c.Tag, c.N), c.Want) << c.Tag << " " << c.N;
  }
}

TEST_F(I18nTest, CountedTexts) {
  // English: the singular for exactly 1, the plural for any other count.
  EXPECT_EQ(N(1, "{n} core", "{n} cores"), "1 core");
  EXPECT_EQ(N(0, "{n} core", "{n} cores"), "0 cores");
  EXPECT_EQ(N(-1, "{n} core", "{n} cores"), "-1 cores");
  // {n} is the count even when the caller passes another n.
  EXPECT_EQ(N(3, "{n} of {x}", "{n} of {x}", "x", "y", "n", "99"), "3 of y");

  // Each form starts with its category's name, so the result shows which one was chosen. The
  // entries differ in what they lack: cores has all four forms, files only two, songs has an empty
  // "one", and screens is no plural entry.
  const char* k_forms = R"({"{n} cores": {"one": "one {n}", "few": "few {n}", "many": "many {n}",
                                         "other": "other {n}"},
                           "{n} files": {"one": "one {n}", "other": "other {n}"},
                           "{n} songs": {"one": "", "other": "other {n}"},
                           "{n} screens": "plain"})";
  struct Case {
    const char* Tag;
    std::int64_t N;
    const char* Other;
    std::string Want;
  };
  const Case cases[] = {
      {"ru", 21, "{n} cores", "one 21"},
      {"ru", 22, "{n} cores", "few 22"},
      {"ru", 25, "{n} cores", "many 25"},
      {"pl", 21, "{n} cores", "many 21"},
      {"fr", 0, "{n} files", "one 0"},
      {"es", 0, "{n} files", "other 0"},
      // A category the entry lacks takes "other".
      {"es", 2000000, "{n} files", "other 2000000"},
      {"ru", 22, "{n} files", "other 22"},
      // An empty form takes "other".
      {"de", 1, "{n} songs", "other 1"},
      // A plain text under a plural key is ignored.
      {"de", 1, "{n} screens", "1 screen"},
      {"de", 2, "{n} screens", "2 screens"},
  };
  for (const Case& c : cases) {
    // The same JSON is installed under each case's tag, so only the plural rule changes from one
    // case to the next.
    use(c.Tag, k_forms);
    std::string one(c.Other);
    // Drops the final "s" to make the singular: "{n} screens" becomes "{n} screen".
    one.pop_back();
    EXPECT_EQ(N(c.N, one, c.Other), c.Want) << c.Tag << " " << c.N << " " << c.Other;
  }
}

TEST_F(I18nTest, Placeholders) {
  struct Case {
    std::string Got;
    std::string Want;
  };
  // With no catalogue active T returns the source itself, so these cases exercise fill and the
  // conversion of arguments alone. In "{a}x{b" the value "{b" is copied unscanned, and the text's
  // own "{b" has no closing brace, which gives "{bx{b".
  const Case cases[] = {
      // A value's braces are not expanded again.
      {F("{a} and {b}", "a", "{b}", "b", "B"), "{b} and B"},
      // A placeholder without a pair stays, braces included.
      {F("{x} of {y}", "x", "1"), "1 of {y}"},
      // The first pair of a name wins; a trailing odd argument is ignored.
      {F("{a}", "a", "1", "a", "2", "b"), "1"},
      {F("{a}", "a"), "{a}"},
      {F("no braces", "a", "1"), "no braces"},
      {F("{{a}}", "a", "A"), "{A}"},
      {F("{a", "a", "A"), "{a"},
      {F("{a}{a}", "a", "A"), "AA"},
      {F("{}", "", "empty"), "empty"},
      {F("{a}x{b", "a", "{b", "b", "B"), "{bx{b"},
      // Numbers, flags and errors as values.
      {F("{n} {ok} {x}", "n", std::uint64_t{18446744073709551615u}, "ok", true, "x", -7),
       "18446744073709551615 true -7"},
      {F("{f}", "f", 1.5), "1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Got, c.Want);
}

// Three threads translate while the main thread swaps two catalogues 2000 times; a reader may get
// either language, but never the English source or a damaged text.
TEST_F(I18nTest, ReadersSeeOneLanguageWhole) {
  auto german = std::make_shared<const Catalog>(*internal::parse("de", R"({"Connected": "Verbunden",
                                                                           "Relay": "Relais"})"));
  auto french = std::make_shared<const Catalog>(*internal::parse("fr", R"({"Connected": "Connecté",
                                                                           "Relay": "Relais"})"));
  // A language is active before the first reader looks.
  internal::install(german);
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string t = T("Connected");
        // "Connected" itself counts as bad: it would mean that a reader saw no catalogue or an
        // entry without its text.
        if (t != "Verbunden" && t != "Connecté") bad.fetch_add(1);
        // "Relay" is "Relais" in both catalogues, so this result must stay the same whichever one
        // is active.
        if (F("{a}", "a", T("Relay")) != "Relais") bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) internal::install(i % 2 == 0 ? french : german);
  // The flag has to be set before the readers are cleared: destroying a jthread joins it, and
  // these loops end only through `stop`. Clearing first also means that `bad` is final when it is
  // checked.
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quarn::i18n
