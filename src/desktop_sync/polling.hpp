#pragma once
#include "framework/app.hpp"
#include "src/desktop_sync/state.hpp"

namespace kestrova::desktop_sync {

inline constexpr std::chrono::seconds polling_interval{20};

// Starts the polling task (a pass at once, then one every 20 seconds) with a
// second handle to `sync`, unless the local data folder cannot be resolved,
// in which case nothing starts and nothing is reported.
void start_polling(const DesktopSync& sync, const fw::App& app);

// One polling pass. It holds the desktop-sync lock for its whole run; until
// the sync bridge is part of the build there is nothing to reconcile.
void poll_once(const DesktopSync& sync);

}  // namespace kestrova::desktop_sync
