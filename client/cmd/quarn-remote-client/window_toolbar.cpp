// The window's top band: title bar, toolbar, full-screen bar and reveal.
#include "client/cmd/quarn-remote-client/window.h"

namespace quarn::remote_client {

void WindowLoop::LaunchShell(std::string_view, std::string_view) {}
void WindowLoop::AskAdminRights() {}

}  // namespace quarn::remote_client
