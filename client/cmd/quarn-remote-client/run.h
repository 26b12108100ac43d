// The viewer's start sequence after its options are valid.
#pragma once

#include "client/cmd/quarn-remote-client/options.h"
#include "internal/base/error.h"

namespace quarn::remote_client {

// Opens the state directory, the stores and the windows and waits until the
// last window has closed; its error ends the process with status 1.
base::Status Run(const LinuxOptions& options);

}  // namespace quarn::remote_client
