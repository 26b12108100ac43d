#include "client/cmd/quarn-remote-client/computers_layout.h"

#include <imgui.h>

#include "client/cmd/quarn-remote-client/identity_warning.h"

namespace quarn::remote_client {

// Until the page frame is built: the identity warning and the status line.
std::optional<discovery::Service> Layout(DiscoveryUI& page, const toolkit::Metric& m,
                                         const PageArea& area, const std::string& status,
                                         std::string_view /*search*/) {
  UpdateIdentityWarning(page);
  ImGui::SetCursorPos(ImVec2(area.X, area.Y));
  IdentityWarning(page, m, area.Width);
  if (!page.WarningOnly && !status.empty()) ImGui::TextUnformatted(status.c_str());
  return std::nullopt;
}

}  // namespace quarn::remote_client
