#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterVideoControlKinds(KindTable&) {}

}  // namespace quarn::proto
