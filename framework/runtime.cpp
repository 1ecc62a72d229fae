#include "framework/runtime.hpp"

#include <cstdio>
#include <exception>

#include <pthread.h>

namespace fw {
namespace {

// A task that throws is a programming fault of the task; it must not take
// the worker (and with it the process) down silently.
void run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task ended by an exception\n");
  }
}

thread_local const ElasticPool* current_pool = nullptr;

}  // namespace

bool ElasticPool::owns_current_thread() const { return current_pool == this; }

bool Runtime::owns_current_thread() const {
  return workers_.owns_current_thread() || blocking_.owns_current_thread();
}

ElasticPool::ElasticPool(Options options) : options_(std::move(options)) {
  if (options_.max_threads < 1) options_.max_threads = 1;
  if (options_.core_threads > options_.max_threads) options_.core_threads = options_.max_threads;
}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Threads may be added while queued work still runs; take them until none
  // is left.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      join_finished();
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      // The last owner may drop the pool from one of its own tasks.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    threads.clear();
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void ElasticPool::spawn(Task task) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // the task and what it holds go here, outside the lock
  }
  join_finished();
  queue_.push_back(std::move(task));
  // Grow whenever no idle thread can take the task at once: a task blocked
  // on a lock must not keep another one waiting.
  if (idle_ < queue_.size() && live_ < options_.max_threads) {
    ++live_;
    threads_.emplace_back([this] { worker(); });
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void ElasticPool::worker() {
  pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // captured state goes before the next wait
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woke = wake_.wait_for(lock, options_.idle_timeout,
                                     [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke && live_ > options_.core_threads) break;
  }
  --live_;
  // A thread that leaves after idling parks its handle; whoever next holds
  // the lock joins it (it needs the lock no more).
  if (!stopping_) {
    const auto self = std::this_thread::get_id();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == self) {
        finished_.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
  }
}

void ElasticPool::join_finished() {
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void TimerHandle::cancel() {
  if (cancelled_) *cancelled_ = true;
}

struct Runtime::Timer {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  Task once;
  std::function<void()> repeated;
  std::chrono::milliseconds interval{0};
};

Runtime::Runtime()
    : workers_(ElasticPool::Options{.core_threads = 4, .max_threads = 512, .name = "fw-task"}),
      blocking_(ElasticPool::Options{.core_threads = 1, .max_threads = 512, .name = "fw-blocking"}) {
  timer_thread_ = std::thread([this] { timer_loop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(timer_mutex_);
    timer_stop_ = true;
  }
  timer_wake_.notify_all();
  timer_thread_.join();
  // Tasks of either pool may spawn into the other, and the blocking pool
  // would be gone before the task pool if the members went in their own
  // order: drain the task pool first, while the blocking pool still takes
  // work, then the blocking pool, whose late spawns are dropped.
  workers_.shutdown();
  blocking_.shutdown();
}

void Runtime::spawn(Task task) { workers_.spawn(std::move(task)); }
void Runtime::spawn_blocking(Task task) { blocking_.spawn(std::move(task)); }

void Runtime::schedule(std::chrono::steady_clock::time_point at, std::shared_ptr<Timer> timer) {
  {
    std::lock_guard lock(timer_mutex_);
    if (timer_stop_) return;
    timers_.emplace(at, std::move(timer));
  }
  timer_wake_.notify_all();
}

TimerHandle Runtime::spawn_after(std::chrono::milliseconds delay, Task task) {
  auto timer = std::make_shared<Timer>();
  timer->once = std::move(task);
  TimerHandle handle(timer->cancelled);
  schedule(std::chrono::steady_clock::now() + delay, std::move(timer));
  return handle;
}

TimerHandle Runtime::spawn_every(std::chrono::milliseconds interval, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>();
  timer->repeated = std::move(fn);
  timer->interval = interval;
  TimerHandle handle(timer->cancelled);
  schedule(std::chrono::steady_clock::now(), std::move(timer));
  return handle;
}

void Runtime::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      timer_wake_.wait(lock);
      continue;
    }
    const auto at = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      timer_wake_.wait_until(lock, at);
      continue;
    }
    auto timer = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (*timer->cancelled) continue;
    if (timer->once) {
      workers_.spawn(std::move(timer->once));
    } else {
      // The next run is scheduled when this one ends, so runs never overlap.
      workers_.spawn([this, timer] {
        if (*timer->cancelled) return;
        timer->repeated();
        schedule(std::chrono::steady_clock::now() + timer->interval, timer);
      });
    }
  }
}

}  // namespace fw
