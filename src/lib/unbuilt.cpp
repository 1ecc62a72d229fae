#include "src/lib/unbuilt.hpp"

namespace kestrova::unbuilt {
namespace {

Reply not_available(std::string_view command) {
  return std::unexpected(std::string(command) + " is not available in this build");
}

}  // namespace

Reply citius_get_status(Ctx&) { return not_available("citius_get_status"); }
Reply citius_save_credentials(Ctx&, string, string) { return not_available("citius_save_credentials"); }
Reply citius_clear_credentials(Ctx&) { return not_available("citius_clear_credentials"); }
Reply citius_save_preferences(Ctx&, bool) { return not_available("citius_save_preferences"); }
Reply citius_test_connection(Ctx&) { return not_available("citius_test_connection"); }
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
Reply email_commit_mailbox(Ctx&, optional<string>, optional<string>, string, string, string, string, string, optional<string>, vector<string>) { return not_available("email_commit_mailbox"); }
Reply email_list_accounts(Ctx&) { return not_available("email_list_accounts"); }
Reply email_probe_imap(Ctx&, string, string, string, string, optional<string>) { return not_available("email_probe_imap"); }
Reply email_begin_graph(Ctx&) { return not_available("email_begin_graph"); }
Reply email_cancel_pending(Ctx&, string) { return not_available("email_cancel_pending"); }
Reply email_mailbox_settings(Ctx&, string) { return not_available("email_mailbox_settings"); }
Reply email_list_mailbox_folders(Ctx&, string) { return not_available("email_list_mailbox_folders"); }
Reply email_test_mailbox(Ctx&, string) { return not_available("email_test_mailbox"); }
Reply email_set_interval(Ctx&, string, int64_t) { return not_available("email_set_interval"); }
Reply email_disconnect(Ctx&, string) { return not_available("email_disconnect"); }
Reply email_sync(Ctx&, string) { return not_available("email_sync"); }
Reply email_sync_due(Ctx&, string) { return not_available("email_sync_due"); }
Reply email_list_messages(Ctx&, string, optional<string>, optional<int64_t>, optional<int64_t>) { return not_available("email_list_messages"); }
Reply email_list_local_folders(Ctx&, string) { return not_available("email_list_local_folders"); }
Reply email_get_message(Ctx&, string, string) { return not_available("email_get_message"); }
Reply email_list_attachments(Ctx&, string, string) { return not_available("email_list_attachments"); }
Reply email_read_attachment(Ctx&, string, string, int64_t) { return not_available("email_read_attachment"); }
Reply email_is_ingested(Ctx&, string, string) { return not_available("email_is_ingested"); }
Reply email_mark_ingested(Ctx&, string, string) { return not_available("email_mark_ingested"); }
Reply email_list_classified(Ctx&, string) { return not_available("email_list_classified"); }
Reply email_mark_classified(Ctx&, string, string) { return not_available("email_mark_classified"); }
Reply email_get_classification(Ctx&, string, string) { return not_available("email_get_classification"); }
Reply email_put_classification(Ctx&, string, string, string, string) { return not_available("email_put_classification"); }
Reply email_list_suggestions(Ctx&, string) { return not_available("email_list_suggestions"); }
Reply email_put_suggestions(Ctx&, string, string, vector<SuggestionPair>) { return not_available("email_put_suggestions"); }

}  // namespace kestrova::unbuilt
