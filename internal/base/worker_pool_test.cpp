#include "internal/base/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn::base {
namespace {

using namespace std::chrono_literals;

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

// A pool that grows with waiting tasks never passes its bound, names its
// threads, and lets idle ones go; a later task brings one back.
TEST(WorkerPoolTest, AGrowingPoolStaysWithinItsBoundAndShrinksWhenIdle) {
  WorkerPool pool(PoolOptions{.Workers = 2, .Name = "test-workers", .IdleExit = 50ms});
  EXPECT_EQ(pool.Threads(), 0) << "no thread before the first task";
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  bool open = false;
  std::vector<std::string> names;
  auto batch = pool.Run(5, [&](std::size_t) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mu);
    names.emplace_back(name);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open || running == 2; });
    open = true;
    cv.notify_all();
    --running;
  });
  ASSERT_TRUE(batch);
  batch->Wait();
  EXPECT_EQ(most, 2);
  EXPECT_LE(pool.Threads(), 2);
  ASSERT_EQ(names.size(), 5u);
  for (const std::string& name : names) EXPECT_EQ(name, "test-workers");

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool.Threads(), 0) << "idle threads end";
  std::atomic<bool> ran{false};
  auto again = pool.Submit([&] { ran = true; });
  ASSERT_TRUE(again);
  again->Wait();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace quarn::base
