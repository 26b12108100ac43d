// The computers store: the SQLite file "computers.sqlite3" in the viewer's
// state directory with descriptions of computers, settings by scope, the last
// system profile of each agent and the aliases under which profiles are found.
// The viewer and every shell program open it at the same time; the library's
// file locking, a 1000 ms busy wait and write transactions that take the
// write lock first keep them from corrupting each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/computers/sqlite.h"
#include "internal/computers/timestamp.h"
#include "internal/profile/profile.h"

namespace quarn::computers {

using sqlite::ErrClosed;
using sqlite::ErrInvalidText;
using sqlite::ErrInvalidUTF8;
using sqlite::ErrTextBounds;

inline const base::Error ErrInvalidIdentity{"invalid computer identity"};
inline const base::Error ErrDescriptionText{"description must contain valid text"};
inline const base::Error ErrDescriptionLength{"description must be at most 500 characters"};
inline const base::Error ErrProfileIdentity{"invalid profile identity or date"};
inline const base::Error ErrProfileKey{"profile requires an authenticated key"};
inline const base::Error ErrProfileAlias{"invalid profile alias"};

inline constexpr int kBusyTimeoutMs = 1000;
inline constexpr std::size_t kMaxIdentityBytes = 4096;
inline constexpr std::size_t kMaxDescriptionRunes = 500;
// Aliases bound per profile lookup statement.
inline constexpr std::size_t kProfileLookupBatch = 256;

using IntSettings = std::map<std::string, std::int32_t>;
using TextMap = std::map<std::string, std::string>;

struct ProfileRecord {
  profile::Profile Profile;
  Time Received;
  std::string Key;  // the key alias the profile is stored under
};

// One text setting that may be longer than the usual read bound.
struct WideText {
  std::string_view Name;
  std::size_t Bound;
};

class Store {
 public:
  // Creates the parent directory (0700, with missing ancestors), opens or
  // creates the file and makes sure the five tables exist.
  static base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Later operations fail with ErrClosed; closing again succeeds.
  base::Status Close();

  base::Result<IntSettings> Settings(std::string_view scope);
  // Every text setting of the scope; values are read up to sqlite::kMaxText
  // bytes, except the one named by `wide`, which gets its own bound.
  base::Result<TextMap> TextSettings(std::string_view scope,
                                     std::optional<WideText> wide = std::nullopt);
  // Upserts all values of one scope in one write transaction; on any error
  // nothing of the call is stored.
  base::Status SetPreferences(std::string_view scope, const IntSettings& integers,
                              const TextMap& texts);
  base::Status SetSettings(std::string_view scope, const IntSettings& integers) {
    return SetPreferences(scope, integers, {});
  }

  base::Result<TextMap> Descriptions();
  base::Status SetDescription(std::string_view identity, std::string_view description);

  // Stores the profile under a "key:" alias unless a newer one is stored.
  // The zero time point (the clock's epoch) counts as no time.
  base::Status SetProfile(std::string_view key_alias, Time received,
                          const profile::Profile& profile);
  // Points each alias at the key alias, all or none.
  base::Status BindProfileAliases(std::string_view key_alias,
                                  const std::vector<std::string>& aliases);
  // The stored profile of every alias that has one.
  base::Result<std::map<std::string, ProfileRecord>> ProfilesForAliases(
      const std::vector<std::string>& aliases);

 private:
  explicit Store(sqlite::Connection db) : db_(std::move(db)) {}
  base::Result<TextMap> textRows(const std::string& sql, std::string_view arg,
                                 std::optional<WideText> wide);
  base::Status transaction(const std::function<base::Status()>& body);
  base::Status lookupBatch(std::span<const std::string> batch,
                           std::map<std::string, ProfileRecord>& out);

  std::mutex mu_;  // held for the whole of every operation
  sqlite::Connection db_;
};

// The "service:" identity of a computer found by name: trimmed, one trailing
// dot removed, lower-cased.
std::string Identity(std::string_view name);
// A description as stored: valid text without NUL, trimmed, at most 500 characters.
base::Result<std::string> Description(std::string_view text);

}  // namespace quarn::computers
