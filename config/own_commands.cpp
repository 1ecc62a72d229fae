/*
 * Holds the application's command names once, in sorted order, and derives the dispatched commands
 * from them at compile time by leaving out the retired names. The permission sets are separate
 * lists in an order of their own, exposed as spans over static arrays, so callers never own or
 * free anything. permission_id turns a command name into the spelling that permissions use.
 */
#include "config/own_commands.hpp"

#include <algorithm>

namespace config {
namespace {

// Adding a name means raising the size here and, unless the name is retired, the 42 of
// kOwnCommands too. With too few names the unfilled tail would be empty views, which sort first
// and so fail the order check below.
constexpr std::array<std::string_view, 44> kManifestNames = {
    "citius_clear_credentials", "citius_get_status", "citius_import_active_processes",
    "citius_save_credentials", "citius_save_preferences", "citius_sync", "citius_test_connection",
    "desktop_sync_begin", "desktop_sync_enabled", "desktop_sync_export_recovery",
    "desktop_sync_finish", "desktop_sync_open", "desktop_sync_reapply_recovery",
    "desktop_sync_recoveries", "desktop_sync_show", "desktop_sync_stop",
    "email_begin_graph", "email_cancel_pending", "email_commit_mailbox", "email_connect_graph",
    "email_connect_imap", "email_disconnect", "email_get_classification", "email_get_message",
    "email_is_ingested", "email_list_accounts", "email_list_attachments", "email_list_classified",
    "email_list_local_folders", "email_list_mailbox_folders", "email_list_messages",
    "email_list_suggestions", "email_mailbox_settings", "email_mark_classified",
    "email_mark_ingested", "email_probe_imap", "email_put_classification", "email_put_suggestions",
    "email_read_attachment", "email_set_interval", "email_sync", "email_sync_due",
    "email_test_mailbox", "set_file_readonly",
};

// These names keep their permissions in the manifest but are filtered out of the dispatched
// commands.
constexpr std::array<std::string_view, 2> kRetired = {"email_connect_graph", "email_connect_imap"};

// Runs at compile time and keeps the byte order, since it only skips names: 44 - 2 = 42. One name
// too many would write past the array, which a constant expression rejects.
constexpr auto kOwnCommands = [] {
  std::array<std::string_view, 42> out{};
  std::size_t n = 0;
  for (auto name : kManifestNames)
    if (name != kRetired[0] && name != kRetired[1]) out[n++] = name;
  return out;
}();

constexpr std::array<std::string_view, 7> kCitiusSet = {
    "citius_save_credentials", "citius_clear_credentials", "citius_get_status",
    "citius_save_preferences", "citius_test_connection", "citius_sync",
    "citius_import_active_processes",
};
constexpr std::array<std::string_view, 9> kDesktopSyncSet = {
    "desktop_sync_enabled", "desktop_sync_begin", "desktop_sync_finish",
    "desktop_sync_stop", "desktop_sync_open", "desktop_sync_show",
    "desktop_sync_recoveries", "desktop_sync_export_recovery", "desktop_sync_reapply_recovery",
};
constexpr std::array<std::string_view, 25> kEmailSet = {
    "email_list_accounts", "email_probe_imap", "email_begin_graph", "email_cancel_pending",
    "email_list_mailbox_folders", "email_mailbox_settings", "email_commit_mailbox",
    "email_test_mailbox", "email_disconnect", "email_set_interval", "email_sync",
    "email_sync_due", "email_list_local_folders", "email_list_messages", "email_get_message",
    "email_list_attachments", "email_read_attachment", "email_get_classification",
    "email_put_classification", "email_is_ingested", "email_mark_ingested",
    "email_put_suggestions", "email_mark_classified", "email_list_classified",
    "email_list_suggestions",
};

// The sets have 7 + 9 + 25 = 41 members; of the 42 dispatched commands only set_file_readonly
// belongs to none. Retired names are in no set.
const std::array<OwnPermissionSet, 3> kSets = {{
    {"allow-citius", kCitiusSet},
    {"allow-desktop-sync", kDesktopSyncSet},
    {"allow-email", kEmailSet},
}};

// Makes the build fail when a name is inserted out of byte order. A shorter name comes before its
// extensions, as email_sync before email_sync_due.
static_assert(std::ranges::is_sorted(kManifestNames));

}  // namespace

std::span<const std::string_view> manifest_names() { return kManifestNames; }
std::span<const std::string_view> own_commands() { return kOwnCommands; }
std::span<const OwnPermissionSet> own_permission_sets() { return kSets; }

// False also comes back for a name that is not in the manifest at all, so it does not prove that a
// command exists.
bool is_retired_name(std::string_view name) {
  return std::ranges::find(kRetired, name) != kRetired.end();
}

// The prefix is passed without its hyphen: "allow" and "email_sync_due" give
// "allow-email-sync-due". The prefix itself is copied unchanged.
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

}  // namespace config
