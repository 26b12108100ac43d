#include "client/cmd/quarn-remote-client/run.h"

namespace quarn::remote_client {

base::Status Run(const LinuxOptions& options) {
  QUARN_ASSIGN_OR_RETURN(auto directory, ViewerDirectory(options));
  (void)directory;
  // The PIN lock, identity, stores, services and windows follow here.
  return base::Fail("the viewer's windows are not built yet");
}

}  // namespace quarn::remote_client
