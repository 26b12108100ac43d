// Every user-visible text in the code is a key of the catalogues.
//
// The rule: in every library source of the tree that uses i18n.h (the
// catalogue engine itself, tests, fakes and fuzz targets aside), each call of
// T, F, N or Mark, written plainly or qualified with "i18n::", passes its key
// as a string literal (adjacent literals are joined): the first argument of
// T, F and Mark, the singular and plural texts (second and third) of N. The
// key of T, F and Mark must be a text entry and the plural text of N a plural
// entry of every catalogue file, and the ten files carry the same keys.
// Texts built at run time go through Known, with Mark beside it for each
// literal it may receive. No file holds a key that no code uses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/i18n/i18n.h"
#include "client/internal/i18n/i18n_internal.h"

namespace quarn::i18n {
namespace {

namespace fs = std::filesystem;

enum class TokenKind { kIdent, kString, kPunct, kOther };
using Kind = TokenKind;

struct Token {
  TokenKind Kind = TokenKind::kOther;
  std::string Text;  // a string literal's value, joined with adjacent ones
  int Line = 0;
};

// The value of the escape sequence at s[i] (just after the backslash);
// advances i past it.
void unescape(std::string_view s, std::size_t& i, std::string& out) {
  const char c = s[i++];
  switch (c) {
    case 'n':
      out += '\n';
      return;
    case 't':
      out += '\t';
      return;
    case 'r':
      out += '\r';
      return;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      int v = c - '0';
      for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k) {
        v = v * 8 + (s[i++] - '0');
      }
      out += static_cast<char>(v);
      return;
    }
    case 'x': {
      int v = 0;
      while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
        v = v * 16 + std::stoi(std::string(1, s[i++]), nullptr, 16);
      }
      out += static_cast<char>(v);
      return;
    }
    default:
      out += c;
      return;  // \\ \" \' \?
  }
}

// C++ tokens, enough to find calls and their string arguments: comments
// dropped, preprocessor lines skipped, adjacent string literals joined.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  int line = 1;
  std::size_t i = 0;
  bool line_start = true;
  auto push = [&](Kind kind, std::string text) {
    if (kind == Kind::kString && !tokens.empty() && tokens.back().Kind == Kind::kString) {
      tokens.back().Text += text;
      return;
    }
    tokens.push_back({kind, std::move(text), line});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      line_start = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {  // a directive, with its continued lines
      while (i < s.size() && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      continue;
    }
    line_start = false;
    if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (s.substr(i, 2) == "/*") {
      const std::size_t end = s.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end + 2;
      line += static_cast<int>(std::count(s.begin() + i, s.begin() + stop, '\n'));
      i = stop;
      continue;
    }
    if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"') {  // raw string
      const std::size_t open = s.find('(', i + 2);
      const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t end = s.find(close, open);
      std::string value(s.substr(open + 1, end - open - 1));
      line += static_cast<int>(std::count(value.begin(), value.end(), '\n'));
      push(Kind::kString, std::move(value));
      i = end + close.size();
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string value;
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\') {
          ++i;
          unescape(s, i, value);
        } else {
          value += s[i++];
        }
      }
      ++i;
      push(c == '"' ? Kind::kString : Kind::kOther, std::move(value));
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      std::string ident(s.substr(i, j - i));
      i = j;
      // A prefixed literal (u8"", L"") is not a key the catalogue can hold.
      if (i < s.size() && s[i] == '"' &&
          (ident == "u8" || ident == "u" || ident == "U" || ident == "L")) {
        tokens.push_back({Kind::kOther, ident, line});
        continue;
      }
      tokens.push_back({Kind::kIdent, std::move(ident), line});
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {  // numbers, with ' separators
      while (i < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == '\'')) {
        ++i;
      }
      tokens.push_back({Kind::kOther, "0", line});
      continue;
    }
    if (s.substr(i, 2) == "::" || s.substr(i, 2) == "->") {
      tokens.push_back({Kind::kPunct, std::string(s.substr(i, 2)), line});
      i += 2;
      continue;
    }
    tokens.push_back({Kind::kPunct, std::string(1, c), line});
    ++i;
  }
  return tokens;
}

// One call of the catalogue's lookups found in a source.
struct Use {
  std::string Function;           // T, F, N or Mark
  std::vector<std::string> Keys;  // the key texts; empty when not literals
  int Line = 0;
};

bool isCallContext(const std::vector<Token>& t, std::size_t i) {
  if (i == 0) return true;
  const Token& prev = t[i - 1];
  if (prev.Kind == Kind::kPunct && prev.Text == "::") {
    return i >= 2 && t[i - 2].Kind == Kind::kIdent && t[i - 2].Text == "i18n";
  }
  if (prev.Kind == Kind::kIdent) {  // a declaration's type, or a keyword
    static const std::set<std::string> kKeywords = {"return", "co_return", "co_yield", "case",
                                                    "else",   "throw",     "do"};
    return kKeywords.contains(prev.Text);
  }
  // "<<" streams a text; a lone "<" opens a template's arguments.
  if (prev.Kind == Kind::kPunct && prev.Text == "<" && i >= 2 && t[i - 2].Kind == Kind::kPunct &&
      t[i - 2].Text == "<") {
    return true;
  }
  static const std::set<std::string> kNotCall = {".", "->", ">", "<", "~", "*", "&"};
  return !(prev.Kind == Kind::kPunct && kNotCall.contains(prev.Text));
}

// The calls of T, F, N and Mark in a source.
std::vector<Use> findUses(std::string_view source) {
  static const std::set<std::string> kFunctions = {"T", "F", "N", "Mark"};
  const std::vector<Token> t = tokenize(source);
  std::vector<Use> uses;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].Kind != Kind::kIdent || !kFunctions.contains(t[i].Text)) continue;
    if (t[i + 1].Kind != Kind::kPunct || t[i + 1].Text != "(" || !isCallContext(t, i)) continue;
    // The arguments as token ranges, split at the call's own commas.
    std::vector<std::vector<const Token*>> args(1);
    int depth = 0;
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      const Token& tok = t[j];
      if (tok.Kind == Kind::kPunct && (tok.Text == "(" || tok.Text == "[" || tok.Text == "{")) {
        if (depth++ == 0) continue;
      } else if (tok.Kind == Kind::kPunct &&
                 (tok.Text == ")" || tok.Text == "]" || tok.Text == "}")) {
        if (--depth == 0) break;
      } else if (depth == 1 && tok.Kind == Kind::kPunct && tok.Text == ",") {
        args.emplace_back();
        continue;
      }
      args.back().push_back(&tok);
    }
    if (args.size() == 1 && args[0].empty()) continue;  // T(): a constructor, not a lookup
    Use use{.Function = t[i].Text, .Line = t[i].Line};
    const std::vector<std::size_t> positions =
        use.Function == "N" ? std::vector<std::size_t>{1, 2} : std::vector<std::size_t>{0};
    for (std::size_t p : positions) {
      if (p >= args.size() || args[p].size() != 1 || args[p][0]->Kind != Kind::kString) {
        use.Keys.clear();
        break;
      }
      use.Keys.push_back(args[p][0]->Text);
    }
    uses.push_back(std::move(use));
  }
  return uses;
}

TEST(KeysTest, FindsCallsAndTheirLiterals) {
  const std::string source = R"src(
#include "client/internal/i18n/i18n.h"
#define TEXT T("not a call: a directive")
// T("commented out")
/* F("also commented out") */
std::string T(std::string_view source);
template <typename T> T make() { return T(); }
std::string a() { return i18n::T("Plain" " joined"); }
std::string b(int n) {
  auto s = F("Quote \" and \\ backslash \xc2\xb7 {x}", "x", g(1, 2));
  s += obj.F("a method");
  s += N(n, "{n} core", "{n} cores", "k", h("v"));
  s += quarn::i18n::Mark(R"(raw "text")");
  return s + T(variable) + i18n::T(u8"prefixed");
}
void c(std::ostream& out) { out << T("streamed") << std::function<T(int)>(); }
)src";
  struct Want {
    std::string Function;
    std::vector<std::string> Keys;
    int Line;
  };
  const std::vector<Want> want = {
      {"T", {"Plain joined"}, 8},
      {"F", {"Quote \" and \\ backslash \xc2\xb7 {x}"}, 10},
      {"N", {"{n} core", "{n} cores"}, 12},
      {"Mark", {"raw \"text\""}, 13},
      {"T", {}, 14},
      {"T", {}, 14},
      {"T", {"streamed"}, 16},
  };
  const std::vector<Use> got = findUses(source);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Function, want[i].Function) << i;
    EXPECT_EQ(got[i].Keys, want[i].Keys) << i;
    EXPECT_EQ(got[i].Line, want[i].Line) << i;
  }
}

// The library sources of the tree that include or call the catalogue engine.
std::vector<fs::path> sourcesUsingCatalogues(const fs::path& root) {
  std::vector<fs::path> files;
  for (const char* top : {"internal", "client", "cmd"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      const std::string rel = fs::relative(p, root).generic_string();
      if (!entry.is_regular_file() || !(name.ends_with(".cpp") || name.ends_with(".h"))) continue;
      if (rel.starts_with("client/internal/i18n/") || rel.find("/testdata/") != std::string::npos ||
          name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp") ||
          name.ends_with("_bench.cpp") || name.starts_with("fake_") ||
          name.ends_with("test_util.h")) {
        continue;
      }
      std::ifstream in(p);
      std::stringstream text;
      text << in.rdbuf();
      // A source may reach the engine through another header.
      if (text.str().find("#include \"client/internal/i18n/i18n.h\"") != std::string::npos ||
          text.str().find("i18n::") != std::string::npos) {
        files.push_back(p);
      }
    }
  }
  std::ranges::sort(files);
  return files;
}

std::map<std::string, internal::Catalog> catalogues() {
  std::map<std::string, internal::Catalog> all;
  for (const Language& language : Languages()) {
    if (language.Tag == "en") continue;
    const std::string tag(language.Tag);
    auto catalog = internal::load(tag, internal::embeddedFile);
    EXPECT_TRUE(catalog) << catalog.error().Message();
    if (catalog) all.emplace(tag, std::move(*catalog));
  }
  return all;
}

TEST(KeysTest, TheTenFilesCarryTheSameKeysAndForms) {
  EXPECT_EQ(internal::embeddedPaths().size(), 10u);
  const auto all = catalogues();
  ASSERT_EQ(all.size(), 10u);
  const internal::Catalog& first = all.begin()->second;
  for (const auto& [tag, catalog] : all) {
    const std::set<std::string> want_forms =
        tag == "pl" || tag == "ru" || tag == "uk"
            ? std::set<std::string>{"one", "few", "many", "other"}
            : std::set<std::string>{"one", "other"};
    for (const auto& [key, entry] : first.Entries) {
      EXPECT_TRUE(catalog.Entries.contains(key)) << tag << " lacks \"" << key << "\"";
    }
    for (const auto& [key, entry] : catalog.Entries) {
      EXPECT_TRUE(first.Entries.contains(key))
          << tag << " has \"" << key << "\", which " << first.Tag << " lacks";
      if (entry.Forms.empty()) continue;
      std::set<std::string> forms;
      for (const auto& [category, text] : entry.Forms) forms.insert(category);
      EXPECT_EQ(forms, want_forms) << tag << " \"" << key << "\"";
    }
  }
  // The counted texts, keyed by their English plural.
  for (const char* key : {"{n} cores", "{n} computers discovered", "{found} of {n} computers match",
                          "The playlist holds {n} songs.", "{n} songs · paused", "{n} songs",
                          "Too many lookups; try again in {n} seconds.",
                          "Recording saved in {n} files, the last: {file}",
                          "The computer refused this viewer just now. Try again in {n} seconds.",
                          "There is no screen {screen} · {n} screens", "{n} files · {size}",
                          "Text copied to your clipboard ({n} characters)"}) {
    auto it = first.Entries.find(key);
    EXPECT_TRUE(it != first.Entries.end() && !it->second.Forms.empty()) << key;
  }
}

// What the scan of the tree found: the key of every call of T, F, N and
// Mark, and the calls that break the rule, each with its place.
struct KeyScan {
  std::set<std::string> Found;
  std::vector<std::string> Failures;
};

// The scan of the tree against the shipped catalogues; read once.
const KeyScan& keyScan() {
  static const KeyScan kScan = [] {
    KeyScan result;
    const fs::path root = QUARN_SOURCE_DIR;
    const auto all = catalogues();
    for (const fs::path& file : sourcesUsingCatalogues(root)) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      const std::string where = fs::relative(file, root).generic_string();
      for (const Use& use : findUses(text.str())) {
        const std::string at = where + ":" + std::to_string(use.Line) + ": " + use.Function;
        if (use.Keys.empty()) {
          result.Failures.push_back(at +
                                    " takes its text as a string literal (use Known and Mark for "
                                    "texts built at run time)");
          continue;
        }
        const bool plural = use.Function == "N";
        const std::string& key = use.Keys.back();
        result.Found.insert(key);
        for (const auto& [tag, catalog] : all) {
          auto it = catalog.Entries.find(key);
          if (it == catalog.Entries.end()) {
            result.Failures.push_back(at + ": \"" + key + "\" is no key of catalog/" + tag +
                                      ".json");
          } else if (plural != !it->second.Forms.empty()) {
            result.Failures.push_back(at + ": \"" + key + "\" is " + (plural ? "not " : "") +
                                      "a plural entry of catalog/" + tag + ".json");
          }
        }
      }
    }
    return result;
  }();
  return kScan;
}

TEST(KeysTest, EveryTextInTheCodeHasACatalogueKey) {
  ASSERT_EQ(catalogues().size(), 10u);
  const KeyScan& scan = keyScan();
  for (const std::string& failure : scan.Failures) ADD_FAILURE() << failure;
  // The scan saw the viewer's texts: a scanner that finds nothing passes
  // nothing.
  EXPECT_TRUE(scan.Found.contains("Could not connect to the agent."));
  EXPECT_TRUE(scan.Found.contains("Too many lookups; try again in {n} seconds."));
}

// A key the code stopped using is removed from the ten files, so that no
// file carries texts that nobody sees.
TEST(KeysTest, EveryCatalogueKeyIsUsedByTheCode) {
  const std::set<std::string> unused = {
      // Carried by every file, looked up by no part of the viewer.
      "Text copied to your clipboard ({n} characters)",
  };
  const KeyScan& scan = keyScan();
  ASSERT_TRUE(scan.Found.contains("Could not connect to the agent."));
  for (const std::string& key : unused) {
    EXPECT_FALSE(scan.Found.contains(key))
        << "\"" << key << "\" is used by the code now: drop it from the unused keys";
  }
  for (const auto& [tag, catalog] : catalogues()) {
    for (const auto& [key, entry] : catalog.Entries) {
      EXPECT_TRUE(scan.Found.contains(key) || unused.contains(key))
          << "catalog/" << tag << ".json holds \"" << key << "\", which no code uses";
    }
  }
}

}  // namespace
}  // namespace quarn::i18n
