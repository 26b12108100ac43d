// The ten catalogue files are complete: every text and every plural form is
// translated, holds exactly the placeholders and the key shortcuts of its
// key, and differs from the English unless the language writes it the same
// way. The key tests
// (keys_test.cpp) check that the files carry the code's keys and forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/internal/i18n/i18n.h"
#include "client/internal/i18n/i18n_internal.h"
#include "client/internal/i18n/i18n_test_util.h"

namespace quarn::i18n {
namespace {

// Texts every language may show as English does: names, key names and
// shortcuts, initialisms, and numbers with their units or dates.
const std::set<std::string, std::less<>> kSameInEveryLanguage = {
    // Names of the product and its parts, and the quality level's mark.
    "Zirare",
    "Quarn Sync",
    "Sync",
    "HQ",
    // Initialisms that many languages keep.
    "AI",
    "CPU",
    "IP",
    "LAN",
    "OS",
    "PIN",
    "RAM",
    // Keys and shortcuts, as the keyboard is labelled.
    "Alt+Shift+F1–F4",
    "Alt+Shift+F8",
    "Ctrl+Shift",
    "Enter",
    "F11",
    "Shift+Enter",
    "Shift+↑  Shift+↓",
    "Win+Shift+A",
    "Win+Shift+D",
    "Win+Shift+M",
    "←  →",
    // Numbers, units and dates.
    "{day} {month}",
    "{day} {month} {year}",
    "{days} d {hours} h",
    "{hours} h {minutes} min",
    "{minutes} min",
    "{seconds} s",
};

// Words a language writes as English does (its own words and the loanwords
// its desktop programs use), by language.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kSameInOneLanguage = {
    {"de", {"Agent",          "Build {version}",
            "Computer",       "Details",
            "Frames",         "Gateway: {addresses}",
            "Marker",         "Name",
            "Pause",          "Player",
            "Post-it",        "RELAY",
            "Relay",          "Relay {number}",
            "Relay: {relay}", "Renderer",
            "Rendering",      "Shell",
            "Status",         "System ({language})",
            "Transport"}},
    {"es",
     {"Local", "Post-it", "RELAY", "Relay", "Relay {number}", "Relay: {relay}", "Shell",
      "hardware · {device}", "no", "software / CPU", "{size} ({bytes} bytes)"}},
    {"et", {"Agent", "Marker", "Transport"}},
    {"fr",
     {"Agent", "Auto", "Capture", "Conversion", "Description", "Local", "Note", "Pause", "Post-it",
      "Session", "Shell", "Source", "Transport", "build {build}", "via {relay}",
      "{clock} · session {seconds} s"}},
    {"it",
     {"Computer",
      "Decoder aux",
      "Encoder aux",
      "Gateway: {addresses}",
      "Home",
      "Input",
      "Password",
      "Post-it",
      "RELAY",
      "Relay",
      "Relay {number}",
      "Relay: {relay}",
      "Renderer",
      "Rendering",
      "Shell",
      "Stop",
      "build {build}",
      "desktop",
      "driver {version}",
      "hardware · {device}",
      "no",
      "software / CPU"}},
    {"pl", {"Agent", "Folder", "Model", "Renderer", "System ({language})", "Transport"}},
    {"pt",
     {"Gateway: {addresses}", "Local", "Post-it", "RELAY", "Relay", "Relay {number}",
      "Relay: {relay}", "Shell", "Status", "build {build}", "driver {version}",
      "hardware · {device}", "software / CPU", "via relay", "via {relay}",
      "{size} ({bytes} bytes)"}},
    {"tr", {"Disk {mount}", "Mar", "May", "Model"}},
};

// The names of the {placeholders} of a text.
std::set<std::string> placeholdersOf(std::string_view text) {
  std::set<std::string> names;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    const std::size_t close = text.find_first_of("{}", open + 1);
    if (close != std::string_view::npos && text[close] == '}') {
      names.insert(std::string(text.substr(open + 1, close - open - 1)));
    }
  }
  return names;
}

// The key shortcuts of a text ("Win+Shift+A", "Ctrl+Shift", "Alt+Shift+F1–F4"),
// written as the keyboard is labelled; the help panel finds "Win+" in the
// translation to show it as "Super+".
std::vector<std::string> shortcutsOf(const std::string& text) {
  static const std::regex kShortcut(
      "(?:(?:Win|Ctrl|Alt|Shift)\\+)+(?:F[0-9]{1,2}(?:–F[0-9]{1,2})?|[A-Z]\\b|Enter|Shift|↑|↓|←|"
      "→)");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kShortcut);
       it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "{" : " {") + name + "}";
  return out.empty() ? "none" : out;
}

// The faults of one catalogue's content, one line each, naming the file and
// the key.
std::vector<std::string> contentFaults(const internal::Catalog& catalog) {
  std::vector<std::string> faults;
  const std::string file = "catalog/" + catalog.Tag + ".json";
  const auto same = kSameInOneLanguage.find(catalog.Tag);
  for (const auto& [key, entry] : catalog.Entries) {
    const std::set<std::string> want = placeholdersOf(key);
    // The entry's texts, each with its name in a fault.
    std::vector<std::pair<std::string, const std::string*>> texts;
    if (entry.Forms.empty()) {
      texts.emplace_back("the translation", &entry.Text);
    } else {
      for (const auto& [category, form] : entry.Forms) {
        texts.emplace_back("the form \"" + category + "\"", &form);
      }
    }
    for (const auto& [what, text] : texts) {
      const std::string at = file + ": \"" + key + "\": " + what;
      if (text->empty()) {
        faults.push_back(at + " is empty");
        continue;
      }
      if (const std::set<std::string> got = placeholdersOf(*text); got != want) {
        faults.push_back(at + " holds " + listed(got) + ", the key " + listed(want));
      }
      for (const std::string& shortcut : shortcutsOf(key)) {
        if (text->find(shortcut) == std::string::npos) {
          faults.push_back(at + " lacks the shortcut " + shortcut);
        }
      }
      if (*text == key && !kSameInEveryLanguage.contains(key) &&
          (same == kSameInOneLanguage.end() || !same->second.contains(key))) {
        faults.push_back(at + " is the English text");
      }
    }
  }
  return faults;
}

TEST(CatalogueContentTest, NamesTheFileAndKeyOfEachFault) {
  const auto catalog = internal::parse("de", R"({
    "Connected": "",
    "Recording stopped: {error}": "Aufnahme beendet: {error}",
    "{n} cores": {"one": "ein Kern", "other": "{n} Kerne"},
    "{n} songs": {"one": "{n} Titel", "other": ""},
    "Relay: {relay}": "Relay: {relais}",
    "Bubble text · Enter shows it · Shift+Enter: second line": "Blasentext · Enter zeigt ihn · Umschalt+Enter: zweite Zeile",
    "Win+Shift+A": "Super+Shift+A",
    "Disconnected": "Disconnected",
    "Name": "Name",
    "F11": "F11"
  })");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const std::vector<std::string> want = {
      "catalog/de.json: \"Bubble text · Enter shows it · Shift+Enter: second line\": the "
      "translation lacks the shortcut Shift+Enter",
      "catalog/de.json: \"Connected\": the translation is empty",
      "catalog/de.json: \"Disconnected\": the translation is the English text",
      "catalog/de.json: \"Relay: {relay}\": the translation holds {relais}, the key {relay}",
      "catalog/de.json: \"Win+Shift+A\": the translation lacks the shortcut Win+Shift+A",
      "catalog/de.json: \"{n} cores\": the form \"one\" holds none, the key {n}",
      "catalog/de.json: \"{n} songs\": the form \"other\" is empty",
  };
  EXPECT_EQ(contentFaults(*catalog), want);
}

std::map<std::string, internal::Catalog> shippedCatalogues() {
  std::map<std::string, internal::Catalog> all;
  for (const Language& language : Languages()) {
    if (language.Tag == "en") continue;
    auto catalog = internal::load(std::string(language.Tag), internal::embeddedFile);
    EXPECT_TRUE(catalog) << catalog.error().Message();
    if (catalog) all.emplace(language.Tag, std::move(*catalog));
  }
  return all;
}

TEST(CatalogueContentTest, TheTenFilesAreTranslated) {
  const auto all = shippedCatalogues();
  ASSERT_EQ(all.size(), 10u);
  for (const auto& [tag, catalog] : all) {
    for (const std::string& fault : contentFaults(catalog)) ADD_FAILURE() << fault;
  }
  // The lists of texts that may read as in English stay true to the files
  // (a listed text that no file holds yet is let pass).
  for (const std::string& key : kSameInEveryLanguage) {
    EXPECT_TRUE(all.begin()->second.Entries.contains(key)) << "\"" << key << "\" is no key";
  }
  for (const auto& [tag, keys] : kSameInOneLanguage) {
    ASSERT_TRUE(all.contains(tag)) << tag;
    for (const std::string& key : keys) {
      auto it = all.at(tag).Entries.find(key);
      EXPECT_TRUE(it == all.at(tag).Entries.end() || it->second.Text == key)
          << "catalog/" << tag << ".json translates \"" << key
          << "\": drop it from the texts that read as in English";
    }
  }
}

TEST(CatalogueContentTest, CountedTextsTakeTheLanguagesForms) {
  struct Case {
    std::int64_t N;
    std::string Want;
  };
  const std::map<std::string, std::vector<Case>> cases = {
      {"ru",
       {{1, "Найден 1 компьютер"},
        {2, "Найдено 2 компьютера"},
        {5, "Найдено 5 компьютеров"},
        {21, "Найден 21 компьютер"},
        {22, "Найдено 22 компьютера"},
        {25, "Найдено 25 компьютеров"},
        {111, "Найдено 111 компьютеров"}}},
      {"pl",
       {{1, "Wykryto 1 komputer"},
        {2, "Wykryto 2 komputery"},
        {5, "Wykryto 5 komputerów"},
        {12, "Wykryto 12 komputerów"},
        {22, "Wykryto 22 komputery"}}},
  };
  for (const auto& [tag, counts] : cases) {
    const auto json = internal::embeddedFile("catalog/" + tag + ".json");
    ASSERT_TRUE(json) << tag;
    const testing::ScopedCatalog active(tag, *json);
    for (const Case& c : counts) {
      EXPECT_EQ(N(c.N, "{n} computer discovered", "{n} computers discovered"), c.Want)
          << tag << " " << c.N;
    }
  }
}

}  // namespace
}  // namespace quarn::i18n
