/*
 * Builds the shared state and answers the origin and identity tests. Trailing slashes are removed
 * from the stored or listed side only, so callers must pass an origin that is already trimmed.
 */
#include "src/desktop_sync/state.hpp"

#include "base/text.hpp"

namespace kestrova::desktop_sync {

Environment Environment::product() {
  Environment env;
  env.origins = KESTROVA_DESKTOP_SYNC_ORIGINS;
  return env;
}

std::string_view trim_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

bool configured(std::string_view origins, std::string_view origin) {
  while (true) {
    const auto comma = origins.find(',');
    // After the last comma, find gives npos and substr takes the whole rest, so the final entry is
    // still tested before the loop ends.
    if (trim_slashes(base::text::trim(origins.substr(0, comma))) == origin) return true;
    if (comma == std::string_view::npos) return false;
    origins.remove_prefix(comma + 1);
  }
}

bool same_identity(const Session& session, std::string_view origin, const base::Uuid& tenant_id,
                   const base::Uuid& user_id) {
  return trim_slashes(session.origin) == origin && session.tenant_id == tenant_id && session.user_id == user_id;
}

DesktopSync DesktopSync::create(Environment env) {
  auto shared_env = std::make_shared<const Environment>(std::move(env));
  // The coordinator and the handle share one Environment, so both test the same allow-list, and
  // the handle can do so without the lock.
  return DesktopSync(std::make_shared<Mutex>(Coordinator(shared_env)), shared_env);
}

bool DesktopSync::runs_in_background() const {
  auto guard = shared_->try_lock();
  if (!guard) return true;  // held elsewhere, or marked failed
  return (*guard)->has_active_session();
}

}  // namespace kestrova::desktop_sync
