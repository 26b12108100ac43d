#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterWorkflowKinds(KindTable&) {}

}  // namespace quarn::proto
