#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterAssistKinds(KindTable&) {}

}  // namespace quarn::proto
