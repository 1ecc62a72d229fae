/*
 * Connects the page's command names to the functions that do the work. Each handler fetches the
 * shared e-mail state from the context, passes its arguments on and returns the answer or error
 * text as it came. Checks on values are left to the called commands. Only the commit, the sync and
 * the suggestions reshape something on the way: an argument struct, an event callback and a list
 * of pairs.
 */
#include "src/email/commands/page_commands.hpp"

#include "src/email/commands/commands.hpp"
#include "src/command/context.hpp"
#include "src/email/commands/mailbox_commands.hpp"
#include "src/email/commands/sync.hpp"

namespace kestrova::email::page {
namespace {

// Returns a reference to the one state held by the context, so repeated calls within a handler
// reach the same object.
EmailState& state(Ctx& ctx) { return ctx.state<EmailState>(); }

}  // namespace

Reply email_commit_mailbox(Ctx& ctx, optional<string> account_id, optional<string> pending_id, string provider,
                           string address, string host, string username, string password,
                           optional<string> sync_since, vector<string> folder_ids) {
  // Filled by position, so the order must match the fields of CommitArgs. Most of them are
  // strings, and two swapped neighbours, such as host and username, would still compile.
  commands::CommitArgs args{std::move(account_id), std::move(pending_id), std::move(provider), std::move(address),
                            std::move(host),       std::move(username),   std::move(password), std::move(sync_since),
                            std::move(folder_ids)};
  // No id generator is passed, which leaves commit_mailbox with its empty default.
  return commands::commit_mailbox(state(ctx), state(ctx).secrets(), args);
}
Reply email_list_accounts(Ctx& ctx) { return commands::list_accounts(state(ctx)); }
Reply email_probe_imap(Ctx& ctx, string address, string host, string username, string password,
                       optional<string> account_id) {
  // Hands over only the secret store and the IMAP options, not the whole state; the optional
  // account id matters when the password is empty.
  return commands::probe_imap(state(ctx).secrets(), state(ctx).imap_options(), address, host, username, password,
                              account_id);
}
Reply email_mailbox_settings(Ctx& ctx, string account_id) {
  return commands::mailbox_settings(state(ctx), account_id);
}
Reply email_list_mailbox_folders(Ctx& ctx, string account_id) {
  return commands::list_mailbox_folders(state(ctx), account_id);
}
Reply email_test_mailbox(Ctx& ctx, string account_id) { return commands::test_mailbox(state(ctx), account_id); }
// Progress reaches the page as events while the run goes on; the command's own answer is just null
// or the error text.
Reply email_sync(Ctx& ctx, string account_id) {
  const fw::App& app = ctx.app();
  // A failure to reach the page is no failure of the run.
  auto emit = [&app](const nlohmann::ordered_json& payload) { (void)app.emit(sync::kEventName, payload); };
  // The callback holds the app by reference and is meant for use during this call.
  auto done = sync::email_sync(state(ctx), account_id, emit);
  if (!done) return std::unexpected(std::move(done.error()));
  return nlohmann::ordered_json(nullptr);
}
Reply email_set_interval(Ctx& ctx, string account_id, int64_t seconds) {
  return commands::set_interval(state(ctx), account_id, seconds);
}
Reply email_disconnect(Ctx& ctx, string account_id) {
  return commands::disconnect(state(ctx), state(ctx).secrets(), account_id);
}
// The clock argument is left out, so the due check uses the cache's current time in milliseconds.
Reply email_sync_due(Ctx& ctx, string account_id) { return commands::sync_due(state(ctx), account_id); }
Reply email_list_local_folders(Ctx& ctx, string account_id) {
  return commands::list_local_folders(state(ctx), account_id);
}
Reply email_list_messages(Ctx& ctx, string account_id, optional<string> folder, optional<int64_t> limit,
                          optional<int64_t> offset) {
  // An absent folder, limit or offset is passed on as absent; no default is filled in here.
  return commands::list_messages(state(ctx), account_id, folder, limit, offset);
}
Reply email_get_message(Ctx& ctx, string account_id, string provider_message_id) {
  return commands::get_message(state(ctx), account_id, provider_message_id);
}
Reply email_list_attachments(Ctx& ctx, string account_id, string provider_message_id) {
  return commands::list_attachments(state(ctx), account_id, provider_message_id);
}
Reply email_read_attachment(Ctx& ctx, string account_id, string provider_message_id, int64_t ordinal) {
  // The ordinal picks one attachment within the message and is forwarded unchecked.
  return commands::read_attachment(state(ctx), account_id, provider_message_id, ordinal);
}
Reply email_is_ingested(Ctx& ctx, string account_id, string provider_message_id) {
  return commands::is_ingested(state(ctx), account_id, provider_message_id);
}
Reply email_mark_ingested(Ctx& ctx, string account_id, string provider_message_id) {
  return commands::mark_ingested(state(ctx), account_id, provider_message_id);
}
Reply email_list_classified(Ctx& ctx, string account_id) { return commands::list_classified(state(ctx), account_id); }
Reply email_mark_classified(Ctx& ctx, string account_id, string provider_message_id) {
  return commands::mark_classified(state(ctx), account_id, provider_message_id);
}
Reply email_get_classification(Ctx& ctx, string account_id, string content_key) {
  // Looked up by content key, not by message id as the ingested and classified marks are.
  return commands::get_classification(state(ctx), account_id, content_key);
}
Reply email_put_classification(Ctx& ctx, string account_id, string content_key, string snapshot_key,
                               string result_json) {
  // Four strings in a row, so their order is all that tells them apart. The result stays text here
  // and is not parsed.
  return commands::put_classification(state(ctx), account_id, content_key, snapshot_key, result_json);
}
Reply email_list_suggestions(Ctx& ctx, string account_id) { return commands::list_suggestions(state(ctx), account_id); }
Reply email_put_suggestions(Ctx& ctx, string account_id, string provider_message_id,
                            vector<SuggestionPair> suggestions) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(suggestions.size());
  // The case id goes first and the reason second, in the order received: {case_id "c1", reason
  // "r1"} becomes ("c1", "r1"). The strings are moved, leaving `suggestions` spent. An empty list
  // still reaches put_suggestions, as an empty vector.
  for (auto& s : suggestions) pairs.emplace_back(std::move(s.case_id), std::move(s.reason));
  return commands::put_suggestions(state(ctx), account_id, provider_message_id, pairs);
}

}  // namespace kestrova::email::page
