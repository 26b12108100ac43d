// Writing "relay.json": the whole record atomically, and one tab's record
// merged into the file under a lock that other processes honour too.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/relay/relay_state.h"

namespace quarn::relay {

// The lock file beside "relay.json": the state file itself is replaced by
// rename, so it cannot carry the lock.
inline constexpr const char* kRelayStateLock = "relay.json.lock";

// The file's bytes as a record: "more" cut to four tabs, their own "more"
// dropped.
base::Result<ViewerState> parseViewerState(std::string_view data);
// Indented by two spaces, no final line break.
std::string encodeViewerState(const ViewerState& s);
// Replaces "relay.json" through a ".relay-" temporary file (mode 0600).
base::Status saveViewerState(const std::filesystem::path& directory, const ViewerState& s);
// The file's record with `record` put into tab slot 0 to 4.
ViewerState withSlot(const ViewerState& file, int slot, ViewerState record);

// The state file of one set of tabs. Save serialises the read-modify-write
// with a mutex in this process and an advisory lock across processes.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path directory) : directory_(std::move(directory)) {}
  const std::filesystem::path& Directory() const { return directory_; }
  // Puts `record` into the slot; an unreadable file is replaced.
  base::Status Save(int slot, const ViewerState& record);

 private:
  const std::filesystem::path directory_;
  std::mutex mu_;
};

}  // namespace quarn::relay
