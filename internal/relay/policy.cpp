// What the relay grants this viewer on the LAN: from the live control
// connection of a tab, or asked on a short "viewer_policy" connection.
#include <utility>

#include "internal/relay/handshake_internal.h"
#include "internal/relay/link.h"
#include "internal/relay/viewer_internal.h"

namespace quarn::relay {

// Checks run from local to remote: a missing login or an unreadable relay string fails before
// anything is dialled. The connection serves a single question and is closed once the first reply
// is in.
base::Result<Credentials> SavedPolicy(const base::Context& ctx,
                                      const std::filesystem::path& directory,
                                      const base::tls::KeyPair& identity, base::Clock* clock) {
  QUARN_ASSIGN_OR_RETURN(ViewerState saved, LoadViewerState(directory));
  // Only the top-level record, tab 1, is asked about.
  saved.More.clear();
  if (!saved.LoggedIn()) return base::Fail(ErrNoSavedLogin);
  QUARN_ASSIGN_OR_RETURN(Endpoint endpoint, ParseViewerString(saved.Relay));
  QUARN_ASSIGN_OR_RETURN(Identity id,
                         IdentityOf(identity.Key(), {identity.CertDER()}, identity.Cert()));
  Hello hello;
  hello.Role = "viewer_policy";
  QUARN_ASSIGN_OR_RETURN(Opened opened,
                         open(ctx, endpoint, id, std::move(hello), {.Clock = clock}));
  opened.WS->Close();
  // A relay that answers with another type, such as "ok", does not know this role.
  if (opened.Reply.Type != "policy") return base::Fail(ErrNoPolicyRole);
  return credentials(id, saved.Email, "", opened.Reply,
                     clock != nullptr ? *clock : base::RealClock());
}

base::Result<Credentials> Link::LANPolicy(const base::Context& ctx) {
  std::shared_ptr<Viewer> live;
  {
    // The lock covers only the copy of the pointer. The copy keeps the viewer alive while it is
    // queried without mu_ held.
    std::lock_guard lock(mu_);
    live = viewer_;
  }
  if (live && !live->Done().Done()) {
    Credentials c = live->Current();
    c.LANAccess = live->LANAccess();
    return c;
  }
  return SavedPolicy(ctx, directory_, base_, &clock_);
}

}  // namespace quarn::relay
