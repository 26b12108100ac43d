#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterAIKinds(KindTable&) {}

}  // namespace quarn::proto
