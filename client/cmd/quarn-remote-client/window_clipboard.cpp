// The clipboard exchange of a session window and pasting into its fields.
#include "client/cmd/quarn-remote-client/window.h"

namespace quarn::remote_client {

void WindowLoop::CopyLocal(std::string_view) {}
void WindowLoop::MakePasteResults() {}
void WindowLoop::Clipboard() {}

}  // namespace quarn::remote_client
