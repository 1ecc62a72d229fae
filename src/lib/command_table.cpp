/*
 * Binds command names to the functions that carry them out and to the page arguments those
 * functions take. build_table wraps each row through now or task, which differ only in the
 * delivery they record, and sorts the rows by name. command_table builds that list on first use
 * and keeps it for the rest of the process, and find_command searches it by halving, which works
 * only because of the sort.
 */
#include <algorithm>
#include <vector>

#include "src/citius/commands.hpp"
#include "src/citius/import.hpp"
#include "src/citius/sync.hpp"
#include "src/desktop_sync/page_commands.hpp"
#include "src/documents/set_file_readonly.hpp"
#include "src/lib/commands.hpp"
#include "src/email/commands/graph_commands.hpp"
#include "src/email/commands/page_commands.hpp"

namespace kestrova {
namespace {

using std::int64_t;
using std::string;
using Uuid = base::Uuid;
using Identity = desktop_sync::recovery::Identity;

// The specs must stand in the order of the body's parameters after the context, because
// make_command passes the decoded values on by position. Two neighbours of the same type, such as
// host and username, could be swapped without a compile error and reach the wrong parameters.
template <class Body, class... Specs>
CommandEntry now(std::string_view name, Body body, Specs... specs) {
  // The entry and its closure keep name as a view, so the characters must outlive the table; the
  // string literals used below do.
  return make_command(name, Delivery::immediate, body, specs...);
}
// For bodies that may take a while: dispatch_command returns without waiting for them, whereas an
// immediate body holds up the calling thread until it is done.
template <class Body, class... Specs>
CommandEntry task(std::string_view name, Body body, Specs... specs) {
  return make_command(name, Delivery::task, body, specs...);
}

std::vector<CommandEntry> build_table() {
  namespace ep = email::page;
  namespace dp = desktop_sync::page;
  // These two specs are shared by many rows. make_command copies them into each closure, so they
  // need not outlive this function.
  const auto account = arg<string>("accountId");
  const auto message = arg<string>("providerMessageId");
  // Rows may stand in any order, as they are sorted below, but names must be unique: find_command
  // returns a single entry and would never reach a second one of the same name.
  std::vector<CommandEntry> t = {
      // Answered at once, on the main thread.
      now("desktop_sync_enabled", &dp::desktop_sync_enabled, arg<string>("origin")),
      now("set_file_readonly", &documents::set_file_readonly_command, arg<string>("path"),
          arg<bool>("readonly")),
      now("email_commit_mailbox", &ep::email_commit_mailbox, opt<string>("accountId"),
          opt<string>("pendingId"), arg<string>("provider"), arg<string>("address"),
          arg<string>("host"), arg<string>("username"), arg<string>("password"),
          opt<string>("syncSince"), arg<std::vector<string>>("folderIds")),

      // Courts' platform.
      task("citius_get_status", &citius::citius_get_status),
      task("citius_save_credentials", &citius::citius_save_credentials, arg<string>("username"),
           arg<string>("password")),
      task("citius_clear_credentials", &citius::citius_clear_credentials),
      task("citius_save_preferences", &citius::citius_save_preferences, arg<bool>("fetchUnread")),
      task("citius_test_connection", &citius::citius_test_connection),
      task("citius_sync", &citius::citius_sync, arg<citius::SyncOptions>("options")),
      task("citius_import_active_processes", &citius::citius_import_active_processes),

      // Desktop sync.
      task("desktop_sync_begin", &dp::desktop_sync_begin, arg<string>("origin"), arg<Uuid>("tenantId"),
           arg<Uuid>("userId")),
      task("desktop_sync_finish", &dp::desktop_sync_finish, arg<string>("code"),
           arg<string>("challenge")),
      task("desktop_sync_stop", &dp::desktop_sync_stop),
      task("desktop_sync_show", &dp::desktop_sync_show, arg<string>("origin")),
      task("desktop_sync_open", &dp::desktop_sync_open, arg<string>("origin"), arg<Uuid>("document")),
      task("desktop_sync_recoveries", &dp::desktop_sync_recoveries, arg<Identity>("identity")),
      task("desktop_sync_export_recovery", &dp::desktop_sync_export_recovery,
           arg<Identity>("identity"), arg<Uuid>("operation")),
      task("desktop_sync_reapply_recovery", &dp::desktop_sync_reapply_recovery,
           arg<Identity>("identity"), arg<Uuid>("operation"), arg<Uuid>("baseRevision")),

      // E-mail.
      task("email_list_accounts", &ep::email_list_accounts),
      task("email_probe_imap", &ep::email_probe_imap, arg<string>("address"), arg<string>("host"),
           arg<string>("username"), arg<string>("password"), opt<string>("accountId")),
      task("email_begin_graph", &ep::email_begin_graph),
      task("email_cancel_pending", &ep::email_cancel_pending, arg<string>("pendingId")),
      task("email_mailbox_settings", &ep::email_mailbox_settings, account),
      task("email_list_mailbox_folders", &ep::email_list_mailbox_folders, account),
      task("email_test_mailbox", &ep::email_test_mailbox, account),
      task("email_set_interval", &ep::email_set_interval, account, arg<int64_t>("seconds")),
      task("email_disconnect", &ep::email_disconnect, account),
      task("email_sync", &ep::email_sync, account),
      task("email_sync_due", &ep::email_sync_due, account),
      task("email_list_messages", &ep::email_list_messages, account, opt<string>("folder"),
           opt<int64_t>("limit"), opt<int64_t>("offset")),
      task("email_list_local_folders", &ep::email_list_local_folders, account),
      task("email_get_message", &ep::email_get_message, account, message),
      task("email_list_attachments", &ep::email_list_attachments, account, message),
      task("email_read_attachment", &ep::email_read_attachment, account, message,
           arg<int64_t>("ordinal")),
      task("email_is_ingested", &ep::email_is_ingested, account, message),
      task("email_mark_ingested", &ep::email_mark_ingested, account, message),
      task("email_list_classified", &ep::email_list_classified, account),
      task("email_mark_classified", &ep::email_mark_classified, account, message),
      task("email_get_classification", &ep::email_get_classification, account,
           arg<string>("contentKey")),
      task("email_put_classification", &ep::email_put_classification, account,
           arg<string>("contentKey"), arg<string>("snapshotKey"), arg<string>("resultJson")),
      task("email_list_suggestions", &ep::email_list_suggestions, account),
      task("email_put_suggestions", &ep::email_put_suggestions, account, message,
           arg<std::vector<SuggestionPair>>("suggestions")),
  };
  // The order must match the comparison in find_command. Views compare byte by byte with a prefix
  // first, so email_sync comes before email_sync_due.
  std::ranges::sort(t, {}, &CommandEntry::name);
  return t;
}

}  // namespace

std::span<const CommandEntry> command_table() {
  // A local static is initialised once, even if several threads arrive together. The vector is not
  // changed afterwards, so pointers from find_command stay valid while tasks use them.
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  auto table = command_table();
  // This yields the first name not less than the one sought, which need not be equal: email_syn
  // lands on email_sync and is turned down by the comparison. A name beyond the last entry lands
  // on end, which must be ruled out before it is dereferenced.
  auto it = std::ranges::lower_bound(table, name, {}, &CommandEntry::name);
  return it != table.end() && it->name == name ? &*it : nullptr;
}

}  // namespace kestrova
