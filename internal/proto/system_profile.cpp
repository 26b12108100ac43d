#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterProfileKinds(KindTable&) {}

}  // namespace quarn::proto
