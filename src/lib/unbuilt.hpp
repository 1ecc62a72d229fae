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

// Desktop sync
Reply desktop_sync_enabled(Ctx&, string origin);
Reply desktop_sync_begin(Ctx&, string origin, base::Uuid tenant_id, base::Uuid user_id);
Reply desktop_sync_finish(Ctx&, string code, string challenge);
Reply desktop_sync_stop(Ctx&);
Reply desktop_sync_show(Ctx&, string origin);
Reply desktop_sync_open(Ctx&, string origin, base::Uuid document);
Reply desktop_sync_recoveries(Ctx&, JsonObject identity);
Reply desktop_sync_export_recovery(Ctx&, JsonObject identity, base::Uuid operation);
Reply desktop_sync_reapply_recovery(Ctx&, JsonObject identity, base::Uuid operation,
                                    base::Uuid base_revision);

}  // namespace kestrova::unbuilt
