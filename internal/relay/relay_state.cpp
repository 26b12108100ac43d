/*
 * Reads, merges and writes the saved relay logins, and turns them into viewer configurations.
 * Loading decodes the file and trims it to one level of at most four further tabs, so a parsed
 * record meets those limits. Saving one tab goes the other way: StateFile::Save takes its locks,
 * loads the current file, puts the record into its slot and replaces the file as a whole.
 */
#include "internal/relay/relay_state.h"

#include <utility>

#include "internal/base/files.h"
#include "internal/relay/endpoint.h"
#include "internal/relay/identity.h"
#include "internal/relay/relay_state_internal.h"

namespace quarn::relay {

namespace files = base::files;
namespace json = base::json;

// More is left out on purpose of this test: withSlot uses it on single tabs to find the unused
// ones at the end.
bool ViewerState::Empty() const {
  return Relay.empty() && Email.empty() && Certificate.empty() && CA.empty() && !LANAccess &&
         !PendingLogout && ShortName.empty();
}

bool ViewerState::LoggedIn() const {
  return !PendingLogout && !Relay.empty() && !Email.empty() && !Certificate.empty();
}

std::string ViewerState::ID() const {
  auto endpoint = ParseViewerString(Relay);
  return endpoint ? endpoint->Address() : std::string();
}

base::Result<ViewerConfig> ViewerState::Config(std::string_view user,
                                               const base::tls::KeyPair& identity) const {
  // The identity is checked before the login, so a bad key pair gives its own error even for a tab
  // that is not logged in.
  QUARN_ASSIGN_OR_RETURN(relay::Identity id,
                         IdentityOf(identity.Key(), {identity.CertDER()}, identity.Cert()));
  auto endpoint = ParseViewerString(Relay);
  if (!endpoint || !LoggedIn()) return base::Fail(ErrNotLoggedInAtARelay);
  ViewerConfig config;
  config.Endpoint = std::move(*endpoint);
  config.Identity = std::move(id);
  config.Name = std::string(user);
  return config;
}

base::Result<std::vector<ViewerConfig>> ViewerState::Logins(
    std::string_view user, std::string_view relay_id, const base::tls::KeyPair& identity) const {
  std::vector<const ViewerState*> tabs = {this};
  // The limit is applied here too, because a record built in code has not been through
  // parseViewerState.
  for (std::size_t i = 0; i < More.size() && i < kMaxMoreTabs; ++i) tabs.push_back(&More[i]);
  std::vector<ViewerConfig> logins;
  for (const ViewerState* tab : tabs) {
    if (!tab->LoggedIn() || (!relay_id.empty() && tab->ID() != relay_id)) continue;
    // A tab that cannot be turned into a configuration is passed over without a word, so one
    // broken tab does not block the others.
    if (auto config = tab->Config(user, identity)) logins.push_back(std::move(*config));
  }
  if (!logins.empty()) return logins;
  if (relay_id.empty()) return base::Fail(ErrNotLoggedInAtARelay);
  return base::Fail(base::Errorf(
      "This viewer is not logged in at {}. Log in in the viewer's Settings.", relay_id));
}

base::Result<ViewerState> parseViewerState(std::string_view data) {
  auto decoded = json::Decode<ViewerState>(data);
  if (!decoded) return base::Fail(decoded.error());
  ViewerState s = std::move(*decoded);
  // Surplus tabs are cut, not refused: of six, the first four stay.
  if (s.More.size() > kMaxMoreTabs) s.More.resize(kMaxMoreTabs);
  for (ViewerState& tab : s.More) tab.More.clear();
  return s;
}

std::string encodeViewerState(const ViewerState& s) { return json::Encode(s, 2); }

base::Result<ViewerState> LoadViewerState(const std::filesystem::path& directory) {
  auto data = files::ReadFile(directory / kRelayStateFile, kMaxRelayState);
  if (!data) {
    if (base::IsNotExist(data.error())) return ViewerState{};
    // ReadFile's only failure without an errno is the size limit.
    if (data.error().As<base::SysErrno>() == nullptr) return base::Fail(ErrRelayStateTooLarge);
    return base::Fail(data.error());
  }
  return parseViewerState(*data);
}

base::Status saveViewerState(const std::filesystem::path& directory, const ViewerState& s) {
  return files::WriteAtomic(directory / kRelayStateFile, encodeViewerState(s), files::kSecretFile,
                            ".relay-");
}

// Slot 0 is the top-level record and slot k is More[k - 1]. An incoming More is dropped first, so
// a tab never carries tabs of its own.
ViewerState withSlot(const ViewerState& file, int slot, ViewerState record) {
  record.More.clear();
  if (slot <= 0) {
    record.More = file.More;
    return record;
  }
  ViewerState out = file;
  auto k = static_cast<std::size_t>(slot);
  // Empty tabs fill the gap: slot 3 in a file without More makes three entries, the first two
  // empty. Positions carry the tab numbers, so only empty tabs at the end may be removed.
  if (out.More.size() < k) out.More.resize(k);
  out.More[k - 1] = std::move(record);
  while (!out.More.empty() && out.More.back().Empty()) out.More.pop_back();
  return out;
}

base::Status StateFile::Save(int slot, const ViewerState& record) {
  // The mutex and the file lock are both held from before the read until after the write. If the
  // read came earlier, a tab saved by another writer in between would be overwritten with its old
  // content.
  std::lock_guard lock(mu_);
  QUARN_ASSIGN_OR_RETURN(files::FileLock held,
                         files::FileLock::Acquire(directory_ / kRelayStateLock));
  // A file that cannot be read is replaced by this write.
  ViewerState current = LoadViewerState(directory_).value_or(ViewerState{});
  return saveViewerState(directory_, withSlot(current, slot, record));
}

}  // namespace quarn::relay
