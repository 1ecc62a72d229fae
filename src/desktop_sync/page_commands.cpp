#include "src/desktop_sync/page_commands.hpp"

#include "src/desktop_sync/enrolment.hpp"
#include "src/lib/context.hpp"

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

}  // namespace kestrova::desktop_sync::page
