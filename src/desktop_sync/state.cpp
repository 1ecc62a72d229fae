#include "src/desktop_sync/state.hpp"

namespace kestrova::desktop_sync {

DesktopSync DesktopSync::create() { return DesktopSync(std::make_shared<Mutex>()); }

bool DesktopSync::runs_in_background() const {
  auto guard = shared_->try_lock();
  if (!guard) return true;  // held elsewhere, or poisoned
  return (*guard)->has_active_session();
}

}  // namespace kestrova::desktop_sync
