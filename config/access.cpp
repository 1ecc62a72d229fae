/*
 * Builds the access rules the framework checks commands against, in two separate forms. The
 * manifests list allow and deny permissions by name, for the app's own commands and for the core
 * services. The resolved table maps each granted command to the contexts that may call it, and
 * carries the scope data beside it. Both forms are derived from the lists in the included config
 * headers, and neither is computed from the other, so a change to those lists has to keep the two
 * in step.
 */
#include "config/access.hpp"

#include <array>

#include "config/grants.hpp"
#include "config/own_commands.hpp"
#include "config/scopes.hpp"

namespace config {
namespace {

using Entries = std::vector<fw::AccessEntry>;

// The five calling contexts every grant is made for, each admitted in the
// window "main" only.
class EntryMaker {
 public:
  // Stops at the first pattern that does not parse and returns an error naming it, so no maker
  // exists with only some of its contexts.
  static std::expected<EntryMaker, std::string> create(const Origins& o) {
    EntryMaker m;
    auto main = fw::Glob::parse("main");
    if (!main) return std::unexpected(main.error());
    m.main_ = *main;
    m.contexts_.push_back(fw::ExecutionContext::local());
    for (const std::string& pattern :
         {o.web_app, o.web_app + "/*", o.development, o.development + "/*"}) {
      auto remote = fw::ExecutionContext::remote(pattern);
      if (!remote) return std::unexpected("invalid URL pattern " + pattern + ": " + remote.error());
      m.contexts_.push_back(std::move(*remote));
    }
    return m;
  }

  fw::AccessEntry entry(const fw::ExecutionContext& context, std::optional<std::uint64_t> scope) const {
    return fw::AccessEntry{context, {main_}, {}, scope};
  }

  void add_common(Entries& out, std::optional<std::uint64_t> scope = std::nullopt) const {
    for (const auto& c : contexts_) out.push_back(entry(c, scope));
  }

  // The scope is used only by the two scoped forms. With scope 7, plain gives 5 entries without a
  // scope, scoped gives 5 carrying 7, and plain_and_scoped gives 10, the unscoped ones first.
  Entries for_grant(GrantForm form, std::uint64_t scope) const {
    Entries out;
    switch (form) {
      case GrantForm::plain: add_common(out); break;
      case GrantForm::scoped: add_common(out, scope); break;
      case GrantForm::plain_and_scoped:
        add_common(out);
        add_common(out, scope);
        break;
      case GrantForm::plain_and_local:
        // Gives 6 entries: the local context appears first and again at the end.
        add_common(out);
        out.push_back(entry(fw::ExecutionContext::local(), std::nullopt));
        break;
    }
    return out;
  }

 private:
  // Private, so that create is the only way to a maker and its contexts are complete before
  // for_grant runs.
  EntryMaker() = default;
  fw::Glob main_;
  std::vector<fw::ExecutionContext> contexts_;
};

// Turns each row into an object with a single key, in the order given. Only the first %CASE_LAW%
// in a value is replaced: with host "h", "a/%CASE_LAW%/b" becomes "a/h/b". The scope's deny list
// is not filled.
fw::Scope make_scope(std::span<const ScopeEntry> allow, const std::string& case_law_host) {
  fw::Scope scope;
  for (const auto& e : allow) {
    std::string value(e.value);
    if (auto at = value.find("%CASE_LAW%"); at != std::string::npos)
      value.replace(at, std::string_view("%CASE_LAW%").size(), case_law_host);
    fw::Json entry = fw::Json::object();
    entry[std::string(e.key)] = value;
    scope.allow.push_back(std::move(entry));
  }
  return scope;
}

}  // namespace

fw::Manifest app_manifest() {
  fw::Manifest m;
  for (std::string_view prefix : {"allow", "deny"}) {
    for (auto name : manifest_names()) {
      fw::Permission p;
      p.identifier = permission_id(prefix, name);
      (prefix == "allow" ? p.commands_allow : p.commands_deny).emplace_back(name);
      m.permissions.emplace(p.identifier, std::move(p));
    }
  }
  for (const auto& set : own_permission_sets()) {
    fw::PermissionSet s;
    s.identifier = std::string(set.identifier);
    // Sets refer to permissions by identifier, so these must be spelled by the same permission_id
    // call as above.
    for (auto command : set.commands) s.permissions.push_back(permission_id("allow", command));
    m.permission_sets.emplace(s.identifier, std::move(s));
  }
  return m;
}

fw::Manifests core_manifests() {
  fw::Manifests out;
  fw::PermissionSet core_default{"default", "", {}};
  for (const auto& service : core_services()) {
    fw::Manifest m;
    fw::PermissionSet defaults{"default", "", {}};
    // Closed commands get both permissions too, but stay out of the service's default set.
    for (const auto* list : {&service.granted, &service.closed}) {
      for (auto command : *list) {
        fw::Permission allow;
        allow.identifier = permission_id("allow", command);
        allow.commands_allow = {std::string(command)};
        fw::Permission deny;
        deny.identifier = permission_id("deny", command);
        deny.commands_deny = {std::string(command)};
        // The identifier is copied here before allow is moved into the map below.
        if (list == &service.granted) defaults.permissions.push_back(allow.identifier);
        m.permissions.emplace(allow.identifier, std::move(allow));
        m.permissions.emplace(deny.identifier, std::move(deny));
      }
    }
    m.default_permission = std::move(defaults);
    std::string key = "core:" + std::string(service.service);
    // Core's default refers to each service's default, such as "core:x:default" for service x; the
    // key is read here before it is moved.
    core_default.permissions.push_back(key + ":default");
    out.emplace(std::move(key), std::move(m));
  }
  fw::Manifest core;
  core.default_permission = std::move(core_default);
  out.emplace("core", std::move(core));
  return out;
}

fw::Manifests manifests() {
  fw::Manifests all;
  all.emplace(std::string(app_manifest_key), app_manifest());
  all.merge(core_manifests());
  return all;
}

std::expected<fw::ResolvedAccess, std::string> resolved_access(const Origins& origins,
                                                                const std::string& case_law_host) {
  auto maker = EntryMaker::create(origins);
  if (!maker) return std::unexpected(maker.error());

  // Every name with its complete list, then inserted in ascending byte order.
  std::map<std::string, Entries> table;
  // The 0 is a placeholder that the plain form ignores.
  for (auto name : own_commands()) table.emplace(std::string(name), maker->for_grant(GrantForm::plain, 0));
  // emplace keeps the entries already stored under a name, so a second grant for the same command
  // would be dropped, not merged; this is why the combined forms exist.
  for (const auto& g : service_grants())
    table.emplace(plugin_command_name(g.service, g.command), maker->for_grant(g.form, g.scope));

  fw::ResolvedAccess resolved;
  // The table is already sorted, so each name belongs at the end and the hint spares a search.
  for (auto& [name, entries] : table) resolved.allowed_commands.emplace_hint(
      resolved.allowed_commands.end(), name, std::move(entries));
  resolved.denied_commands = {};
  for (const auto& s : command_scope_data())
    resolved.command_scopes.emplace(s.number, make_scope(s.allow, case_law_host));
  for (const auto& s : global_scope_data())
    resolved.global_scopes.emplace(std::string(s.service), make_scope(s.allow, case_law_host));
  resolved.has_app_acl = true;
  return resolved;
}

}  // namespace config
