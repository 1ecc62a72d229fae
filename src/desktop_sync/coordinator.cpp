// The coordinator's three operations, which keep the bridge, the host and the
// API server in step. The caller holds the coordinator lock.
#include "base/log.hpp"
#include "src/desktop_sync/state.hpp"

namespace kestrova::desktop_sync {

api::Result<void> Coordinator::start(const Session& session) {
  if (!configured(trim_slashes(session.origin))) return std::unexpected(api::Error::session_expired());
  auto worker = macos::Worker::start(env_->host_functions(), session);
  if (!worker) return std::unexpected(worker.error());
  active = Active{session, *worker};
  return {};
}

api::Result<void> Coordinator::deactivate() {
  pending.reset();
  std::optional<Session> ending;
  if (active) {
    ending = std::move(active->session);
    active.reset();
  } else {
    auto kept = macos::load(env_->host_functions());
    if (!kept) return std::unexpected(kept.error());
    ending = std::move(*kept);
  }
  auto stopped = macos::process_status(env_->host_functions().stop());
  // A session at an origin the allow-list does not admit is ended here only:
  // its credential goes to no server this build does not trust.
  if (ending && configured(trim_slashes(ending->origin))) {
    if (auto api = client(ending->origin)) {
      if (auto revoked = api->revoke(*ending); !revoked)
        base::log::debug(log_target, "Desktop sync server sign-out: {}", revoked.error().text());
    }
  }
  return stopped;
}

api::Result<void> Coordinator::reconcile() {
  const auto& host = env_->host_functions();
  if (active) {
    auto api = client(active->session.origin);
    if (!api) return std::unexpected(api.error());
    auto checked = api->session(active->session);
    if (checked) return macos::process_status(host.refresh());
    if (checked.error().kind == api::Error::Kind::SessionExpired) return deactivate();
    return checked;
  }
  auto kept = macos::load(host);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return {};
  const Session& session = **kept;
  if (!configured(trim_slashes(session.origin))) return macos::process_status(host.stop());
  auto api = client(session.origin);
  if (!api) return std::unexpected(api.error());
  auto checked = api->session(session);
  if (checked) return start(session);
  if (checked.error().kind == api::Error::Kind::SessionExpired) return deactivate();
  return checked;
}

}  // namespace kestrova::desktop_sync
