#pragma once
// Access control for the page's command calls: permission manifests (the
// vocabulary), the resolved access and denied tables, command and global
// scopes, and the check every call passes before it reaches a handler.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/glob.hpp"
#include "framework/json.hpp"
#include "framework/url_pattern.hpp"

namespace fw {

// The key of the application's own manifest and of its (absent) global scope.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

// The framework's internal command that fetches an IPC channel's data; it is
// never tested against the tables.
inline constexpr std::string_view channel_data_command = "plugin:__fw|fetch_channel_data";

// ---- manifests (vocabulary; not consulted per call) ----

struct PermissionScope {
  std::optional<std::vector<Json>> allow;
  std::optional<std::vector<Json>> deny;
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  PermissionScope scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // stored order, not sorted
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;          // byte order
  std::map<std::string, PermissionSet> permission_sets;   // byte order
  std::optional<Json> global_scope_schema;
};

using Manifests = std::map<std::string, Manifest>;

// ---- resolved tables ----

class ExecutionContext {
 public:
  static ExecutionContext local();
  // Parses the pattern; unsupported syntax is an error (fatal when the
  // configuration is built).
  static std::expected<ExecutionContext, std::string> remote(std::string_view pattern);

  bool is_local() const { return !pattern_; }
  // The remote pattern; null for local content.
  const UrlPattern* pattern() const { return pattern_ ? &*pattern_ : nullptr; }

 private:
  std::optional<UrlPattern> pattern_;
};

struct AccessEntry {
  ExecutionContext context = ExecutionContext::local();
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;
};

// A scope: allow and deny entries, each a JSON object such as {"path": ...}
// or {"url": ...}; what the entries mean is the owning service's business.
struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied_commands;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  // Set when the application has a manifest of its own: its commands are
  // then tested like service commands, whatever content calls them.
  bool has_app_acl = false;
};

// The access-table entries that admit a call, in table order.
using AccessEntries = std::vector<const AccessEntry*>;

// Where a call comes from. The framework derives it from the address the web
// engine reports for the calling page; the page never supplies it.
struct Caller {
  bool local = false;
  std::string url;  // the page's full address
};

// The call's text for a refused command: "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view name);
// The not-found text: the whole name for an own command, the part after "|"
// for a service command.
std::string not_found_text(std::string_view name);

class AccessAuthority {
 public:
  // Refuses tables whose entries name a command scope that does not exist.
  static std::expected<AccessAuthority, std::string> create(Manifests manifests,
                                                            ResolvedAccess resolved);

  // The entries that admit the call, in table order, or the refusal text.
  // An empty list with success means the call is not tested (an own command
  // from local content without the application's manifest, or the channel
  // data command).
  std::expected<AccessEntries, std::string> check(std::string_view name, std::string_view window,
                                                  std::string_view webview, const Caller& origin) const;

  // The command scopes named by `entries` (in entry order, each once).
  Scope command_scope(const AccessEntries& entries) const;
  // The global scope of a service ("fs"); the application's commands look
  // theirs up under app_manifest_key.
  const Scope* global_scope(std::string_view key) const;

  const Manifests& manifests() const { return manifests_; }
  const ResolvedAccess& resolved() const { return resolved_; }

 private:
  Manifests manifests_;
  ResolvedAccess resolved_;
};

// The local-content rule: an address is local content when it has the scheme
// and host of the framework's own content address, the origin of the
// frontend address (any path), or a scheme the framework serves.
class LocalContentRule {
 public:
  LocalContentRule() = default;
  LocalContentRule(std::optional<base::url::Url> frontend, std::vector<std::string> served_schemes);
  Caller classify(std::string_view page_url) const;

 private:
  std::optional<base::url::Url> frontend_;
  std::vector<std::string> served_schemes_;
};

// The framework's own content address (scheme and host).
inline constexpr std::string_view content_scheme = "fwapp";
inline constexpr std::string_view content_host = "localhost";

}  // namespace fw
