// An AI profile's two private folders: the profile folder under the user's
// configuration directory (logins, broker address, locks, identity,
// staging) and the work folder under the home directory (logs, pictures,
// recordings, scripts), with the small JSON files and locks of the first.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/relay/identity.h"

namespace quarn::remote_client_ai {

namespace fs = std::filesystem;

inline const base::Error ErrPrivateDir{
    "the AI profile directory must be owned by this user with mode 0700"};
inline const base::Error ErrProfileInUse{"this AI profile is in use"};
inline const base::Error ErrSettingsSize{"invalid profile settings size"};
inline const base::Error ErrTooManyGateways{"too many saved gateways"};

inline constexpr std::size_t kMaxProfileFile = 8192;
inline constexpr std::size_t kMaxGateways = 5;
inline constexpr std::string_view kWorkRootName = "Quarn Zirare";

class RelayPool;

struct Profile {
  std::string Name;
  // Absolute paths of the profile folder and the work folder.
  fs::path Dir;
  fs::path Work;
  // The broker's relay connections; null in a client process, whose
  // connections are closed after use.
  std::shared_ptr<RelayPool> Relays;
};

// One saved relay approval of the profile.
struct Gateway {
  std::string Relay;
  std::string Account;
  std::string Label;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Relay", &Gateway::Relay), base::json::Field("Account", &Gateway::Account),
      base::json::Field("Label", &Gateway::Label, base::json::kOmitEmpty));
  bool operator==(const Gateway&) const = default;
};

// account.json. Relay and Account hold the one login of the older format.
struct AccountSettings {
  std::string Relay;
  std::string Account;
  std::vector<Gateway> Gateways;

  static constexpr auto kJsonFields = std::make_tuple(
      base::json::Field("Relay", &AccountSettings::Relay, base::json::kOmitEmpty),
      base::json::Field("Account", &AccountSettings::Account, base::json::kOmitEmpty),
      base::json::Field("Gateways", &AccountSettings::Gateways, base::json::kOmitEmpty));
};

// Validates the name, makes and checks both folders and moves the items of
// the older layout into the work folder.
base::Result<Profile> OpenProfile(std::string_view name);

// The user's configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<fs::path> ConfigDir();
// $HOME/"Quarn Zirare".
base::Result<fs::path> WorkRoot();

// Creates the directory (its parent must exist) and accepts it only when it
// is a directory, not a link, with mode exactly 0700, owned by this user.
base::Status PrivateDir(const fs::path& path);

// An exclusive advisory lock on the file, taken without waiting; a held
// lock fails with ErrProfileInUse. Released when the lock is destroyed.
base::Result<base::files::FileLock> LockProfile(const fs::path& path);

// Opens a local file read-only for sending, without following a final
// symbolic link and without waiting on a pipe or device.
base::Result<base::files::Fd> OpenUpload(const fs::path& path);

namespace internal {
// Reads a file of the profile folder: at most kMaxProfileFile bytes.
base::Result<std::string> readProfileFile(const Profile& p, std::string_view name);
// Replaces a file of the profile folder through a ".state-" file (mode 0600).
base::Status saveProfileFile(const Profile& p, std::string_view name, std::string_view data);
}  // namespace internal

// Reads a JSON file of the profile folder into `out`.
template <class T>
base::Status ReadProfileJSON(const Profile& p, std::string_view name, T& out) {
  QUARN_ASSIGN_OR_RETURN(std::string text, internal::readProfileFile(p, name));
  QUARN_ASSIGN_OR_RETURN(out, base::json::Decode<T>(text));
  return base::Ok();
}

// Writes a record as a JSON file of the profile folder, atomically.
template <class T>
base::Status SaveProfileJSON(const Profile& p, std::string_view name, const T& value) {
  return internal::saveProfileFile(p, name, base::json::Encode(value));
}

// account.json in the current format (an older single login becomes one
// gateway); a missing file holds no gateways.
base::Result<AccountSettings> ReadSettings(const Profile& p);
// The saved gateways in file order.
base::Result<std::vector<Gateway>> Settings(const Profile& p);

// The client identity (viewer.pem of the profile folder, made on first use)
// as the relay code signs with it.
base::Result<relay::Identity> Identity(const Profile& p);

// Moves the items of the older layout from the profile folder into the work
// folder, unless a broker holds the profile.
base::Status MoveWork(const Profile& p);

// Removes the transfer staging folders ("session-*") of sync-cache.
void ClearSyncCache(const Profile& p);

}  // namespace quarn::remote_client_ai
