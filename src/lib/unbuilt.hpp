#pragma once
// Bodies of the commands whose subsystem is not part of this build yet. Each
// rejects, after its arguments were decoded, with
// "<command name> is not available in this build". The parameter lists are the
// ones the real bodies must take.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/lib/args.hpp"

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
Reply citius_get_status(Ctx&);
Reply citius_save_credentials(Ctx&, string username, string password);
Reply citius_clear_credentials(Ctx&);
Reply citius_save_preferences(Ctx&, bool fetch_unread);
Reply citius_test_connection(Ctx&);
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

// E-mail
Reply email_commit_mailbox(Ctx&, optional<string> account_id, optional<string> pending_id,
                           string provider, string address, string host, string username,
                           string password, optional<string> sync_since, vector<string> folder_ids);
Reply email_list_accounts(Ctx&);
Reply email_probe_imap(Ctx&, string address, string host, string username, string password,
                       optional<string> account_id);
Reply email_begin_graph(Ctx&);
Reply email_cancel_pending(Ctx&, string pending_id);
Reply email_mailbox_settings(Ctx&, string account_id);
Reply email_list_mailbox_folders(Ctx&, string account_id);
Reply email_test_mailbox(Ctx&, string account_id);
Reply email_set_interval(Ctx&, string account_id, int64_t seconds);
Reply email_disconnect(Ctx&, string account_id);
Reply email_sync(Ctx&, string account_id);
Reply email_sync_due(Ctx&, string account_id);
Reply email_list_messages(Ctx&, string account_id, optional<string> folder, optional<int64_t> limit,
                          optional<int64_t> offset);
Reply email_list_local_folders(Ctx&, string account_id);
Reply email_get_message(Ctx&, string account_id, string provider_message_id);
Reply email_list_attachments(Ctx&, string account_id, string provider_message_id);
Reply email_read_attachment(Ctx&, string account_id, string provider_message_id, int64_t ordinal);
Reply email_is_ingested(Ctx&, string account_id, string provider_message_id);
Reply email_mark_ingested(Ctx&, string account_id, string provider_message_id);
Reply email_list_classified(Ctx&, string account_id);
Reply email_mark_classified(Ctx&, string account_id, string provider_message_id);
Reply email_get_classification(Ctx&, string account_id, string content_key);
Reply email_put_classification(Ctx&, string account_id, string content_key, string snapshot_key,
                               string result_json);
Reply email_list_suggestions(Ctx&, string account_id);
Reply email_put_suggestions(Ctx&, string account_id, string provider_message_id,
                            vector<SuggestionPair> suggestions);

}  // namespace kestrova::unbuilt
