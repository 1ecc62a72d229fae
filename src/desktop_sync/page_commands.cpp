/*
 * Binds the page's desktop-sync commands to the functions that do the work. The helpers at the top
 * fetch the shared DesktopSync, the runtime and the local data folder from the command context,
 * and each body passes on what its function takes. Only the export adds logic of its own: it wraps
 * the save dialog in a callback, so the recovery code needs no framework dialog type.
 */
#include "src/desktop_sync/page_commands.hpp"

#include "framework/services/services.hpp"
#include "src/desktop_sync/enrolment.hpp"
#include "src/desktop_sync/opening.hpp"
#include "src/command/context.hpp"

namespace kestrova::desktop_sync::page {
namespace {

const DesktopSync& sync(Ctx& ctx) { return ctx.state<DesktopSync>(); }
fw::Runtime& runtime(Ctx& ctx) { return ctx.app().runtime(); }
DataRoot data_root(Ctx& ctx) { return ctx.app().path().app_local_data_dir(); }

}  // namespace

Reply desktop_sync_enabled(Ctx& ctx, string origin) { return Json(enabled(sync(ctx), origin)); }
Reply desktop_sync_begin(Ctx& ctx, string origin, base::Uuid tenant_id, base::Uuid user_id) {
  return begin(sync(ctx), runtime(ctx), data_root(ctx), origin, tenant_id, user_id);
}
Reply desktop_sync_finish(Ctx& ctx, string code, string challenge) {
  return finish(sync(ctx), runtime(ctx), data_root(ctx), code, challenge);
}
Reply desktop_sync_stop(Ctx& ctx) { return stop(sync(ctx), runtime(ctx), data_root(ctx)); }
Reply desktop_sync_show(Ctx& ctx, string origin) { return show(sync(ctx), runtime(ctx), origin); }
Reply desktop_sync_open(Ctx& ctx, string origin, base::Uuid document) {
  return open_document(sync(ctx), runtime(ctx), origin, document);
}
Reply desktop_sync_recoveries(Ctx& ctx, recovery::Identity identity) {
  return recovery::list(sync(ctx), runtime(ctx), identity);
}
Reply desktop_sync_export_recovery(Ctx& ctx, recovery::Identity identity, base::Uuid operation) {
  // The dialog callback holds this by reference; export_copy waits for its pool job, so the
  // callback is not used after this body returns.
  const fw::App& app = ctx.app();
  // The framework's save dialog: only the default name is set.
  auto dialog = [&app](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
    fw::SaveDialogRequest request;
    // The name is empty for a copy called "." or "..", and no default is set then.
    if (!name.empty()) request.default_path = name;
    auto picked = fw::services::save_dialog(app, std::move(request));
    if (!picked) return std::unexpected(picked.error());
    // Cancelling is a success without a value, which export_copy answers with false.
    if (!*picked) return std::optional<std::string>{};
    return std::optional<std::string>{(*picked)->string()};
  };
  return recovery::export_copy(sync(ctx), runtime(ctx), identity, operation, dialog);
}
Reply desktop_sync_reapply_recovery(Ctx& ctx, recovery::Identity identity, base::Uuid operation,
                                    base::Uuid base_revision) {
  return recovery::reapply(sync(ctx), runtime(ctx), identity, operation, base_revision);
}

}  // namespace kestrova::desktop_sync::page
