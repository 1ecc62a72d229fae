/*
 * Checks the access table that decides whether a command may run for a given window, webview and
 * calling page. A LocalContentRule first turns the page address into a Caller, local or remote;
 * AccessAuthority::check then returns the entries that admit the call, or the rejection text.
 * Those entries are handed on to command_scope, which gathers the scopes they name. Tables are
 * built from ResolvedAccess and validated in AccessAuthority::create, so a faulty one is refused
 * before any check. Label patterns and the rejection texts are tested on their own at the end.
 */
#include "framework/acl.hpp"

#include <gtest/gtest.h>

namespace fw {
namespace {

// Without a pattern the entry keeps its default context, which admits local callers and no remote
// ones. With a pattern it admits remote pages that match. A pattern or window that does not parse
// makes value() throw, so a typing error fails the test at once.
AccessEntry entry(std::optional<std::string_view> pattern, std::optional<std::uint64_t> scope = {},
                  std::string_view window = "main") {
  AccessEntry e;
  if (pattern) e.context = ExecutionContext::remote(*pattern).value();
  e.windows.push_back(Glob::parse(window).value());
  e.scope_id = scope;
  return e;
}

std::vector<AccessEntry> common(std::optional<std::uint64_t> scope = {}) {
  // The order matters, because the cases below name entries by index: 0 is local, 1 and 2 are the
  // application's address as a remote page, 3 and 4 the development origin.
  return {entry(std::nullopt, scope), entry("https://app.example", scope),
          entry("https://app.example/*", scope), entry("http://localhost:3001", scope),
          entry("http://localhost:3001/*", scope)};
}

// A small table in the shapes the application uses: the common list, a
// scoped list, a plain-and-scoped list and a list with a sixth local entry.
AccessAuthority authority(bool app_acl = true) {
  ResolvedAccess r;
  r.allowed_commands["email_sync"] = common();
  r.allowed_commands["plugin:fs|write_file"] = common(3);
  auto read = common();
  // The scoped list goes after the plain one, so read_file has ten entries: 0 to 4 without a scope
  // and 5 to 9 with scope 4.
  for (auto& e : common(4)) read.push_back(std::move(e));
  r.allowed_commands["plugin:fs|read_file"] = std::move(read);
  auto check = common();
  // This becomes index 5, a second entry for local callers.
  check.push_back(entry(std::nullopt));
  r.allowed_commands["plugin:updater|check"] = std::move(check);
  // Scopes 3 and 4 must be present, since the entries above name them and create refuses a table
  // with a missing scope.
  r.command_scopes[3] = Scope{{Json{{"path", "$APPCACHE/a/*"}}}, {}};
  r.command_scopes[4] = Scope{{Json{{"path", "$APPCACHE/citius/*"}}}, {}};
  r.global_scopes["fs"] = Scope{{Json{{"path", "$APPDATA/*"}}}, {}};
  r.has_app_acl = app_acl;
  return AccessAuthority::create({}, std::move(r)).value();
}

// The application's own address counts as local here, and no extra schemes are given.
const LocalContentRule rule(base::url::parse("https://app.example/").value(), {});

struct CheckCase {
  const char* name;
  const char* window;
  const char* page;
  std::vector<std::size_t> entries;  // indexes of the admitting entries; empty = refused
};

class AccessCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(AccessCheck, AdmitsTheEntriesOrRefusesWithTheText) {
  // The table is built once and shared by all cases; check is called on a const object, so one
  // case cannot change it for the next.
  static const AccessAuthority table = authority();
  const auto& c = GetParam();
  const Caller origin = rule.classify(c.page);
  // The window label is passed as the webview label too, so "second" is refused because no entry
  // names it in either role.
  auto result = table.check(c.name, c.window, c.window, origin);
  if (c.entries.empty()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("Command ") + c.name + " not allowed by ACL");
    return;
  }
  ASSERT_TRUE(result) << result.error();
  const auto& all = table.resolved().allowed_commands.at(c.name);
  std::vector<std::size_t> got;
  // The result holds pointers into the table's own vector, so subtracting its start gives the
  // index. This works only while the table lives and its list is not changed.
  for (const auto* e : *result) got.push_back(static_cast<std::size_t>(e - all.data()));
  EXPECT_EQ(got, c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    SmallTable, AccessCheck,
    testing::Values(
        // The web application at a deep path is local content (entry 1 only).
        CheckCase{"email_sync", "main", "https://app.example/casos/7?x=1#top", {0}},
        CheckCase{"email_sync", "main", "https://app.example:443/", {0}},
        // The development origin is remote and matches its two patterns.
        CheckCase{"email_sync", "main", "http://localhost:3001/any?q#f", {3, 4}},
        CheckCase{"email_sync", "main", "http://localhost:3002/", {}},
        CheckCase{"email_sync", "main", "https://other.example/", {}},
        CheckCase{"email_sync", "main", "https://app.example:8443/", {}},
        CheckCase{"email_sync", "second", "https://app.example/", {}},
        CheckCase{"email_sync", "main", "not a url", {}},
        // Names are compared byte for byte.
        CheckCase{"Email_sync", "main", "https://app.example/", {}},
        CheckCase{"email_sync ", "main", "https://app.example/", {}},
        CheckCase{"email-sync", "main", "https://app.example/", {}},
        CheckCase{"email_connect_imap", "main", "https://app.example/", {}},
        // Service commands: scoped entries only, plain and scoped, sixth entry.
        CheckCase{"plugin:fs|write_file", "main", "https://app.example/", {0}},
        CheckCase{"plugin:fs|read_file", "main", "fwapp://localhost/index.html", {0, 5}},
        CheckCase{"plugin:fs|read_file", "main", "http://localhost:3001/", {3, 4, 8, 9}},
        CheckCase{"plugin:updater|check", "main", "https://app.example/", {0, 5}},
        CheckCase{"plugin:updater|check", "main", "http://localhost:3001/x", {3, 4}},
        CheckCase{"plugin:log|log", "main", "https://app.example/", {}}));

TEST(AccessCheckScopes, CarryTheNumberedScopesOfTheAdmittingEntries) {
  const AccessAuthority table = authority();
  auto admitted = table.check("plugin:fs|read_file", "main", "main", Caller{true, "https://app.example/"});
  ASSERT_TRUE(admitted);
  // Indexes 0 and 5 admitted the call, but 0 names no scope, so what remains is scope 4.
  const Scope scope = table.command_scope(*admitted);
  ASSERT_EQ(scope.allow.size(), 1u);  // scope 4 once, although entries 1 and 6 admitted
  EXPECT_EQ(scope.allow[0], (Json{{"path", "$APPCACHE/citius/*"}}));
  ASSERT_NE(table.global_scope("fs"), nullptr);
  // No global scope was stored under this key, and the answer is a null pointer rather than an
  // empty scope. Callers have to test for it.
  EXPECT_EQ(table.global_scope(app_manifest_key), nullptr);
}

TEST(AccessCheckFlag, OwnCommandsFromLocalContentGoUntestedOnlyWithoutTheAppManifest) {
  const Caller local{true, "https://app.example/"};
  const Caller remote{false, "https://other.example/"};
  const AccessAuthority without = authority(false);
  // Without the application manifest a local page may call an own command from any window, even
  // one that the table does not list. The next two lines show the limits: a remote page and a
  // service command are still looked up and refused.
  EXPECT_TRUE(without.check("not_in_table", "any", "any", local));
  EXPECT_FALSE(without.check("not_in_table", "main", "main", remote));
  EXPECT_FALSE(without.check("plugin:os|hostname", "main", "main", local));
  const AccessAuthority with = authority(true);
  EXPECT_FALSE(with.check("not_in_table", "main", "main", local));
  // The channel-data command is never tested.
  EXPECT_TRUE(with.check(channel_data_command, "other", "other", remote));
}

TEST(AccessCheckDenied, ADeniedEntryWinsOverTheAccessTable) {
  ResolvedAccess r;
  r.allowed_commands["email_sync"] = common();
  r.denied_commands["email_sync"] = {entry("http://localhost:3001/*")};
  r.has_app_acl = true;
  auto table = AccessAuthority::create({}, std::move(r)).value();
  EXPECT_TRUE(table.check("email_sync", "main", "main", Caller{true, "https://app.example/"}));
  auto refused = table.check("email_sync", "main", "main", Caller{false, "http://localhost:3001/x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command email_sync not allowed by ACL");
}

TEST(AccessCheckWebview, AWebviewPatternAdmitsLikeAWindowPattern) {
  ResolvedAccess r;
  AccessEntry e;
  // The entry has no window pattern at all. The webview label "panel-1" is enough, although the
  // window "main" matches nothing.
  e.webviews.push_back(Glob::parse("panel-*").value());
  r.allowed_commands["x"] = {e};
  r.has_app_acl = true;
  auto table = AccessAuthority::create({}, std::move(r)).value();
  EXPECT_TRUE(table.check("x", "main", "panel-1", Caller{true, ""}));
  EXPECT_FALSE(table.check("x", "main", "main", Caller{true, ""}));
}

TEST(AccessAuthorityCreate, RefusesAnEntryNamingAMissingScope) {
  ResolvedAccess r;
  // All five entries name scope 9 and command_scopes is empty, so the mistake shows when the table
  // is built and not at the first call.
  r.allowed_commands["plugin:fs|write"] = common(9);
  auto created = AccessAuthority::create({}, std::move(r));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "command plugin:fs|write names scope 9, which does not exist");
}

TEST(RejectionTexts, NotFoundNamesThePartAfterTheBarForServices) {
  EXPECT_EQ(not_found_text("email_sync"), "Command email_sync not found");
  EXPECT_EQ(not_found_text("plugin:fs|scope-app-index"), "Command scope-app-index not found");
  EXPECT_EQ(not_found_text("plugin:tray|new"), "Command new not found");
  // The refusal keeps the full name, prefix included, while the not-found text above shortens it.
  EXPECT_EQ(not_allowed_text("plugin:os|hostname"), "Command plugin:os|hostname not allowed by ACL");
}

struct LocalCase {
  const char* url;
  bool local;
};

TEST(LocalContentRule, SameSchemeHostAndPortAsTheFrontendOrTheOwnContentAddress) {
  // The extra scheme makes appdata addresses local whatever their host, whereas fwapp is local
  // with the host localhost only. For the frontend address scheme, host and port must all agree:
  // port 443 is the default of https and equals no port, case in the host is ignored, and a
  // subdomain is another host.
  const LocalContentRule with_scheme(base::url::parse("https://app.example/").value(), {"appdata"});
  for (const LocalCase& c : std::initializer_list<LocalCase>{
           {"https://app.example/", true},
           {"https://app.example/deep/path?q=1#f", true},
           {"https://APP.example:443/x", true},
           {"https://app.example:444/", false},
           {"http://app.example/", false},
           {"https://evil.app.example/", false},
           // In http(s) addresses a backslash ends the host as "/" does.
           {"https://evil.example\\@app.example/", false},
           {"https://app.example\\casos", true},
           {"fwapp://localhost/index.html", true},
           {"fwapp://elsewhere/", false},
           {"appdata://anything/x", true},
           {"http://localhost:3001/", false},
           {"garbage", false},
       }) {
    // An address that cannot be parsed is classified as not local instead of raising an error.
    EXPECT_EQ(with_scheme.classify(c.url).local, c.local) << c.url;
  }
}

TEST(Glob, MatchesLabels) {
  // A pattern must cover the whole label, case included, so "main" matches neither "main2" nor
  // "Main".
  EXPECT_TRUE(Glob::parse("main")->matches("main"));
  EXPECT_FALSE(Glob::parse("main")->matches("main2"));
  EXPECT_FALSE(Glob::parse("main")->matches("Main"));
  // "*" may stand for nothing, while "?" takes exactly one character. An empty pattern is refused
  // when parsed, yet "*" still matches an empty label.
  EXPECT_TRUE(Glob::parse("doc-*")->matches("doc-"));
  EXPECT_TRUE(Glob::parse("doc-?")->matches("doc-1"));
  EXPECT_FALSE(Glob::parse("doc-?")->matches("doc-12"));
  EXPECT_TRUE(Glob::parse("*")->matches(""));
  EXPECT_FALSE(Glob::parse(""));
}

}  // namespace
}  // namespace fw
