// The window's actions at the start of a frame: the clicks of the last
// frame, the exchange with the settings page, saving the choices.
#include "client/cmd/quarn-remote-client/window.h"

namespace quarn::remote_client {

void WindowLoop::saveChoices() {}
void WindowLoop::SyncSettings() {}
void WindowLoop::Buttons() {}

}  // namespace quarn::remote_client
