/*
 * Checks a bounded task pool, built from a worker count and a queue limit, through posting,
 * draining and stopping. Latches hold a single worker in place, so the queue's state can be
 * checked without relying on timing.
 */
#include "ardentis/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

using ardentis::TaskPool;

TEST(TaskPool, RunsEveryPostedTaskAndDrainWaitsForThem) {
  // The limit of 1000 is above the 500 posts, so none is refused however slowly the workers run.
  TaskPool pool(2, 1000);
  std::atomic<int> done{0};
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.post([&] { done.fetch_add(1); }));
  pool.drain();
  EXPECT_EQ(done.load(), 500);
  // Tasks that post further tasks are waited for as well.
  ASSERT_TRUE(pool.post([&] { pool.post([&] { done.fetch_add(1); }); }));
  pool.drain();
  EXPECT_EQ(done.load(), 501);
}

TEST(TaskPool, FullQueueRefusesInsteadOfGrowing) {
  TaskPool pool(1, 2);
  std::latch started(1), release(1);
  ASSERT_TRUE(pool.post([&] {
    started.count_down();
    release.wait();
  }));
  started.wait();  // the worker holds the first task; the queue is empty again
  EXPECT_TRUE(pool.post([] {}));
  EXPECT_TRUE(pool.post([] {}));
  // The running task does not count towards the limit of 2, so this fourth post is the first one
  // refused.
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_EQ(pool.queued(), 2u);
  release.count_down();
  pool.drain();
  EXPECT_EQ(pool.queued(), 0u);
  EXPECT_TRUE(pool.post([] {}));
}

TEST(TaskPool, ThrowingTaskDoesNotStopTheWorker) {
  TaskPool pool(1, 10);
  std::atomic<int> done{0};
  pool.post([] { throw std::runtime_error("x"); });
  // With a single worker, this task can run only if that worker outlived the exception.
  pool.post([&] { done = 1; });
  pool.drain();
  EXPECT_EQ(done.load(), 1);
}

TEST(TaskPool, StopRunsQueuedTasksThenRefuses) {
  std::atomic<int> done{0};
  {
    TaskPool pool(1, 100);
    std::latch release(1);
    pool.post([&] { release.wait(); });
    for (int i = 0; i < 10; ++i) pool.post([&] { done.fetch_add(1); });
    release.count_down();
    pool.stop();
    EXPECT_EQ(done.load(), 10);
    EXPECT_FALSE(pool.post([&] { done.fetch_add(1); }));
    pool.stop();  // idempotent
  }
  EXPECT_EQ(done.load(), 10);
}
