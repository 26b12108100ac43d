#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterShellKinds(KindTable&) {}

}  // namespace quarn::proto
