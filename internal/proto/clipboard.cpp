#include "internal/proto/kinds.h"

namespace quarn::proto {

void RegisterClipboardKinds(KindTable&) {}

}  // namespace quarn::proto
