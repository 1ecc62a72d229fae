#pragma once
#include "framework/ipc.hpp"

namespace kestrova {

// Handles a call whose name is one of the 42 own commands (byte for byte) and
// returns true; any other name returns false and leaves the call untouched.
// Three commands are decoded and answered here, on the calling thread; the
// others start a task on the runtime that decodes, runs and answers.
bool dispatch_command(fw::Invoke& call);

}  // namespace kestrova
