/*
 * Checks the queue's order, replacement, limit and waiting. The first two tests run on one thread;
 * the last lets a second thread pop while this one pushes or cancels.
 */
#include "internal/quarnsync/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quarn::quarnsync {
namespace {

using namespace std::chrono_literals;

// Open stays empty, as these tests only look at the queue and open no file.
Job queueJob(std::string name, std::uint64_t distribution = 0, bool remove = false) {
  return Job{.Name = std::move(name), .Remove = remove, .Distribution = distribution};
}

TEST(QueueTest, SameNameInAnyCaseReplacesTheJobInItsPlace) {
  Queue q;
  ASSERT_TRUE(q.Push(queueJob("a.txt", 1)));
  ASSERT_TRUE(q.Push(queueJob("Report.pdf", 2)));
  ASSERT_TRUE(q.Push(queueJob("z.txt", 3)));
  ASSERT_TRUE(q.Push(queueJob("REPORT.PDF", 4, true)));
  EXPECT_TRUE(q.Waiting("report.pdf"));
  EXPECT_FALSE(q.Waiting("report.pd"));

  const base::Context bg = base::Context::Background();
  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (int i = 0; i < 3; ++i) {
    std::optional<Job> j = q.Pop(bg);
    ASSERT_TRUE(j);
    order.emplace_back(j->Name, j->Distribution);
    EXPECT_EQ(j->Remove, j->Name == "REPORT.PDF");
  }
  // The replacement comes out second, in the place of "Report.pdf", with its own spelling, number
  // and removal flag.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"a.txt", 1}, {"REPORT.PDF", 4}, {"z.txt", 3}}));
  EXPECT_FALSE(q.Waiting("z.txt"));
}

TEST(QueueTest, TheFiveHundredThirteenthNameIsRefusedButReplacingStillWorks) {
  Queue q;
  for (std::size_t i = 0; i < kMaxQueued; ++i) {
    ASSERT_TRUE(q.Push(queueJob("f" + std::to_string(i)))) << i;
  }
  EXPECT_FALSE(q.Push(queueJob("one-more")));
  EXPECT_FALSE(q.Waiting("one-more"));
  // "f7" already waits, so this replaces a job and the count stays at 512.
  EXPECT_TRUE(q.Push(queueJob("F7", 9)));
  // After one leaves, a new name fits again.
  ASSERT_TRUE(q.Pop(base::Context::Background()));
  EXPECT_TRUE(q.Push(queueJob("one-more")));
}

TEST(QueueTest, PopWaitsForAJobOrTheEnd) {
  Queue q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<Job> got;
  std::jthread popper([&] { got = q.Pop(ctx); });
  ASSERT_TRUE(q.Push(queueJob("late.txt")));
  // The popping thread writes got without a lock, so it is joined before got is read.
  popper.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "late.txt");

  std::jthread waiter([&] { got = q.Pop(ctx); });
  // The cancel may come before Pop starts or while it waits; both end in nullopt.
  cancel();
  waiter.join();
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace quarn::quarnsync
