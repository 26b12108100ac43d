// Whole pictures (8 MiB at 1920x1080) are allocated and freed by every
// session. glibc raises its mmap threshold past the size of each large
// block it frees, so after the first one such pictures come from the heap
// arenas, whose freed space is kept rather than given back: the resident
// memory then grows with each reconnect. A fixed threshold keeps every
// large buffer in a mapping of its own, returned to the system when freed.
//
// glibc also gives each new thread a heap arena of its own, up to eight per
// core, and every session starts threads; each arena keeps the free space
// its thread left. Two shared arenas keep the resident memory flat across
// reconnects (a 12-minute soak: +4.7 % peak and flat at the end with two,
// +6.8 % peak and still rising with glibc's default).
#pragma once

#include <cstddef>

namespace quarn::remote_client {

// Blocks of at least this size get a mapping of their own.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;
// Heap arenas the threads share.
inline constexpr int kHeapArenas = 2;

// Fixes the allocator's mmap threshold at kLargeBufferBytes (and with it
// its trim threshold, which stops following it) and its arenas at
// kHeapArenas. Once, at program start, before any thread. False where the
// allocator takes no such setting.
bool KeepLargeBuffersMapped();

}  // namespace quarn::remote_client
