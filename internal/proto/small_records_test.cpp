#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"
#include "internal/proto/proto_test_util.h"

namespace quarn::proto {
namespace {

using testing::ReadBytes;

base::Bytes smallRecordsPointerFrame(std::int32_t x) {
  Pointer p;
  p.X = x;
  p.Y = 2;
  p.Generation = 3;
  return *EncodeFrame(p);
}

TEST(SmallRecordsTest, AReadRecordTakesTheBlockOfOneFreedBefore) {
  // Under the address sanitizer the heap never hands a freed block out again
  // at once, so the same address shows the record came from the cache.
  auto first = ReadBytes(smallRecordsPointerFrame(1));
  ASSERT_TRUE(first);
  const void* block = first->get();
  first->reset();
  auto second = ReadBytes(smallRecordsPointerFrame(2));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), block);
  const auto* p = MessageAs<Pointer>(*second);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->X, 2);
  EXPECT_EQ(p->Generation, 3u);
}

TEST(SmallRecordsTest, RecordsCrossThreadsAndEndingThreadsGiveTheirBlocksBack) {
  // Records read on one thread and freed on another, more than a thread
  // keeps; the leak checker at exit sees any block an ended thread kept.
  std::vector<MessagePtr> read;
  std::jthread reader([&] {
    for (int i = 0; i < 100; ++i) {
      auto m = ReadBytes(smallRecordsPointerFrame(i));
      ASSERT_TRUE(m);
      read.push_back(std::move(*m));
    }
  });
  reader.join();
  ASSERT_EQ(read.size(), 100u);
  std::jthread freer([&] {
    for (int i = 0; i < 100; ++i) {
      const auto* p = MessageAs<Pointer>(read[static_cast<std::size_t>(i)]);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->X, i);
    }
    read.clear();
    // Blocks this thread cached are used again here.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ReadBytes(smallRecordsPointerFrame(i)));
  });
}

}  // namespace
}  // namespace quarn::proto
