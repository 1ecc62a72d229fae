#include "src/lib/unbuilt.hpp"

namespace kestrova::unbuilt {
namespace {

Reply not_available(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace

Reply citius_sync(Ctx&, JsonObject) { return not_available("citius_sync"); }
Reply citius_import_active_processes(Ctx&) { return not_available("citius_import_active_processes"); }
Reply desktop_sync_enabled(Ctx&, string) { return not_available("desktop_sync_enabled"); }
Reply desktop_sync_begin(Ctx&, string, base::Uuid, base::Uuid) { return not_available("desktop_sync_begin"); }
Reply desktop_sync_finish(Ctx&, string, string) { return not_available("desktop_sync_finish"); }
Reply desktop_sync_stop(Ctx&) { return not_available("desktop_sync_stop"); }
Reply desktop_sync_show(Ctx&, string) { return not_available("desktop_sync_show"); }
Reply desktop_sync_open(Ctx&, string, base::Uuid) { return not_available("desktop_sync_open"); }
Reply desktop_sync_recoveries(Ctx&, JsonObject) { return not_available("desktop_sync_recoveries"); }
Reply desktop_sync_export_recovery(Ctx&, JsonObject, base::Uuid) { return not_available("desktop_sync_export_recovery"); }
Reply desktop_sync_reapply_recovery(Ctx&, JsonObject, base::Uuid, base::Uuid) { return not_available("desktop_sync_reapply_recovery"); }

}  // namespace kestrova::unbuilt
