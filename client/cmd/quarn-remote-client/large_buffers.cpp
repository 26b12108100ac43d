#include "client/cmd/quarn-remote-client/large_buffers.h"

#include <malloc.h>

namespace quarn::remote_client {

bool KeepLargeBuffersMapped() {
#if defined(__GLIBC__)
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBufferBytes)) == 1;
#else
  return false;
#endif
}

}  // namespace quarn::remote_client
