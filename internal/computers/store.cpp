/*
 * Keeps settings, descriptions and computer profiles in one SQLite file behind a single
 * connection. Public methods check their input first, then take the mutex and hold it while their
 * statements run; the private helpers rely on that lock. Writes of several statements go through
 * transaction, so they take effect together or not at all. Profiles are stored under a key and
 * found through aliases: SetProfile writes the record, BindProfileAliases points names at the key,
 * and ProfilesForAliases joins the two.
 */
#include "internal/computers/store.h"

#include <array>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quarn::computers {

namespace {

// The schema, run on every open; there is no migration.
constexpr std::array<const char*, 5> kSchema = {
    "CREATE TABLE IF NOT EXISTS system_profiles (peer_key TEXT PRIMARY KEY NOT NULL, profile "
    "TEXT NOT NULL, received_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS profile_aliases (alias TEXT PRIMARY KEY NOT NULL, peer_key TEXT "
    "NOT NULL)",
    "CREATE TABLE IF NOT EXISTS computers (identity TEXT PRIMARY KEY NOT NULL, description TEXT "
    "NOT NULL, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS settings (scope TEXT NOT NULL, name TEXT NOT NULL, value INTEGER "
    "NOT NULL CHECK(typeof(value)='integer'), PRIMARY KEY(scope,name))",
    "CREATE TABLE IF NOT EXISTS settings_text (scope TEXT NOT NULL, name TEXT NOT NULL, value "
    "TEXT NOT NULL, PRIMARY KEY(scope,name))",
};

const std::string kReadSettings = "SELECT name,value FROM settings WHERE scope=?1";
const std::string kReadTexts = "SELECT name,value FROM settings_text WHERE scope=?1";
const std::string kReadDescriptions = "SELECT identity,description FROM computers";
const std::string kUpsertSetting =
    "INSERT INTO settings(scope,name,value) VALUES(?1,?2,?3) ON CONFLICT(scope,name) DO UPDATE "
    "SET value=excluded.value";
const std::string kUpsertText =
    "INSERT INTO settings_text(scope,name,value) VALUES(?1,?2,?3) ON CONFLICT(scope,name) DO "
    "UPDATE SET value=excluded.value";
// An insert gets updated_at from the column default; an update must set it by hand, because
// defaults do not apply there.
const std::string kUpsertDescription =
    "INSERT INTO computers(identity,description) VALUES(?1,?2) ON CONFLICT(identity) DO UPDATE "
    "SET description=excluded.description, updated_at=CURRENT_TIMESTAMP";
// The times are compared as text, so this relies on FormatTime giving texts that sort in time
// order. An equal time still overwrites the row.
const std::string kUpsertProfile =
    "INSERT INTO system_profiles(peer_key,profile,received_at) VALUES(?1,?2,?3) "
    "ON CONFLICT(peer_key) DO UPDATE SET profile=excluded.profile, "
    "received_at=excluded.received_at WHERE excluded.received_at >= system_profiles.received_at";
// A stored row whose time no longer reads as one (a damaged file) would win
// the upsert's text comparison for good, and the computer's profile could
// never be stored again: such a row is replaced outright.
const std::string kReadProfileTime =
    "SELECT received_at, typeof(received_at) FROM system_profiles WHERE peer_key=?1";
// Takes its arguments in the same order as kUpsertProfile: key, profile, time.
const std::string kReplaceProfile =
    "UPDATE system_profiles SET profile=?2, received_at=?3 WHERE peer_key=?1";
// An alias points at one key, and binding it again moves it. The key need not have a profile yet;
// the lookup's join leaves such an alias out.
const std::string kUpsertAlias =
    "INSERT INTO profile_aliases(alias,peer_key) VALUES(?1,?2) ON CONFLICT(alias) DO UPDATE SET "
    "peer_key=excluded.peer_key";

// Creates the directory of the file; every directory made here, ancestors
// included, is private.
base::Status makeParent(const std::filesystem::path& path) {
  // For "a/b/c.db" the loop makes "a" and then "a/b". A bare file name has an empty parent, so
  // nothing is made.
  std::filesystem::path dir = path.parent_path();
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    QUARN_RETURN_IF_ERROR(base::files::MakeDirs(prefix, base::files::kPrivateDir));
  }
  return base::Ok();
}

bool validIdentity(std::string_view s) {
  return !s.empty() && s.size() <= kMaxIdentityBytes && s.find('\0') == std::string_view::npos &&
         base::text::ValidUTF8(s);
}

// The lookup statement for a batch of n aliases: placeholders ?1 to ?n.
std::string profileLookupSQL(std::size_t n) {
  // Three aliases give "IN (?1,?2,?3)". Only numbers are written into the SQL; the aliases
  // themselves are bound by lookupBatch, which uses the same numbering from 1.
  std::string sql =
      "SELECT a.alias,p.peer_key,p.profile,p.received_at FROM profile_aliases a JOIN "
      "system_profiles p ON p.peer_key=a.peer_key WHERE a.alias IN (";
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) sql += ',';
    sql += fmt::format("?{}", i);
  }
  return sql + ")";
}

// "key:" followed by exactly 64 lower-case hexadecimal digits.
bool profileKey(std::string_view alias) {
  constexpr std::string_view kPrefix = "key:";
  // The length must be 4 + 64 = 68 bytes, so the loop below sees exactly the 64 digits.
  if (alias.size() != kPrefix.size() + 64 || !alias.starts_with(kPrefix)) return false;
  for (char c : alias.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  QUARN_RETURN_IF_ERROR(makeParent(path));
  QUARN_ASSIGN_OR_RETURN(sqlite::Connection db, sqlite::Connection::Open(path));
  // Set before the schema runs, so that those statements already wait for a lock held by another
  // connection instead of failing at once.
  QUARN_RETURN_IF_ERROR(db.SetBusyTimeout(kBusyTimeoutMs));
  for (const char* sql : kSchema) {
    QUARN_RETURN_IF_ERROR(db.Execute(sql));
  }
  return std::shared_ptr<Store>(new Store(std::move(db)));
}

Store::~Store() = default;

// Waits for a running method to release the mutex. Statements attempted afterwards fail with
// ErrClosed, while a second Close succeeds.
base::Status Store::Close() {
  std::lock_guard lock(mu_);
  return db_.Close();
}

base::Result<IntSettings> Store::Settings(std::string_view scope) {
  std::lock_guard lock(mu_);
  QUARN_ASSIGN_OR_RETURN(sqlite::Statement stmt, db_.Prepare(kReadSettings, scope));
  IntSettings out;
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(sqlite::Step step, db_.StepRow(stmt, "read settings"));
    if (step == sqlite::Step::kDone) return out;
    // A failed read drops the rows gathered so far: the caller gets the whole scope or an error.
    QUARN_ASSIGN_OR_RETURN(std::string name, sqlite::Connection::Column(stmt, 0));
    out[std::move(name)] = sqlite::Connection::ColumnInt(stmt, 1);
  }
}

base::Result<TextMap> Store::TextSettings(std::string_view scope, std::optional<WideText> wide) {
  std::lock_guard lock(mu_);
  return textRows(kReadTexts, scope, wide);
}

base::Result<TextMap> Store::Descriptions() {
  std::lock_guard lock(mu_);
  return textRows(kReadDescriptions, {}, std::nullopt);
}

// Takes no lock itself; both callers already hold mu_. The first column becomes the key and the
// second the value.
base::Result<TextMap> Store::textRows(const std::string& sql, std::string_view arg,
                                      std::optional<WideText> wide) {
  // A statement without ?1 has nothing to bind to, and binding an argument to it would fail with a
  // range error. Descriptions takes this path, and its empty argument goes unused.
  QUARN_ASSIGN_OR_RETURN(sqlite::Statement stmt, sql.find("?1") != std::string::npos
                                                     ? db_.Prepare(sql, arg)
                                                     : db_.Prepare(sql));
  TextMap out;
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(sqlite::Step step, db_.StepRow(stmt, "read text"));
    if (step == sqlite::Step::kDone) return out;
    QUARN_ASSIGN_OR_RETURN(std::string key, sqlite::Connection::Column(stmt, 0));
    // The key is read first because it decides the bound: only the row named by `wide` gets the
    // caller's limit, the others keep kMaxText.
    std::size_t bound = wide && key == wide->Name ? wide->Bound : sqlite::kMaxText;
    QUARN_ASSIGN_OR_RETURN(std::string value, sqlite::Connection::Column(stmt, 1, bound));
    out[std::move(key)] = std::move(value);
  }
}

// The caller holds mu_, so the body must use db_ directly and not call a public method, which
// would lock mu_ again.
base::Status Store::transaction(const std::function<base::Status()>& body) {
  // Taking the write lock first means the transaction never has to upgrade a
  // read lock, which another writer could block for good.
  QUARN_RETURN_IF_ERROR(db_.Execute("BEGIN IMMEDIATE"));
  base::Status st = body();
  if (st) st = db_.Execute("COMMIT");
  // Reached when the body or the COMMIT failed; a failed COMMIT can leave the transaction open,
  // which would block the next BEGIN. The result of ROLLBACK is dropped so that the caller sees
  // the first error.
  if (!st) (void)db_.Execute("ROLLBACK");
  return st;
}

base::Status Store::SetPreferences(std::string_view scope, const IntSettings& integers,
                                   const TextMap& texts) {
  std::lock_guard lock(mu_);
  // Both maps share one transaction, so a text that fails to bind also undoes the integers already
  // written.
  return transaction([&]() -> base::Status {
    for (const auto& [name, value] : integers) {  // ascending byte order
      QUARN_RETURN_IF_ERROR(db_.Run("save settings", kUpsertSetting, scope, name, value));
    }
    for (const auto& [name, value] : texts) {
      QUARN_RETURN_IF_ERROR(db_.Run("save text", kUpsertText, scope, name, value));
    }
    return base::Ok();
  });
}

base::Status Store::SetDescription(std::string_view identity, std::string_view description) {
  // What is stored is the trimmed text that Description returns, not the argument.
  QUARN_ASSIGN_OR_RETURN(std::string text, Description(description));
  if (!validIdentity(identity)) return base::Fail(ErrInvalidIdentity);
  std::lock_guard lock(mu_);
  return db_.Run("save description", kUpsertDescription, identity, text);
}

base::Status Store::SetProfile(std::string_view key_alias, Time received,
                               const profile::Profile& p) {
  // A default-constructed time is refused as not set.
  if (!profileKey(key_alias) || received == Time{}) return base::Fail(ErrProfileIdentity);
  QUARN_RETURN_IF_ERROR(p.Validate());
  std::string json = profile::Encode(p);
  std::string at = FormatTime(received);
  std::lock_guard lock(mu_);
  return transaction([&]() -> base::Status {
    bool damaged = false;
    {
      // The inner scope finalises this lookup before the write below runs. The transaction already
      // holds the write lock, so no other connection can change the row between the check and the
      // write.
      QUARN_ASSIGN_OR_RETURN(sqlite::Statement stmt, db_.Prepare(kReadProfileTime, key_alias));
      QUARN_ASSIGN_OR_RETURN(sqlite::Step step, db_.StepRow(stmt, "read profile time"));
      if (step == sqlite::Step::kRow) {
        // Text that does not read (invalid UTF-8, too long) is damaged too, and
        // so is a time stored as another type, which SQLite sorts apart from
        // all text.
        auto stored = sqlite::Connection::Column(stmt, 0);
        auto type = sqlite::Connection::Column(stmt, 1);
        // The order matters: both results are tested before either is dereferenced. The type comes
        // from SQLite's typeof, so a blob whose bytes spell a good time still counts as damaged,
        // although Column returns it as text.
        damaged = !stored || !type || *type != "text" || !ParseTime(*stored);
      }
    }
    if (damaged) return db_.Run("save profile", kReplaceProfile, key_alias, json, at);
    // An older profile meets the upsert's condition and is quietly not stored.
    return db_.Run("save profile", kUpsertProfile, key_alias, json, at);
  });
}

base::Status Store::BindProfileAliases(std::string_view key_alias,
                                       const std::vector<std::string>& aliases) {
  if (!profileKey(key_alias)) return base::Fail(ErrProfileKey);
  std::lock_guard lock(mu_);
  return transaction([&]() -> base::Status {
    for (const std::string& alias : aliases) {
      // A bad alias in the middle of the list fails the body, and the rollback removes those bound
      // before it. Invalid UTF-8 is not tested here but is refused by BindText with
      // ErrInvalidText.
      if (alias.empty() || alias.size() > kMaxIdentityBytes ||
          alias.find('\0') != std::string::npos) {
        return base::Fail(ErrProfileAlias);
      }
      QUARN_RETURN_IF_ERROR(db_.Run("bind profile alias", kUpsertAlias, alias, key_alias));
    }
    return base::Ok();
  });
}

base::Result<std::map<std::string, ProfileRecord>> Store::ProfilesForAliases(
    const std::vector<std::string>& aliases) {
  std::map<std::string, ProfileRecord> out;
  if (aliases.empty()) return out;
  // Held across all batches, so no other method of this store can write between them.
  std::lock_guard lock(mu_);
  std::span<const std::string> rest(aliases);
  while (!rest.empty()) {
    // One alias more than two full batches takes three statements, the last with a single
    // placeholder. The batch size must be above zero, or `rest` would never shrink.
    std::size_t n = std::min(rest.size(), kProfileLookupBatch);
    QUARN_RETURN_IF_ERROR(lookupBatch(rest.first(n), out));
    rest = rest.subspan(n);
  }
  return out;
}

base::Status Store::lookupBatch(std::span<const std::string> batch,
                                std::map<std::string, ProfileRecord>& out) {
  QUARN_ASSIGN_OR_RETURN(sqlite::Statement stmt, db_.Prepare(profileLookupSQL(batch.size())));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A repeated alias is harmless: IN matches its row once, and across batches the map entry is
    // simply written again. Aliases without a profile yield no row and are missing from the
    // result.
    QUARN_RETURN_IF_ERROR(db_.BindText(stmt, static_cast<int>(i + 1), batch[i]));
  }
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(sqlite::Step step, db_.StepRow(stmt, "read profiles"));
    if (step == sqlite::Step::kDone) return base::Ok();
    QUARN_ASSIGN_OR_RETURN(std::string alias, sqlite::Connection::Column(stmt, 0));
    QUARN_ASSIGN_OR_RETURN(std::string key, sqlite::Connection::Column(stmt, 1));
    QUARN_ASSIGN_OR_RETURN(std::string json, sqlite::Connection::Column(stmt, 2));
    QUARN_ASSIGN_OR_RETURN(std::string at, sqlite::Connection::Column(stmt, 3));
    QUARN_ASSIGN_OR_RETURN(profile::Profile p, profile::Decode(json, profile::Schema::k2,
                                                               base::json::Unknown::kIgnore));
    // Repeats the check SetProfile makes before writing, since the file may hold other content.
    // One row that fails to decode, validate or parse its time fails the whole lookup.
    QUARN_RETURN_IF_ERROR(p.Validate());
    QUARN_ASSIGN_OR_RETURN(Time received, ParseTime(at));
    out[std::move(alias)] =
        ProfileRecord{.Profile = std::move(p), .Received = received, .Key = std::move(key)};
  }
}

// " Host.Example. " becomes "service:host.example". Spaces go first so that the final dot is at
// the end, and only one dot is removed: "a.." keeps one.
std::string Identity(std::string_view name) {
  std::string_view t = base::text::TrimSpace(name);
  if (t.ends_with('.')) t.remove_suffix(1);
  return "service:" + base::text::ToLower(t);
}

base::Result<std::string> Description(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !base::text::ValidUTF8(text)) {
    return base::Fail(ErrDescriptionText);
  }
  // The limit applies after trimming and counts runes, not bytes, so surrounding space is free. An
  // empty text is accepted.
  std::string_view t = base::text::TrimSpace(text);
  if (base::text::RuneCount(t) > kMaxDescriptionRunes) return base::Fail(ErrDescriptionLength);
  return std::string(t);
}

}  // namespace quarn::computers
