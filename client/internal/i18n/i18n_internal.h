// The catalogue engine's parts below T, F and N, for this folder and its
// tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarn::i18n::internal {

// One translation: a text, or plural forms by category ("one", "few",
// "many", "other").
struct Entry {
  std::string Text;
  std::map<std::string, std::string, std::less<>> Forms;
};

// One loaded language. English has no entries.
struct Catalog {
  std::string Tag;
  std::map<std::string, Entry, std::less<>> Entries;
};

// A file of the compiled-in catalogue tree by its path ("catalog/de.json").
using Files = std::function<std::optional<std::string_view>(std::string_view path)>;
// The files compiled into the program.
std::optional<std::string_view> embeddedFile(std::string_view path);
// The paths of the compiled-in files.
std::vector<std::string_view> embeddedPaths();

// A catalogue file's JSON: an object whose members are English source texts
// and whose values are a translation or an object of plural forms.
base::Result<Catalog> parse(std::string tag, std::string_view json);

// The catalogue of one tag: English without a file, else "catalog/<tag>.json"
// of `files`. Errors read "catalog <tag>: <cause>".
base::Result<Catalog> load(const std::string& tag, const Files& files);

// Makes `catalog` the active one (none: no catalogue is active).
void install(std::shared_ptr<const Catalog> catalog);
// Loads the catalogue of `tag` and makes it active, English when it cannot be
// loaded; returns the active tag.
std::string activate(const std::string& tag, const Files& files);

// The plural category of a count in a language, by its magnitude.
std::string_view pluralCategory(std::string_view tag, std::int64_t n);

// An environment variable's value; empty when unset.
using Env = std::function<std::string(std::string_view name)>;
// The environment's candidate languages, in order.
std::vector<std::string> systemLanguages(const Env& env);
// The process environment.
std::string processEnv(std::string_view name);

}  // namespace quarn::i18n::internal
