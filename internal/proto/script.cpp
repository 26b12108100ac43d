#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterScriptKinds(KindTable&) {}

}  // namespace quarn::proto
