#pragma once
#include <chrono>

#include "framework/app.hpp"
#include "src/desktop_sync/state.hpp"

namespace kestrova::desktop_sync {

inline constexpr std::chrono::seconds polling_interval{20};

// Starts the polling task (a pass at once, then one every 20 seconds) with a
// second handle to `sync`, unless the local data folder cannot be resolved,
// in which case nothing starts and nothing is reported.
void start_polling(const DesktopSync& sync, const fw::App& app);
void start_polling(const DesktopSync& sync, fw::Runtime& runtime, const DataRoot& root);

// The tick after a pass that woke at `woke` for the tick `due`: the next
// point of the grid through `due` that lies after `woke`. A pass that ran
// past its slot is followed at once by one pass, then the grid resumes.
SteadyTime next_tick(SteadyTime due, SteadyTime woke, std::chrono::nanoseconds period);

// One polling pass as a locked step; an error is logged at debug level.
void poll_once(const DesktopSync& sync);

}  // namespace kestrova::desktop_sync
