#include "src/desktop_sync/polling.hpp"

namespace kestrova::desktop_sync {

void start_polling(const DesktopSync& sync, const fw::App& app) {
  if (!app.path().app_local_data_dir()) return;
  app.runtime().spawn_every(std::chrono::duration_cast<std::chrono::milliseconds>(polling_interval),
                            [sync]() { poll_once(sync); });
}

void poll_once(const DesktopSync& sync) {
  auto guard = sync.mutex().lock();
  (void)guard;
}

}  // namespace kestrova::desktop_sync
