#include "client/cmd/quarn-remote-client/large_buffers.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_LARGE_BUFFERS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_LARGE_BUFFERS_SANITIZED 1
#endif
#endif

namespace quarn::remote_client {
namespace {

#if !defined(QUARN_LARGE_BUFFERS_SANITIZED) && defined(__GLIBC__)

constexpr std::size_t kPictureBytes = std::size_t{1920} * 1080 * 4;

// Through a volatile pointer, so the compiler keeps every allocation.
void* (*volatile largeBuffersMalloc)(std::size_t) = std::malloc;

// In a child process (the allocator's settings are the process's): frees a
// picture-sized block, allocates another and exits 0 when that one has a
// mapping of its own, 1 when it came from the heap.
[[noreturn]] void secondPictureMapped(bool keep_mapped) {
  if (keep_mapped && !KeepLargeBuffersMapped()) std::_Exit(2);
  void* first = largeBuffersMalloc(kPictureBytes);
  std::memset(first, 1, kPictureBytes);
  std::free(first);
  const std::size_t before = mallinfo2().hblks;
  void* second = largeBuffersMalloc(kPictureBytes);
  std::memset(second, 1, kPictureBytes);
  const bool mapped = mallinfo2().hblks == before + 1;
  std::free(second);
  std::_Exit(mapped ? 0 : 1);
}

// In a child process: eight threads each allocate and hold a block, then
// the allocator's own report counts its heaps; exits 0 when they stayed
// within kHeapArenas, 1 when there were more.
[[noreturn]] void threadsShareArenas(bool tuned) {
  if (tuned && !KeepLargeBuffersMapped()) std::_Exit(2);
  std::vector<void*> held(8);
  std::vector<std::thread> threads;
  for (void*& block : held) {
    threads.emplace_back([&block] {
      block = largeBuffersMalloc(64);
      std::memset(block, 1, 64);
    });
  }
  for (std::thread& t : threads) t.join();
  char* report = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&report, &size);
  if (out == nullptr || malloc_info(0, out) != 0) std::_Exit(3);
  std::fclose(out);
  int heaps = 0;
  for (const char* p = report; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++heaps;
  std::_Exit(heaps <= kHeapArenas ? 0 : 1);
}
#endif

TEST(LargeBuffersTest, PicturesAfterTheFirstKeepAMappingOfTheirOwn) {
#if defined(QUARN_LARGE_BUFFERS_SANITIZED) || !defined(__GLIBC__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#else
  // Without the setting glibc serves the second picture from its heap,
  // where freed space stays resident: the fault this setting mends.
  EXPECT_EXIT(secondPictureMapped(false), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(secondPictureMapped(true), testing::ExitedWithCode(0), "");
#endif
}

TEST(LargeBuffersTest, ThreadsShareTwoHeapArenas) {
#if defined(QUARN_LARGE_BUFFERS_SANITIZED) || !defined(__GLIBC__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#else
  // Without the setting each new thread gets an arena of its own.
  EXPECT_EXIT(threadsShareArenas(false), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(threadsShareArenas(true), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace quarn::remote_client
