/*
 * Keeps one active translation catalogue and turns English source texts into its language. Set
 * picks a tag, asking the environment through System and Match when the given one is not in the
 * table; activate then loads and parses the file, and install swaps the shared pointer. T and
 * counted take their own reference to that pointer, look up the source and fall back to the
 * English text when they find no usable translation. That reference keeps the catalogue alive
 * while another thread replaces it.
 */
#include "client/internal/i18n/i18n.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "client/internal/i18n/i18n_internal.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::i18n {

namespace {

using internal::Catalog;
using internal::Entry;

// The size must equal the number of rows: a spare element would have an empty tag, and
// Supported("") would then be true, so Set("") would no longer ask the environment. Each tag
// except "en" also names a file, "catalog/<tag>.json".
constexpr std::array<Language, 11> kLanguages{{
    {"en", "English"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"pt", "Português"},
    {"it", "Italiano"},
    {"pl", "Polski"},
    {"et", "Eesti"},
    {"tr", "Türkçe"},
    {"uk", "Українська"},
    {"ru", "Русский"},
}};

// Holds null until the first install, which readers treat as English.
std::atomic<std::shared_ptr<const Catalog>>& active() {
  static std::atomic<std::shared_ptr<const Catalog>> catalog;
  return catalog;
}

// The entry of `source` in `catalog`, or none (also when no catalogue is
// active or it has no entries).
const Entry* lookup(const Catalog* catalog, std::string_view source) {
  // The result points into the catalogue's map, so the caller must hold its shared_ptr for as long
  // as it reads the entry.
  if (catalog == nullptr || catalog->Entries.empty()) return nullptr;
  auto it = catalog->Entries.find(source);
  return it == catalog->Entries.end() ? nullptr : &it->second;
}

// Go's zero-or-more reads of JSON: null leaves a text empty.
base::Status readText(const base::json::Value& v, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail("want a string, got " + std::string(v.type_name()));
  out = v.get<std::string>();
  return base::Ok();
}

// An object fills Forms and leaves Text empty; a string or null concerns Text alone. Category
// names are not checked here, so a misspelt one is stored but never found by counted.
base::Status readEntry(const base::json::Value& v, Entry& out) {
  if (!v.is_object()) return readText(v, out.Text);
  for (const auto& [category, form] : v.items()) {
    std::string text;
    if (auto st = readText(form, text); !st)
      return base::Fail(base::Wrap(st.error(), "form " + category));
    out.Forms.emplace(category, std::move(text));
  }
  return base::Ok();
}

// Subtracts in unsigned arithmetic because the smallest int64 has no positive counterpart;
// negating it as signed would overflow.
std::uint64_t magnitude(std::int64_t n) {
  return n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

}  // namespace

namespace internal {

// One bad entry fails the whole catalogue, so a partly read language never becomes active.
base::Result<Catalog> parse(std::string tag, std::string_view json) {
  auto value = base::json::Parse(json);
  if (!value) return base::Fail(value.error());
  if (!value->is_object()) {
    return base::Fail("a catalogue is a JSON object, got " + std::string(value->type_name()));
  }
  Catalog catalog{.Tag = std::move(tag)};
  for (const auto& [source, v] : value->items()) {
    Entry entry;
    if (auto st = readEntry(v, entry); !st) {
      return base::Fail(base::Wrap(st.error(), "entry \"" + source + "\""));
    }
    catalog.Entries.insert_or_assign(source, std::move(entry));
  }
  return catalog;
}

base::Result<Catalog> load(const std::string& tag, const Files& files) {
  if (tag == "en") return Catalog{.Tag = "en"};
  const std::string path = "catalog/" + tag + ".json";
  // Calling an empty std::function would throw, so an empty `files` counts as a missing file.
  std::optional<std::string_view> bytes = files ? files(path) : std::nullopt;
  if (!bytes) {
    return base::Fail(
        base::Wrap(base::Error("open " + path + ": file does not exist"), "catalog " + tag));
  }
  auto catalog = parse(tag, *bytes);
  if (!catalog) return base::Fail(base::Wrap(catalog.error(), "catalog " + tag));
  return catalog;
}

void install(std::shared_ptr<const Catalog> catalog) {
  active().store(std::move(catalog), std::memory_order_release);
}

std::string activate(const std::string& tag, const Files& files) {
  // Read and parsed anew on every call: nothing is cached.
  auto loaded = load(tag, files);
  auto catalog = loaded ? std::make_shared<const Catalog>(std::move(*loaded))
                        : std::make_shared<const Catalog>(Catalog{.Tag = "en"});
  // Copied before the move below leaves `catalog` null.
  std::string result = catalog->Tag;
  install(std::move(catalog));
  return result;
}

std::string_view pluralCategory(std::string_view tag, std::int64_t count) {
  const std::uint64_t n = magnitude(count);
  const std::uint64_t mod10 = n % 10;
  const std::uint64_t mod100 = n % 100;
  // The Slavic "few": 22 and 104 qualify, while 12 to 14 and 112 to 114 are kept out by their last
  // two digits.
  const bool few = mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14);
  const bool million = n != 0 && n % 1000000 == 0;
  if (tag == "fr") {
    if (n <= 1) return "one";
    return million ? "many" : "other";
  }
  if (tag == "es" || tag == "it" || tag == "pt") {
    if (n == 1) return "one";
    return million ? "many" : "other";
  }
  // Polish takes "one" for 1 alone, so 21 is "many"; Russian and Ukrainian below go by the last
  // digit, so 21 is "one" there.
  if (tag == "pl") {
    if (n == 1) return "one";
    return few ? "few" : "many";
  }
  if (tag == "ru" || tag == "uk") {
    if (mod10 == 1 && mod100 != 11) return "one";
    return few ? "few" : "many";
  }
  return n == 1 ? "one" : "other";
}

std::vector<std::string> systemLanguages(const Env& env) {
  if (std::string forced = env("QUARN_LANGUAGE"); !forced.empty()) return {forced};
  std::string locale;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env(name);
    if (!locale.empty()) break;
  }
  // LANGUAGE is not consulted in these locales. Match finds no table language in "C" and so
  // answers "en".
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.")) {
    return {"C"};
  }
  std::vector<std::string> candidates;
  const std::string language = env("LANGUAGE");
  std::size_t start = 0;
  // Splits at colons and drops empty parts: "::de::" yields just "de". The `<=` is harmless at the
  // end, since a start equal to the size gives an empty part and then steps past it.
  while (start <= language.size()) {
    std::size_t end = language.find(':', start);
    if (end == std::string::npos) end = language.size();
    if (end > start) candidates.push_back(language.substr(start, end - start));
    start = end + 1;
  }
  candidates.push_back(locale);
  return candidates;
}

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

}  // namespace internal

std::span<const Language> Languages() { return kLanguages; }

bool Supported(std::string_view tag) {
  return std::ranges::any_of(kLanguages, [&](const Language& l) { return l.Tag == tag; });
}

std::string Set(std::string_view tag) {
  return internal::activate(Supported(tag) ? std::string(tag) : System(), internal::embeddedFile);
}

std::string System() { return Match(internal::systemLanguages(internal::processEnv)); }

std::string Match(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    std::string name = base::text::ToLower(candidate);
    // Cuts at the first separator: "pt_br.utf-8" becomes "pt". Without a separator find_first_of
    // returns npos, and the minimum keeps the whole name.
    name.resize(std::min(name.size(), name.find_first_of("-_.@")));
    if (Supported(name)) return name;
  }
  return "en";
}

std::string Current() {
  auto catalog = active().load(std::memory_order_acquire);
  return catalog ? catalog->Tag : "en";
}

std::string T(std::string_view source) {
  auto catalog = active().load(std::memory_order_acquire);
  const Entry* entry = lookup(catalog.get(), source);
  if (entry == nullptr || entry->Text.empty()) return std::string(source);
  return entry->Text;
}

std::string Known(std::string_view text) { return T(text); }

namespace detail {

std::string fill(std::string_view text, std::span<const std::string> args) {
  if (args.size() < 2 || text.find('{') == std::string_view::npos) return std::string(text);
  const std::size_t pairs = args.size() / 2;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    i = open + 1;
    // The brace is written as plain text first and taken back if a name and its closing brace
    // follow. Without a match the scan resumes just after it, so "{{a}}" with a = A gives "{A}".
    // Inserted values go straight to `out` and are never scanned.
    out.push_back('{');
    for (std::size_t p = 0; p < pairs; ++p) {
      const std::string& name = args[2 * p];
      const std::string_view rest = text.substr(open + 1);
      if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '}') {
        out.pop_back();
        out.append(args[2 * p + 1]);
        i = open + name.size() + 2;
        break;
      }
    }
  }
  return out;
}

std::string counted(std::int64_t n, std::string_view one, std::string_view other,
                    std::span<const std::string> args) {
  // English goes by the signed count, so -1 takes the plural here, whereas pluralCategory goes by
  // magnitude.
  std::string_view text = n == 1 ? one : other;
  auto catalog = active().load(std::memory_order_acquire);
  if (const Entry* entry = lookup(catalog.get(), other);
      entry != nullptr && !entry->Forms.empty()) {
    const std::string_view category = internal::pluralCategory(catalog->Tag, n);
    auto form = entry->Forms.find(category);
    // A missing or empty form gives way to "other"; if that is missing or empty too, the English
    // text chosen above stays.
    if (form == entry->Forms.end() || form->second.empty()) form = entry->Forms.find("other");
    if (form != entry->Forms.end() && !form->second.empty()) text = form->second;
  }
  // `text` may point into the catalogue, so `catalog` has to live until fill has made its copy.
  return fill(text, args);
}

}  // namespace detail

}  // namespace quarn::i18n
