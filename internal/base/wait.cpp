/*
 * Blocks a thread until one of several sources yields something: it tries them in order, registers
 * a shared wake flag with them, tries again, and sleeps only when that too finds nothing.
 */
#include "internal/base/wait.h"

#include <condition_variable>
#include <memory>

namespace quarn::base {

namespace {

struct WaitFlag {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Woken = false;
};

std::optional<std::size_t> tryEach(std::span<Waitable* const> sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] != nullptr && sources[i]->TryTake()) return i;
  }
  return std::nullopt;
}

}  // namespace

std::size_t WaitAny(std::span<Waitable* const> sources) {
  if (auto got = tryEach(sources)) return *got;
  // Each wake callback holds its own reference, so the flag lasts as long as any source keeps one.
  auto flag = std::make_shared<WaitFlag>();
  std::vector<std::uint64_t> ids(sources.size());
  for (;;) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] == nullptr) continue;
      ids[i] = sources[i]->Watch([flag] {
        std::lock_guard lock(flag->Mu);
        flag->Woken = true;
        flag->Cv.notify_all();
      });
    }
    // Tried again once watched: what arrived before the watch wakes nobody.
    std::optional<std::size_t> got = tryEach(sources);
    if (!got) {
      std::unique_lock lock(flag->Mu);
      // A wake that came before this line left Woken set, so the wait returns at once.
      flag->Cv.wait(lock, [&] { return flag->Woken; });
      flag->Woken = false;
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] != nullptr) sources[i]->Unwatch(ids[i]);
    }
    if (!got) got = tryEach(sources);
    if (got) return *got;
  }
}

}  // namespace quarn::base
