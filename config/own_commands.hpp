#pragma once
// The application's own command names and its permission manifest's vocabulary.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace config {

// Every name the application's manifest gives an allow- and a deny- permission,
// in byte order: the 42 dispatched commands plus two retired names
// (email_connect_graph, email_connect_imap) that no longer name a command.
std::span<const std::string_view> manifest_names();

// The 42 commands the dispatcher serves, in byte order.
std::span<const std::string_view> own_commands();

// Whether `name` is one of the retired manifest names without a command.
bool is_retired_name(std::string_view name);

// A permission set of the application's manifest: its name and its members'
// command names, in the stored (unsorted) order.
struct OwnPermissionSet {
  std::string_view identifier;
  std::span<const std::string_view> commands;
};
std::span<const OwnPermissionSet> own_permission_sets();

// "allow-" / "deny-" + the name with every "_" replaced by "-".
std::string permission_id(std::string_view prefix, std::string_view command);

// The key under which the application's manifest is stored.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

}  // namespace config
