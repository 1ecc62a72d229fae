#pragma once
// The desktop-sync shared state: one shared handle to one mutex around the
// Coordinator. Every polling pass and desktop-sync command holds the mutex for
// its whole run; a holder that leaves by an exception marks it poisoned.
#include <memory>
#include <optional>

#include "base/lock.hpp"

namespace kestrova::desktop_sync {

// An active desktop-sync session. Its contents belong to the sync bridge.
struct Session {};

// A started enrolment waiting for its finish call.
struct PendingEnrolment {};

// The bridge's state behind the DesktopSync mutex.
struct Coordinator {
  std::optional<PendingEnrolment> pending;
  std::optional<Session> session;
  bool has_active_session() const { return session.has_value(); }
};

class DesktopSync {
 public:
  using Mutex = base::PoisonMutex<Coordinator>;

  // A coordinator with no pending enrolment and no active session.
  static DesktopSync create();

  // True when the mutex is held by another thread right now or was poisoned;
  // otherwise whether a session is active. Never waits for the mutex.
  bool runs_in_background() const;

  // The mutex every pass and command holds for its whole run.
  Mutex& mutex() const { return *shared_; }

 private:
  explicit DesktopSync(std::shared_ptr<Mutex> m) : shared_(std::move(m)) {}
  std::shared_ptr<Mutex> shared_;
};

}  // namespace kestrova::desktop_sync
