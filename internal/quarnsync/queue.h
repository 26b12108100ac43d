// The jobs a link's sending task works through: one per name (names compared
// in lower case), in arrival order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarn::quarnsync {

// A file opened for sending: read twice, once for its SHA-256 and once for
// its chunks.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Goes back to the start.
  virtual base::Status Rewind() = 0;
  virtual void Close() = 0;
};

struct OpenedFile {
  std::unique_ptr<SourceFile> File;
  std::int64_t Size = 0;
};

using OpenFunc = std::function<base::Result<OpenedFile>()>;

// One unit of work.
struct Job {
  std::string Name;                // in the caller's spelling
  bool Remove = false;             // tell the other end to remove the name instead
  std::uint64_t Distribution = 0;  // the caller's number, copied into its reports
  OpenFunc Open;
};

// Names waiting at most.
inline constexpr std::size_t kMaxQueued = 512;

class Queue {
 public:
  // Queues the job under its lower-cased name. A job already waiting under
  // that key is replaced and keeps its place; otherwise a new key is refused
  // (false) when kMaxQueued keys wait.
  bool Push(Job job);
  // The first job in order; waits for one while the queue is empty, nullopt
  // once ctx ends.
  std::optional<Job> Pop(const base::Context& ctx);
  // Whether a job for the name (in any letter case) waits.
  bool Waiting(std::string_view name);

 private:
  std::mutex mu_;
  std::deque<std::string> order_;    // guarded by mu_
  std::map<std::string, Job> jobs_;  // guarded by mu_
  base::Chan<char> wake_{1};
};

// The key of a sync name: its lower-case form.
std::string NameKey(std::string_view name);
// Whether NameKey(name) == key, without building NameKey(name).
bool HasNameKey(std::string_view name, std::string_view key);

}  // namespace quarn::quarnsync
