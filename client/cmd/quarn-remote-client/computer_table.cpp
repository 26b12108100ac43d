#include "client/cmd/quarn-remote-client/computer_table.h"

namespace quarn::remote_client {

// The table is built later; until then the page has only its cards.
void SetListMode(DiscoveryUI& page, bool list) { page.ListMode = list; }

void ComputerTable(DiscoveryUI& /*page*/, const toolkit::Metric& /*m*/,
                   std::span<const discovery::Service> /*shown*/,
                   std::optional<discovery::Service>& /*connect*/, ImVec2 /*size*/) {}

void ProfileTooltip(DiscoveryUI& /*page*/, const toolkit::Metric& /*m*/, const PageArea& /*area*/) {
}

}  // namespace quarn::remote_client
