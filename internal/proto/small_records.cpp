// The per-thread cache of blocks behind the small records' operator new.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <new>

#include "internal/proto/message.h"

namespace quarn::proto::detail {

namespace {

// Enough for a burst of input held in a channel; 2 KiB per thread at most.
constexpr std::size_t kCachedRecords = 32;

struct FreeBlock {
  FreeBlock* Next;
};

struct RecordCache {
  FreeBlock* Head = nullptr;
  std::size_t Count = 0;
  bool DrainArmed = false;
  // The thread is ending: blocks go straight back to the heap.
  bool Closed = false;
};

// Trivial, so that the hot path reads it without a guard.
constinit thread_local RecordCache tl_record_cache;

// Frees the thread's cached blocks when the thread ends; touched once per
// thread, when the first block is cached.
struct RecordCacheDrain {
  bool Armed = false;
  ~RecordCacheDrain() {
    RecordCache& c = tl_record_cache;
    c.Closed = true;
    while (c.Head != nullptr) {
      FreeBlock* b = c.Head;
      ASAN_UNPOISON_MEMORY_REGION(b, kSmallRecordBytes);
      c.Head = b->Next;
      ::operator delete(b, kSmallRecordBytes);
    }
    c.Count = 0;
  }
};
thread_local RecordCacheDrain tl_record_cache_drain;

static_assert(sizeof(FreeBlock) <= kSmallRecordBytes);

}  // namespace

void* newSmallRecord() {
  RecordCache& c = tl_record_cache;
  if (FreeBlock* b = c.Head; b != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(b, kSmallRecordBytes);
    c.Head = b->Next;
    --c.Count;
    return b;
  }
  return ::operator new(kSmallRecordBytes);
}

void deleteSmallRecord(void* p) noexcept {
  if (p == nullptr) return;
  RecordCache& c = tl_record_cache;
  if (c.Closed || c.Count == kCachedRecords) {
    ::operator delete(p, kSmallRecordBytes);
    return;
  }
  if (!c.DrainArmed) {
    c.DrainArmed = true;
    tl_record_cache_drain.Armed = true;  // registers its destructor for this thread
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->Next = c.Head;
  c.Head = b;
  ++c.Count;
  // A record used after it was freed is still caught by the address sanitizer.
  ASAN_POISON_MEMORY_REGION(b, kSmallRecordBytes);
}

}  // namespace quarn::proto::detail
