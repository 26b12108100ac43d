#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterInputKinds(KindTable&) {}

}  // namespace quarn::proto
