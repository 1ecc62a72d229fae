#pragma once
// Bodies of the commands whose subsystem is not part of this build yet. Each
// rejects, after its arguments were decoded, with
// "<command name> is not available in this build". The parameter lists are the
// ones the real bodies must take.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/command/args.hpp"

namespace kestrova {
class CommandContext;
}

namespace kestrova::unbuilt {

using std::int64_t;
using std::optional;
using std::string;
using std::vector;
using Ctx = CommandContext;

// Courts' platform
Reply citius_sync(Ctx&, JsonObject options);
Reply citius_import_active_processes(Ctx&);


}  // namespace kestrova::unbuilt
