#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/proto/core_messages.h"
#include "internal/proto/frame.h"
#include "internal/proto/input_messages.h"
#include "internal/proto/proto_test_util.h"
#include "internal/proto/sync.h"
#include "internal/proto/video_control.h"
#include "internal/testkit/memory_stream.h"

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

// One record of each kind that a session sends or reads by the thousand.
std::vector<MessagePtr> smallRecordsOfEachKind() {
  std::vector<MessagePtr> out;
  auto key = std::make_unique<Key>();
  key->VirtualKey = 0x41;
  key->Down = true;
  out.push_back(std::move(key));
  auto pointer = std::make_unique<Pointer>();
  pointer->X = 5;
  out.push_back(std::move(pointer));
  auto wheel = std::make_unique<Wheel>();
  wheel->DeltaY = -120;
  out.push_back(std::move(wheel));
  auto ack = std::make_unique<KeyframeReq>();
  ack->AckSeq = 9;
  out.push_back(std::move(ack));
  auto ping = std::make_unique<Ping>();
  ping->ID = 3;
  out.push_back(std::move(ping));
  auto pong = std::make_unique<Pong>();
  pong->ID = 3;
  out.push_back(std::move(pong));
  auto cursor = std::make_unique<CursorPos>();
  cursor->Visible = true;
  out.push_back(std::move(cursor));
  auto exact_ack = std::make_unique<ExactAck>();
  exact_ack->Seq = 4;
  out.push_back(std::move(exact_ack));
  auto sync_ack = std::make_unique<SyncAck>();
  sync_ack->ID = 2;
  out.push_back(std::move(sync_ack));
  auto point = std::make_unique<Point>();
  point->Action = PointAction::kDragMove;
  point->X = -7;
  point->Generation = 11;
  out.push_back(std::move(point));
  return out;
}

TEST(SmallRecordsTest, EachSmallKindIsReadIntoTheBlockOfTheOneFreedBefore) {
  for (const MessagePtr& m : smallRecordsOfEachKind()) {
    SCOPED_TRACE(static_cast<int>(m->Type()));
    testkit::MemoryStream out;
    ASSERT_TRUE(WriteMsg(out, *m));
    ASSERT_TRUE(WriteMsg(out, *m));
    EXPECT_EQ(out.Writes(), 2) << "one write call per frame";
    testkit::MemoryStream in(out.Written());
    auto first = ReadMsg(in);
    ASSERT_TRUE(first) << first.error().Message();
    const void* block = first->get();
    first->reset();
    auto second = ReadMsg(in);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->get(), block);
    EXPECT_EQ((*second)->Type(), m->Type());
    EXPECT_EQ(testing::PayloadOf(**second), testing::PayloadOf(*m));
    auto end = ReadMsg(in);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
  }
}

}  // namespace
}  // namespace quarn::proto
