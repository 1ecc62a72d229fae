#pragma once
// The dispatcher's bodies of the desktop-sync commands: each takes the
// command context and the decoded page arguments.
#include <string>

#include "src/desktop_sync/recovery.hpp"
#include "src/command/args.hpp"

namespace kestrova {
class CommandContext;
}

namespace kestrova::desktop_sync::page {

using std::string;
using Ctx = CommandContext;

Reply desktop_sync_enabled(Ctx&, string origin);
Reply desktop_sync_begin(Ctx&, string origin, base::Uuid tenant_id, base::Uuid user_id);
Reply desktop_sync_finish(Ctx&, string code, string challenge);
Reply desktop_sync_stop(Ctx&);
Reply desktop_sync_show(Ctx&, string origin);
Reply desktop_sync_open(Ctx&, string origin, base::Uuid document);
Reply desktop_sync_recoveries(Ctx&, recovery::Identity identity);
Reply desktop_sync_export_recovery(Ctx&, recovery::Identity identity, base::Uuid operation);
Reply desktop_sync_reapply_recovery(Ctx&, recovery::Identity identity, base::Uuid operation, base::Uuid base_revision);

}  // namespace kestrova::desktop_sync::page
