#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterPresentationKinds(KindTable&) {}

}  // namespace quarn::proto
