/*
 * Pins two process-wide glibc malloc settings; with another C library it changes nothing and
 * returns false.
 */
#include "client/cmd/quarn-remote-client/large_buffers.h"

#include <malloc.h>

namespace quarn::remote_client {

bool KeepLargeBuffersMapped() {
#if defined(__GLIBC__)
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBufferBytes)) == 1;
  // Tried even when the threshold was refused.
  const bool shared = mallopt(M_ARENA_MAX, kHeapArenas) == 1;
  return mapped && shared;
#else
  return false;
#endif
}

}  // namespace quarn::remote_client
