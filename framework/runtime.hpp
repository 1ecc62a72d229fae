#pragma once
// The asynchronous runtime: an elastic task pool, a blocking pool and timers.
// Tasks may block (on a long-held lock, on I/O); the pools grow instead of
// letting a blocked task hold up another one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace fw {

using Task = std::move_only_function<void()>;

// A pool that starts a new thread whenever a task arrives and no thread is
// idle (up to `max_threads`); threads beyond `core_threads` leave after
// being idle for `idle_timeout`.
class ElasticPool {
 public:
  struct Options {
    std::size_t core_threads = 2;
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_timeout{10'000};
    std::string name = "fw-worker";
  };
  explicit ElasticPool(Options options);
  ElasticPool() : ElasticPool(Options{}) {}
  // Runs what is queued, then joins every thread.
  ~ElasticPool();
  // The same, ahead of destruction; a task spawned afterwards is dropped, so
  // a task of another pool shutting down later cannot revive this one.
  void shutdown();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void spawn(Task task);
  std::size_t thread_count() const;
  // Whether the calling thread is one of this pool's.
  bool owns_current_thread() const;

 private:
  void worker();
  void join_finished();
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;  // left after idling; joined later
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool closed_ = false;  // shut down: spawns are dropped
};

class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel();

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A task on the worker pool; nobody waits for it.
  void spawn(Task task);
  // Blocking work (file I/O, blocking HTTP calls) on the blocking pool.
  void spawn_blocking(Task task);
  // Runs `fn` on the blocking pool; the future carries its result.
  template <class F>
  auto run_blocking(F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> promise;
    auto future = promise.get_future();
    spawn_blocking([fn = std::move(fn), promise = std::move(promise)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise.set_value();
        } else {
          promise.set_value(fn());
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
    return future;
  }

  // A task on the worker pool after `delay`.
  TimerHandle spawn_after(std::chrono::milliseconds delay, Task task);
  // `fn` on the worker pool at once and then every `interval`, each run
  // starting `interval` after the previous one ended, until cancelled.
  TimerHandle spawn_every(std::chrono::milliseconds interval, std::function<void()> fn);

  // Whether the calling thread belongs to one of the runtime's pools. A
  // runtime must not be destroyed from such a thread (it would join itself).
  bool owns_current_thread() const;

 private:
  struct Timer;
  void timer_loop();
  void schedule(std::chrono::steady_clock::time_point at, std::shared_ptr<Timer> timer);

  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Timer>> timers_;
  bool timer_stop_ = false;
  std::thread timer_thread_;
  // Last, so they drain (and may still schedule) before the timer state goes.
  ElasticPool workers_;
  ElasticPool blocking_;
};

}  // namespace fw
