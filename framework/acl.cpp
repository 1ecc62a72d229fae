/*
 * Decides whether a caller may run a command and which scopes then apply. LocalContentRule turns a
 * page address into a local or remote caller, and AccessAuthority::check tests that caller and its
 * window and webview labels against the denied and then the allowed entries. The entries that
 * matched go on to command_scope, which merges the scopes they name. create verifies the scope
 * numbers beforehand, so the later lookups can rely on them.
 */
#include "framework/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace fw {

ExecutionContext ExecutionContext::local() { return ExecutionContext{}; }

// A pattern that does not parse returns the parser's message, so a remote context always carries a
// usable pattern.
std::expected<ExecutionContext, std::string> ExecutionContext::remote(std::string_view pattern) {
  auto parsed = UrlPattern::parse(pattern);
  if (!parsed) return std::unexpected(parsed.error());
  ExecutionContext context;
  context.pattern_ = std::move(*parsed);
  return context;
}

std::string not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

// "plugin:fs|read_dir" is reported as "Command read_dir not found". Without the prefix or without
// a bar the name is shown in full.
std::string not_found_text(std::string_view name) {
  if (name.starts_with("plugin:")) {
    if (const auto bar = name.find('|'); bar != std::string_view::npos) name = name.substr(bar + 1);
  }
  return fmt::format("Command {} not found", name);
}

std::expected<AccessAuthority, std::string> AccessAuthority::create(Manifests manifests,
                                                                    ResolvedAccess resolved) {
  // Both tables are checked before anything is moved into the authority. This is what lets
  // command_scope call at() without meeting a missing number.
  for (const auto* table : {&resolved.allowed_commands, &resolved.denied_commands}) {
    for (const auto& [name, entries] : *table) {
      for (const auto& entry : entries) {
        if (entry.scope_id && !resolved.command_scopes.contains(*entry.scope_id)) {
          return std::unexpected(
              fmt::format("command {} names scope {}, which does not exist", name, *entry.scope_id));
        }
      }
    }
  }
  AccessAuthority authority;
  authority.manifests_ = std::move(manifests);
  authority.resolved_ = std::move(resolved);
  return authority;
}

namespace {

// The caller's origin must fit the entry's context first; after that a match on either the webview
// or the window label is enough. An entry with no globs in either list matches nobody.
bool entry_matches(const AccessEntry& entry, std::string_view window, std::string_view webview,
                   const Caller& origin, const std::optional<base::url::Url>& url) {
  if (entry.context.is_local()) {
    if (!origin.local) return false;
  } else {
    // A remote pattern never matches local content, nor an address that
    // cannot be read.
    if (origin.local || !url || !entry.context.pattern()->matches(*url)) return false;
  }
  const auto match = [](const std::vector<Glob>& globs, std::string_view label) {
    return std::ranges::any_of(globs, [&](const Glob& g) { return g.matches(label); });
  };
  return match(entry.webviews, webview) || match(entry.windows, window);
}

}  // namespace

// The result points into the authority's own tables, so it must not outlive the authority. Success
// may carry an empty list, which means allowed without any entry and hence without a command
// scope.
std::expected<AccessEntries, std::string> AccessAuthority::check(
    std::string_view name, std::string_view window, std::string_view webview,
    const Caller& origin) const {
  // This one command passes ahead of both tables, for local and remote callers alike.
  if (name == channel_data_command) return AccessEntries{};
  const bool service = name.starts_with("plugin:");
  // Without application permissions, the application's own commands are open to local content.
  // Service commands and remote callers still go through the tables.
  if (!service && !resolved_.has_app_acl && origin.local) return AccessEntries{};

  // Stays empty for a local caller and for an address that does not parse. In the second case no
  // entry can match, so the call ends in a refusal.
  std::optional<base::url::Url> url;
  if (!origin.local) {
    if (auto parsed = base::url::parse(origin.url)) url = std::move(*parsed);
  }
  // Denials come first, and a single matching one refuses the call whatever the allowed table
  // says.
  if (auto denied = resolved_.denied_commands.find(name); denied != resolved_.denied_commands.end()) {
    for (const auto& entry : denied->second) {
      if (entry_matches(entry, window, webview, origin, url)) return std::unexpected(not_allowed_text(name));
    }
  }
  auto found = resolved_.allowed_commands.find(name);
  if (found == resolved_.allowed_commands.end()) return std::unexpected(not_allowed_text(name));
  AccessEntries matched;
  matched.reserve(found->second.size());
  for (const auto& entry : found->second) {
    if (entry_matches(entry, window, webview, origin, url)) matched.push_back(&entry);
  }
  // A listed command whose entries do not fit this caller gets the same text as an unlisted one.
  if (matched.empty()) return std::unexpected(not_allowed_text(name));
  return matched;
}

Scope AccessAuthority::command_scope(const AccessEntries& entries) const {
  Scope out;
  std::vector<std::uint64_t> seen;
  for (const auto* entry : entries) {
    // Each scope number counts once. Five matching entries that all carry scope 3 add its patterns
    // a single time, and entries without a number add nothing.
    if (!entry->scope_id || std::ranges::find(seen, *entry->scope_id) != seen.end()) continue;
    seen.push_back(*entry->scope_id);
    const auto& scope = resolved_.command_scopes.at(*entry->scope_id);
    out.allow.insert(out.allow.end(), scope.allow.begin(), scope.allow.end());
    out.deny.insert(out.deny.end(), scope.deny.begin(), scope.deny.end());
  }
  return out;
}

// Null means that no global scope is stored under the key. Otherwise the pointer refers to the
// authority's own data and is valid only as long as that is.
const Scope* AccessAuthority::global_scope(std::string_view key) const {
  auto found = resolved_.global_scopes.find(key);
  return found == resolved_.global_scopes.end() ? nullptr : &found->second;
}

LocalContentRule::LocalContentRule(std::optional<base::url::Url> frontend, std::vector<std::string> served_schemes)
    : frontend_(std::move(frontend)), served_schemes_(std::move(served_schemes)) {}

// The caller starts as remote and becomes local through any one of three tests: the built-in
// content scheme and host together, the frontend's origin, or a served scheme. Origins compare
// scheme, host and port, so the frontend's host on another port does not pass the second test.
Caller LocalContentRule::classify(std::string_view page_url) const {
  Caller origin{false, std::string(page_url)};
  auto url = base::url::parse(page_url);
  if (!url) return origin;  // unreadable: remote, and no pattern matches it
  if (url->scheme == content_scheme && url->host == content_host) {
    origin.local = true;
  } else if (frontend_ && url->origin() == frontend_->origin()) {
    origin.local = true;
  } else if (std::ranges::find(served_schemes_, url->scheme) != served_schemes_.end()) {
    origin.local = true;
  }
  return origin;
}

}  // namespace fw
