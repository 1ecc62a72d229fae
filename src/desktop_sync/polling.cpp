/*
 * Refreshes the coordinator in the background, one reconcile per tick. start_polling makes a
 * shared Poller; each tick computes the next due time, runs one pass on the blocking pool and then
 * arms a timer for the following tick, so the passes of one poller never overlap.
 */
#include "src/desktop_sync/polling.hpp"

#include <memory>

#include "base/log.hpp"

namespace kestrova::desktop_sync {
namespace {

struct Poller : std::enable_shared_from_this<Poller> {
  DesktopSync sync;
  fw::Runtime& runtime;
  SteadyTime due;

  Poller(DesktopSync s, fw::Runtime& r, SteadyTime first) : sync(std::move(s)), runtime(r), due(first) {}

  // Runs the pass for `due` on the blocking pool; when it has ended, waits
  // for the next tick on a timer, so no thread sleeps between passes.
  void tick() {
    const SteadyTime woke = sync.env().steady_now();
    due = next_tick(due, woke, polling_interval);
    runtime.spawn_blocking([self = shared_from_this()] {
      // An exception that escaped here would skip spawn_after below and end the polling.
      try {
        poll_once(self->sync);
      } catch (...) {
        base::log::debug(log_target, "Desktop sync refresh: {}", task_stopped_text);
      }
      const auto wait = self->due - self->sync.env().steady_now();
      // Zero when the pass overran its slot, so the next tick starts at once.
      const auto delay = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                                  std::chrono::milliseconds(0));
      self->runtime.spawn_after(delay, [self] { self->tick(); });
    });
  }
};

}  // namespace

SteadyTime next_tick(SteadyTime due, SteadyTime woke, std::chrono::nanoseconds period) {
  if (woke < due) return due + period;
  // With a period of 20 and due at 100, waking at 100 gives 120 and waking at 130 gives 140.
  return woke + (period - (woke - due) % period);
}

void start_polling(const DesktopSync& sync, const fw::App& app) {
  start_polling(sync, app.runtime(), app.path().app_local_data_dir());
}

void start_polling(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root) {
  // The folder is only tested here; the poller does not use it.
  if (!root) return;
  auto poller = std::make_shared<Poller>(sync, runtime, sync.env().steady_now());
  runtime.spawn([poller] { poller->tick(); });
}

void poll_once(const DesktopSync& sync) {
  auto outcome = sync.locked([](Coordinator& c) { return c.reconcile(); });
  if (!outcome) base::log::debug(log_target, "Desktop sync refresh: {}", outcome.error());
}

}  // namespace kestrova::desktop_sync
