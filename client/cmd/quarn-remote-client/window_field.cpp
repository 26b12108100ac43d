// The address field's actions and the Helvo lookups of a window.
#include "client/cmd/quarn-remote-client/window.h"

namespace quarn::remote_client {

void WindowLoop::ConnectFromField() {}
void WindowLoop::SetAddress(std::string_view text) {
  v_.Lookups.Cancel();
  v_.SearchInput = false;
  v_.Address.SetText(text);
  v_.FieldValue = std::string(text);
}
void WindowLoop::openTarget(ConnectionTarget, std::string) {}
void WindowLoop::openAddress(std::string_view) {}
base::Result<ConnectionTarget> WindowLoop::sessionTarget() const { return v_.Window->Target(); }
void WindowLoop::acceptHelvo(HelvoFound) {}
void WindowLoop::AddressField() {}

}  // namespace quarn::remote_client
