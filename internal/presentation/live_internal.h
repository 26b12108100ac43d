// The live share's thread as the Sender keeps it.
#pragma once

#include <atomic>
#include <thread>

#include "internal/presentation/sender.h"

namespace quarn::presentation {

struct Sender::LiveTask {
  // Set as the thread's last step: joining it then does not wait.
  std::atomic<bool> Finished{false};
  std::jthread Thread;
};

}  // namespace quarn::presentation
