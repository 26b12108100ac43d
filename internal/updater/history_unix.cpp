#include "internal/updater/history_internal.h"

namespace quarn::updater::internal {

// flock(2) on a descriptor of its own for each call, so that two threads of
// one process exclude each other as two processes do; POSIX record locks
// would not.
base::Result<base::files::FileLock> lockHistory(const std::filesystem::path& lock_path) {
  return base::files::FileLock::Acquire(lock_path);
}

}  // namespace quarn::updater::internal
