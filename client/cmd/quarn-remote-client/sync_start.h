// Folder sync's start: the program's one sync service on "Quarn Sync" in
// the user's home directory, made before the relay links and the first
// window. A folder that cannot be prepared does not stop the viewer: the
// service is made anyway and shows why in its panel and for each computer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "client/cmd/quarn-remote-client/run.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// The user's home directory from the environment; "$HOME is not defined"
// when it is unset or empty.
base::Result<std::string> UserHome();

// The directory that holds "Quarn Sync": `home` with every link resolved,
// once "Quarn Sync" and its "inbound" exist there (made with mode 0700
// where missing; a link at either level is refused). A home that is empty
// or not absolute fails with "home directory is unavailable".
base::Result<std::string> LinuxSyncBase(std::string_view home);

struct SyncStartOptions {
  // The home directory; UserHome when empty.
  std::function<base::Result<std::string>()> Home;
  // The service's quiet time for changed files and its clock; its
  // defaults (2 s, the real clock) when zero and null.
  std::chrono::nanoseconds Settle{0};
  base::Clock* Clock = nullptr;
};

// RunEnvironment::Sync: makes the service with the stored priority, hands
// it to the application (sessions are then dialled with sync channels and
// attached to it), and starts the task that redraws the windows once per
// event of the service; stopping the returned service ends that task.
ServiceStart SyncStart(SyncStartOptions options = {});

}  // namespace quarn::remote_client
