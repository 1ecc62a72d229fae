#include "framework/runtime.hpp"

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace fw {
namespace {

using namespace std::chrono_literals;

TEST(ElasticPool, ATaskBlockedOnALongLockDoesNotStarveOthers) {
  ElasticPool pool(ElasticPool::Options{.core_threads = 1, .max_threads = 8});
  std::mutex long_lock;
  std::unique_lock held(long_lock);
  std::atomic<int> blocked_done{0};
  // Both the one core thread and a grown one end up waiting on the lock.
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&] {
      std::lock_guard wait(long_lock);
      ++blocked_done;
    });
  }
  std::promise<void> other;
  auto done = other.get_future();
  pool.spawn([&] { other.set_value(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked_done, 0);
  held.unlock();
}

TEST(ElasticPool, StaysWithinItsLimitAndRunsEverythingQueued) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool(ElasticPool::Options{.core_threads = 1, .max_threads = 3});
    std::latch gate(1);
    for (int i = 0; i < 20; ++i) {
      pool.spawn([&] {
        gate.wait();
        ++ran;
      });
    }
    EXPECT_LE(pool.thread_count(), 3u);
    gate.count_down();
  }  // the destructor runs what is queued
  EXPECT_EQ(ran, 20);
}

TEST(ElasticPool, IdleThreadsBeyondTheCoreLeave) {
  ElasticPool pool(ElasticPool::Options{.core_threads = 1, .max_threads = 4, .idle_timeout = 20ms});
  std::latch all(3);
  for (int i = 0; i < 3; ++i) pool.spawn([&] { all.arrive_and_wait(); });
  for (int i = 0; i < 200 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 1u);
  std::promise<void> again;
  pool.spawn([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ElasticPool, AThrowingTaskDoesNotEndTheWorker) {
  ElasticPool pool(ElasticPool::Options{.core_threads = 1, .max_threads = 1});
  testing::internal::CaptureStderr();
  pool.spawn([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

TEST(Runtime, TimersRunOnceOrRepeatUntilCancelled) {
  Runtime runtime;
  std::promise<void> once;
  runtime.spawn_after(10ms, [&] { once.set_value(); });
  EXPECT_EQ(once.get_future().wait_for(5s), std::future_status::ready);

  std::atomic<int> runs{0};
  std::promise<void> third;
  auto handle = runtime.spawn_every(5ms, [&] {
    if (++runs == 3) third.set_value();
  });
  EXPECT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
  handle.cancel();
  const int at_cancel = runs;
  std::this_thread::sleep_for(100ms);
  // Runs never overlap, so at most the one under way when cancelled ends.
  EXPECT_LE(runs, at_cancel + 1);
}

TEST(Runtime, RunBlockingCarriesTheResultOrTheException) {
  Runtime runtime;
  EXPECT_EQ(runtime.run_blocking([] { return 42; }).get(), 42);
  auto failing = runtime.run_blocking([]() -> int { throw std::runtime_error("io"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// A periodic job hops between the pools (a pass on the blocking pool, the
// next tick from the task pool); the runtime may be dropped mid-hop.
TEST(Runtime, TasksHoppingBetweenThePoolsWhileTheRuntimeGoes) {
  std::atomic<int> blocking_runs{0};
  {
    Runtime runtime;
    std::latch running(1);
    runtime.spawn([&] {
      running.count_down();
      // Still running when the runtime's destructor starts.
      std::this_thread::sleep_for(50ms);
      runtime.spawn_blocking([&] {
        ++blocking_runs;
        runtime.spawn([] {});  // after the task pool closed: dropped
      });
    });
    running.wait();
  }
  EXPECT_EQ(blocking_runs.load(), 1);
}

}  // namespace
}  // namespace fw
