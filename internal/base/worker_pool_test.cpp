#include "internal/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn::base {
namespace {

TEST(WorkerPoolTest, RunsEveryIndexOnceAndWaitSeesTheResults) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.Size(), 3);
  std::vector<int> hits(1000, 0);  // each index written by its own task only
  auto batch = pool.Run(hits.size(), [&](std::size_t i) { hits[i] += static_cast<int>(i) + 1; });
  ASSERT_TRUE(batch);
  batch->Wait();
  EXPECT_TRUE(batch->Done());
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i], static_cast<int>(i) + 1);

  auto none = pool.Run(0, [](std::size_t) { ADD_FAILURE() << "ran a task of an empty batch"; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Done());
  none->Wait();
  EXPECT_TRUE(Batch().Done());
}

// Every worker runs at once, and never more than the pool holds.
TEST(WorkerPoolTest, RunsAsManyTasksAtOnceAsItHasWorkers) {
  WorkerPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  bool open = false;
  auto batch = pool.Run(9, [&](std::size_t) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    // The first three hold their workers until all three run together.
    cv.wait(lock, [&] { return open; });
    --running;
  });
  ASSERT_TRUE(batch);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 3; });
    open = true;
    cv.notify_all();
  }
  batch->Wait();
  EXPECT_EQ(most, 3);
}

TEST(WorkerPoolTest, OneWorkerRunsTasksInOrderAcrossBatches) {
  WorkerPool pool(0);  // taken as one
  ASSERT_EQ(pool.Size(), 1);
  std::vector<int> order;  // touched by the single worker only
  std::vector<Batch> batches;
  for (int b = 0; b < 3; ++b) {
    auto batch =
        pool.Run(3, [&, b](std::size_t i) { order.push_back(b * 10 + static_cast<int>(i)); });
    ASSERT_TRUE(batch);
    batches.push_back(*batch);
  }
  auto last = pool.Submit([&] { order.push_back(99); });
  ASSERT_TRUE(last);
  last->Wait();
  for (const Batch& b : batches) EXPECT_TRUE(b.Done());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 10, 11, 12, 20, 21, 22, 99}));
}

TEST(WorkerPoolTest, CloseRefusesNewTasksAndStillRunsQueuedOnes) {
  std::atomic<int> ran{0};
  std::optional<Batch> queued;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  {
    WorkerPool pool(1);
    // The worker is held busy so that the next batch stays queued.
    auto busy = pool.Submit([&] {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++ran;
    });
    ASSERT_TRUE(busy);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    auto b = pool.Run(5, [&](std::size_t) { ++ran; });
    ASSERT_TRUE(b);
    queued = *b;
    pool.Close();
    pool.Close();  // a second Close does nothing
    auto late = pool.Submit([&] { ran += 100; });
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(ErrPoolClosed));
    EXPECT_FALSE(queued->Done());
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  }  // the destructor drains the queue and joins
  EXPECT_EQ(ran.load(), 6);
  EXPECT_TRUE(queued->Done());
  queued->Wait();  // the batch outlives its pool
}

}  // namespace
}  // namespace quarn::base
