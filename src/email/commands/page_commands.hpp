/*
 * Declares free functions that share one shape: the command context by reference first, then the
 * arguments by value, and a Reply as the result. Strings and vectors arrive by value, so a body
 * owns them and may move them onward. Every call but the account listing takes account_id, which
 * is optional only when a mailbox is committed or probed. Optional parameters keep an absent
 * argument apart from an empty string or a zero.
 */
#pragma once
// The dispatcher's bodies of the e-mail commands that work on stored
// mailboxes and the cache: each takes the command context and the decoded
// page arguments and runs the matching email::commands routine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/command/args.hpp"

namespace kestrova {
// A forward declaration is enough because the context is only taken by reference here; a source
// file that uses its members needs the full type.
class CommandContext;
}

namespace kestrova::email::page {

using std::int64_t;
using std::optional;
using std::string;
using std::vector;
using Ctx = CommandContext;

Reply email_commit_mailbox(Ctx&, optional<string> account_id, optional<string> pending_id, string provider,
                           string address, string host, string username, string password,
                           optional<string> sync_since, vector<string> folder_ids);
Reply email_list_accounts(Ctx&);
Reply email_probe_imap(Ctx&, string address, string host, string username, string password,
                       optional<string> account_id);
Reply email_mailbox_settings(Ctx&, string account_id);
Reply email_list_mailbox_folders(Ctx&, string account_id);
Reply email_test_mailbox(Ctx&, string account_id);
Reply email_sync(Ctx&, string account_id);
Reply email_set_interval(Ctx&, string account_id, int64_t seconds);
Reply email_disconnect(Ctx&, string account_id);
Reply email_sync_due(Ctx&, string account_id);
Reply email_list_local_folders(Ctx&, string account_id);
Reply email_list_messages(Ctx&, string account_id, optional<string> folder, optional<int64_t> limit,
                          optional<int64_t> offset);
Reply email_get_message(Ctx&, string account_id, string provider_message_id);
Reply email_list_attachments(Ctx&, string account_id, string provider_message_id);
// The sync run numbers a message's attachments from 0, so the first one is stored under ordinal 0.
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

}  // namespace kestrova::email::page
