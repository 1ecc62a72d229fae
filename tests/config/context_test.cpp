// The built-in configuration as assembled: identity, window, service
// settings, the application's manifest and the table and scope counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "config/own_commands.hpp"
#include "tests/config/built_context.hpp"

namespace {

// Compares the assembled configuration with literal values, from identity and window settings to
// the manifest, the access table and its scopes. The tests read one shared context through const
// references and change nothing, so they can run in any order. Many counts depend on each other
// across tests: the manifest's permissions, the table's size, the keys per service and the core
// catalogue must add up. Adding or removing one command therefore usually means updating several
// of these numbers together.
const fw::Context& context() { return config_test::built_context(); }

const fw::ResolvedAccess& resolved() { return context().authority->resolved(); }

std::string web_app() { return "https://" + std::string(config::build::web_app_host); }
std::string dev() { return std::string(config::build::dev_origin); }

TEST(BuiltContext, IdentityWindowAndPackage) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.identity.product_name, "Kestrova");
  EXPECT_EQ(ctx.identity.version, "0.7.10");
  EXPECT_EQ(ctx.identity.identifier, "tech.morvane.kestrova");
  EXPECT_EQ(ctx.package.version.to_string(), "0.7.10");
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.crate_name, "app");

  // This has to be an ASSERT, because the next line indexes the first window and would read past
  // an empty vector.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url.kind, fw::WebviewUrl::Kind::app);
  EXPECT_EQ(w.url.value, "index.html");
  EXPECT_EQ(w.title, "Kestrova");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.devtools, std::optional<bool>(true));
  EXPECT_FALSE(w.center);

  // The parsed address has "/" as its path even if none was written, hence the added slash. An
  // origin has no path, so the development address below is compared with dev() as it stands.
  EXPECT_EQ(ctx.frontend_url.href(), web_app() + "/");
  EXPECT_EQ(ctx.development_url.origin().serialize(), dev());
  EXPECT_EQ(ctx.development_url.port, std::optional<std::uint16_t>(3001));
  EXPECT_EQ(ctx.icons.front(), "icons/32x32.png");
  EXPECT_EQ(ctx.icons.size(), 5u);
  ASSERT_TRUE(ctx.default_window_icon);
  // 32 by 32 pixels at 4 bytes each make 4096 bytes of RGBA data.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_TRUE(ctx.global_scripts.empty());
}

TEST(BuiltContext, ServiceSettingsHoldExactlyDeepLinkAndUpdater) {
  const auto& settings = context().plugin_settings;
  // Together with the two at() lookups, which throw on a missing key, the size proves that no
  // other service has settings.
  ASSERT_EQ(settings.size(), 2u);
  // Comparing the serialised text also catches extra keys and added schemes, which a lookup of
  // single values would miss.
  EXPECT_EQ(settings.at("deep-link").dump(), R"({"desktop":{"schemes":["kestrova"]}})");
  const auto& updater = settings.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0],
            "https://" + std::string(config::build::release_host) + "/releases/latest.json");
  // The key is compared by its length, not by its text.
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(BuiltContext, AppManifest) {
  const auto& manifests = context().authority->manifests();
  ASSERT_FALSE(manifests.empty());
  // The application's manifest must come first in iteration order. With keys in byte order it
  // does, since "_" (0x5F) sorts before the lower-case letters (from 0x61).
  EXPECT_EQ(manifests.begin()->first, "__app-acl__");
  const auto& m = manifests.at("__app-acl__");
  EXPECT_FALSE(m.default_permission);
  EXPECT_FALSE(m.global_scope_schema);
  // 44 commands with one allow and one deny permission each give 88. The same 44 is the boundary
  // used in the loop below.
  ASSERT_EQ(m.permissions.size(), 88u);

  // All allow- permissions come before all deny- ones, each naming one command.
  std::size_t i = 0;
  for (const auto& [id, p] : m.permissions) {
    EXPECT_EQ(id, p.identifier);
    // The index is compared before it is incremented, so positions 0 to 43 must be allow
    // permissions and 44 to 87 deny ones. A new command moves this boundary as well as the total.
    bool allow = i++ < 44;
    EXPECT_EQ(id.starts_with("allow-"), allow) << id;
    EXPECT_EQ(p.commands_allow.size(), allow ? 1u : 0u) << id;
    EXPECT_EQ(p.commands_deny.size(), allow ? 0u : 1u) << id;
    // The fields are joined with "or", so setting any one of them fails the check for that
    // permission.
    EXPECT_FALSE(p.description || p.scope.allow || p.scope.deny || p.platforms || p.version) << id;
  }
  const auto& longest = m.permissions.at("allow-citius-import-active-processes");
  EXPECT_EQ(longest.commands_allow, std::vector<std::string>{"citius_import_active_processes"});
  EXPECT_EQ(m.permissions.at("deny-email-connect-imap").commands_deny,
            std::vector<std::string>{"email_connect_imap"});

  ASSERT_EQ(m.permission_sets.size(), 3u);
  std::vector<std::string> names;
  for (const auto& [id, s] : m.permission_sets) {
    names.push_back(id);
    EXPECT_EQ(s.description, "");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"allow-citius", "allow-desktop-sync", "allow-email"}));
  const auto& citius = m.permission_sets.at("allow-citius").permissions;
  const auto& sync = m.permission_sets.at("allow-desktop-sync").permissions;
  const auto& email = m.permission_sets.at("allow-email").permissions;
  // 7, 9 and 25 add up to 41, the number of distinct members expected below. The sets therefore
  // share no permission and none is listed twice.
  EXPECT_EQ(citius.size(), 7u);
  EXPECT_EQ(sync.size(), 9u);
  EXPECT_EQ(email.size(), 25u);
  // The members keep an order of their own rather than an alphabetical one: "save" stands first
  // here and "import" last.
  EXPECT_EQ(citius.front(), "allow-citius-save-credentials");
  EXPECT_EQ(citius.back(), "allow-citius-import-active-processes");
  EXPECT_EQ(sync.front(), "allow-desktop-sync-enabled");
  EXPECT_EQ(email.front(), "allow-email-list-accounts");
  EXPECT_EQ(email.back(), "allow-email-list-suggestions");

  std::set<std::string> in_sets;
  for (const auto& [id, s] : m.permission_sets)
    for (const auto& member : s.permissions) {
      // A set may only name permissions of this same manifest; a misspelt member would show up
      // here.
      EXPECT_TRUE(m.permissions.contains(member)) << member;
      in_sets.insert(member);
    }
  EXPECT_EQ(in_sets.size(), 41u);
  // These three are the rest of the 44 allow permissions once the 41 set members are taken away.
  for (auto outside : {"allow-set-file-readonly", "allow-email-connect-graph", "allow-email-connect-imap"})
    EXPECT_FALSE(in_sets.contains(outside)) << outside;
}

TEST(BuiltContext, AccessTableCounts) {
  const auto& r = resolved();
  EXPECT_TRUE(r.has_app_acl);
  EXPECT_TRUE(r.denied_commands.empty());
  // The 186 names are 144 service commands, the sum of the table in GrantedKeysPerService, and 42
  // own commands. Those 42 are the manifest's 44 less the two retired names checked at the end of
  // this test.
  ASSERT_EQ(r.allowed_commands.size(), 186u);
  EXPECT_EQ(r.allowed_commands.begin()->first, "citius_clear_credentials");
  EXPECT_EQ(r.allowed_commands.rbegin()->first, "set_file_readonly");

  // The order matters, because entry i of a list is compared with element i here. The empty string
  // stands for local content.
  const std::vector<std::string> common_patterns = {"", web_app(), web_app() + "/*", dev(), dev() + "/*"};
  // A local entry is handled first and given the empty string, so the pattern is only dereferenced
  // for remote entries.
  auto pattern_of = [](const fw::AccessEntry& e) {
    return e.context.is_local() ? std::string() : e.context.pattern()->text();
  };

  std::size_t entries = 0, local = 0, scoped = 0, common = 0;
  std::map<std::string, std::size_t> per_pattern;
  std::set<std::uint64_t> scopes_named;
  for (const auto& [name, list] : r.allowed_commands) {
    entries += list.size();
    // A list counts as common only if it has exactly five entries, none with a scope, and their
    // patterns match common_patterns in order. plugin:opener|open_path, for example, is ruled out
    // by scope 2 on its entries.
    bool is_common = list.size() == 5;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      ASSERT_EQ(e.windows.size(), 1u) << name;
      EXPECT_EQ(e.windows[0].text(), "main") << name;
      EXPECT_TRUE(e.webviews.empty()) << name;
      if (e.context.is_local()) ++local; else ++per_pattern[pattern_of(e)];
      if (e.scope_id) {
        ++scoped;
        scopes_named.insert(*e.scope_id);
        is_common = false;
      }
      // Lists can be longer than five, so the bound on i keeps the index inside common_patterns.
      if (i < 5 && pattern_of(e) != common_patterns[i]) is_common = false;
    }
    if (is_common) ++common;
  }
  // 194 local entries and 190 for each of the four remote patterns make 194 + 760 = 954.
  EXPECT_EQ(entries, 954u);
  EXPECT_EQ(local, 194u);
  ASSERT_EQ(per_pattern.size(), 4u);
  // Equal counts show that the four remote patterns are granted equally often. The local count is
  // 4 higher, from entries such as the sixth one of plugin:updater|check.
  for (const auto& [pattern, count] : per_pattern) EXPECT_EQ(count, 190u) << pattern;
  EXPECT_EQ(scoped, 70u);
  // The other 18 names have a scope, a different number of entries or a different pattern order.
  EXPECT_EQ(common, 168u);
  // Every scope in command_scopes is used by some entry, and no entry names a scope beyond those
  // five.
  EXPECT_EQ(scopes_named, (std::set<std::uint64_t>{1, 2, 3, 4, 5}));

  // The own commands all stand with the common list; the retired names do not stand at all.
  for (auto name : config::own_commands()) EXPECT_EQ(r.allowed_commands.at(std::string(name)).size(), 5u);
  EXPECT_FALSE(r.allowed_commands.contains("email_connect_graph"));
  EXPECT_FALSE(r.allowed_commands.contains("email_connect_imap"));
}

TEST(BuiltContext, GrantedKeysPerService) {
  std::map<std::string, std::size_t> per_service;
  for (const auto& [name, list] : resolved().allowed_commands) {
    if (!name.starts_with("plugin:")) continue;
    // "plugin:" is 7 characters long. In "plugin:fs|read_file" the bar is at index 9, so 9 - 7 = 2
    // characters are taken, giving "fs".
    per_service[name.substr(7, name.find('|') - 7)]++;
  }
  // The services from app to window in this table have 92 keys together, the same total that
  // CoreCatalogueMatchesTheTable counts as granted.
  const std::map<std::string, std::size_t> expected = {
      {"deep-link", 1}, {"dialog", 1}, {"fs", 18},  {"opener", 3},    {"os", 7},     {"process", 2},
      {"store", 14},    {"updater", 4}, {"upload", 2}, {"app", 8},     {"event", 4},  {"image", 5},
      {"menu", 22},     {"path", 8},   {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_service, expected);
}

TEST(BuiltContext, Scopes) {
  const auto& r = resolved();
  // Besides turning the allow list into text, this helper checks on every call that the scope
  // denies nothing. The list order is kept, so the comparisons below depend on it.
  auto texts = [](const fw::Scope& s) {
    EXPECT_TRUE(s.deny.empty());
    std::vector<std::string> out;
    for (const auto& e : s.allow) out.push_back(e.dump());
    return out;
  };
  // The keys 1 to 5 are the numbers that entries carry in scope_id, so renumbering them also
  // changes the access check's expected pairs.
  ASSERT_EQ(r.command_scopes.size(), 5u);
  EXPECT_EQ(texts(r.command_scopes.at(1)),
            std::vector<std::string>{R"({"url":"https://)" + std::string(config::build::case_law_host) + R"(/*"})"});
  EXPECT_EQ(texts(r.command_scopes.at(2)).size(), 7u);
  EXPECT_EQ(texts(r.command_scopes.at(2))[3], R"({"path":"$HOME/**/*"})");
  EXPECT_EQ(texts(r.command_scopes.at(3)),
            (std::vector<std::string>{R"({"path":"$APPCACHE/case_movement_attachments/*"})",
                                      R"({"path":"$APPCACHE/citius/*"})",
                                      R"({"path":"$APPCACHE/document_versions"})",
                                      R"({"path":"$APPCACHE/document_versions/*"})"}));
  EXPECT_EQ(texts(r.command_scopes.at(4)), std::vector<std::string>{R"({"path":"$APPCACHE/citius/*"})"});
  EXPECT_EQ(texts(r.command_scopes.at(5)), std::vector<std::string>{R"({"path":"$APPCACHE/document_versions/*"})"});

  // Global scopes are keyed by service name, not by number, and no entry refers to them by
  // scope_id.
  ASSERT_EQ(r.global_scopes.size(), 2u);
  auto fs = texts(r.global_scopes.at("fs"));
  ASSERT_EQ(fs.size(), 14u);
  EXPECT_EQ(fs.front(), R"({"path":"$APPCACHE/case_movement_attachments/*"})");
  EXPECT_EQ(fs.back(), R"({"path":"$APPLOG/*"})");
  EXPECT_EQ(texts(r.global_scopes.at("opener")),
            (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                                      R"({"url":"https://*"})"}));
  // A manifest without a global scope gives a null pointer, not an empty scope, so callers have to
  // test for it.
  EXPECT_EQ(context().authority->global_scope("__app-acl__"), nullptr);
}

}  // namespace

namespace {

// The core catalogue agrees with the table: exactly the commands of the
// default sets are open.
TEST(BuiltContext, CoreCatalogueMatchesTheTable) {
  const auto& manifests = context().authority->manifests();
  const auto& core = manifests.at("core");
  // "core" holds no permissions itself; its default only refers to the defaults of the nine
  // services below.
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_TRUE(core.default_permission);
  EXPECT_EQ(core.default_permission->permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));

  const std::map<std::string, std::pair<std::size_t, std::size_t>> sizes = {  // commands, granted
      {"app", {15, 8}},  {"event", {4, 4}},     {"image", {5, 5}}, {"menu", {22, 22}},    {"path", {8, 8}},
      {"resources", {1, 1}}, {"tray", {12, 12}}, {"webview", {18, 4}}, {"window", {78, 28}}};
  std::size_t commands = 0, granted = 0;
  for (const auto& [service, expected] : sizes) {
    const auto& m = manifests.at("core:" + service);
    // Each command has an allow and a deny permission, so window's 78 commands give 156.
    EXPECT_EQ(m.permissions.size(), 2 * expected.first) << service;
    ASSERT_TRUE(m.default_permission) << service;
    EXPECT_EQ(m.default_permission->identifier, "default");
    EXPECT_EQ(m.default_permission->permissions.size(), expected.second) << service;
    commands += expected.first;
    for (const auto& id : m.default_permission->permissions) {
      ++granted;
      const auto& allowed = m.permissions.at(id).commands_allow;
      // The single command is read by index on the next line, so an empty list has to stop the
      // test first.
      ASSERT_EQ(allowed.size(), 1u);
      // The manifest is filed under "core:" but the table's keys start with "plugin:", so
      // "core:window" corresponds to names such as "plugin:window|inner_size".
      EXPECT_TRUE(resolved().allowed_commands.contains("plugin:" + service + "|" + allowed[0])) << id;
    }
    // The reverse direction: an allow permission outside the default set must have no key in the
    // table. For window that covers 78 - 28 = 50 commands. Deny permissions are skipped because
    // their commands_allow is empty.
    for (const auto& [id, p] : m.permissions)
      if (!p.commands_allow.empty() && !std::ranges::count(m.default_permission->permissions, id))
        EXPECT_FALSE(resolved().allowed_commands.contains("plugin:" + service + "|" + p.commands_allow[0])) << id;
  }
  EXPECT_EQ(commands, 163u);
  EXPECT_EQ(granted, 92u);
  EXPECT_EQ(manifests.at("core:window").default_permission->permissions.back(), "allow-internal-toggle-maximize");
  EXPECT_TRUE(manifests.at("core:window").permissions.contains("deny-start-dragging"));
}

}  // namespace
