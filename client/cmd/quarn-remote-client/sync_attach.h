// The session engine's folder-sync parts over the program's sync service:
// every attached connection becomes an agent of the service, and the
// engine's input notes and sync answers reach it.
#pragma once

#include <memory>

#include "client/internal/viewer/parts.h"
#include "internal/quarnsync/viewer.h"

namespace quarn::remote_client {

// The attach options' Sync over the program's one sync service.
std::shared_ptr<viewer::SyncViewer> SyncAttach(std::shared_ptr<quarnsync::Viewer> sync);

}  // namespace quarn::remote_client
