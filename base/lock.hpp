#pragma once
// Two lock types.
//
// PoisonMutex<T>: a mutex around a T with a poison mark. A guard destroyed
// while an exception unwinds through it marks the mutex poisoned, so later
// users learn that the state may be half-updated:
//
//   base::PoisonMutex<State> m;
//   auto g = m.lock();
//   if (!g) return base::poisoned_lock_text();
//   (*g)->count += 1;
//
// FifoMutex<T>: a mutex around a T whose waiters are served in the order they
// asked, for a state held across a whole (possibly slow) operation.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// What a call answers when the lock it needs was poisoned.
inline std::string poisoned_lock_text() { return "poisoned lock: another task failed inside"; }

struct Poisoned {};
enum class TryLockError { would_block, poisoned };

template <class T = std::monostate>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
        uncaught_ = o.uncaught_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    // Marks the mutex poisoned without an exception (a step that failed
    // half-way through by other means).
    void poison() const { m_->poisoned_.store(true); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) : m_(m), uncaught_(std::uncaught_exceptions()) {}
    void release() {
      if (!m_) return;
      // More exceptions in flight than when the lock was taken: this guard is
      // being destroyed by unwinding.
      if (std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true);
      m_->mutex_.unlock();
      m_ = nullptr;
    }
    PoisonMutex* m_;
    int uncaught_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; fails (without holding it) when poisoned.
  std::expected<Guard, Poisoned> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return Guard(this);
  }
  // Takes the lock whatever the mark (to inspect or repair the state).
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }
  std::expected<Guard, TryLockError> try_lock() {
    if (!mutex_.try_lock()) return std::unexpected(TryLockError::would_block);
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(TryLockError::poisoned);
    }
    return Guard(this);
  }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

template <class T = std::monostate>
class FifoMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class FifoMutex;
    explicit Guard(FifoMutex* m) : m_(m) {}
    void release() {
      if (!m_) return;
      {
        std::lock_guard l(m_->state_);
        ++m_->serving_;
      }
      m_->turn_.notify_all();
      m_ = nullptr;
    }
    FifoMutex* m_;
  };

  FifoMutex() = default;
  explicit FifoMutex(T value) : value_(std::move(value)) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  // Waits until every earlier caller has had and released the lock.
  Guard lock() {
    std::unique_lock l(state_);
    const std::uint64_t ticket = next_++;
    turn_.wait(l, [&] { return serving_ == ticket; });
    return Guard(this);
  }
  // The lock only when nobody holds it or waits for it.
  std::optional<Guard> try_lock() {
    std::lock_guard l(state_);
    if (serving_ != next_) return std::nullopt;
    ++next_;
    return Guard(this);
  }
  // How many callers hold or wait for the lock.
  std::uint64_t queued() const {
    std::lock_guard l(state_);
    return next_ - serving_;
  }

 private:
  mutable std::mutex state_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  T value_{};
};

}  // namespace base
