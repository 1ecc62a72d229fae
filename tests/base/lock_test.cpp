/*
 * Checks that a guard destroyed by an exception poisons its mutex, that a non-blocking attempt
 * says why it failed, and that waiters get the lock in arrival order.
 */
#include "base/lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(PoisonMutex, ExceptionUnwindingThroughAGuardPoisons) {
  base::PoisonMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  }
  EXPECT_FALSE(m.is_poisoned());  // normal release leaves no mark
  try {
    auto g = m.lock();
    **g = 3;
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  EXPECT_EQ(m.try_lock().error(), base::TryLockError::poisoned);
  EXPECT_EQ(*m.lock_ignoring_poison(), 3);  // the half-done state is still there
  m.clear_poison();
  EXPECT_TRUE(m.lock().has_value());
}

TEST(PoisonMutex, GuardTakenDuringUnwindingOnlyPoisonsOnANewException) {
  base::PoisonMutex<> m;
  struct Cleanup {
    base::PoisonMutex<>& m;
    ~Cleanup() { auto g = m.lock(); }  // runs while an exception is in flight
  };
  try {
    // c is destroyed while the int unwinds, so its guard is taken and released with an exception
    // already in flight. A release that merely asked whether one existed would poison here.
    Cleanup c{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, TryLockTellsHeldFromPoisoned) {
  base::PoisonMutex<> m;
  auto g = m.lock();
  std::thread([&] { EXPECT_EQ(m.try_lock().error(), base::TryLockError::would_block); }).join();
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  base::FifoMutex<std::vector<int>> m;
  auto first = m.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    // queued() includes the holder, so waiter 0 brings it to 2 and waiter 4 to 6.
    threads.emplace_back([&m, i] { m.lock()->push_back(i); });
    // Each waiter has taken its place before the next one starts.
    while (m.queued() != static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
  }
  EXPECT_FALSE(m.try_lock().has_value());
  { auto moved = std::move(first); }
  // Destroying the moved guard has released the lock; joining any earlier would wait forever.
  for (auto& t : threads) t.join();
  EXPECT_EQ(*m.lock(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock().has_value());
}
