#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterSyncKinds(KindTable&) {}

}  // namespace quarn::proto
