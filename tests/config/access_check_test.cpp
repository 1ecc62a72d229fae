// The access check over the real configuration: which entries admit a call
// from a given window and page, or the exact refusal text.
#include <gtest/gtest.h>

#include <variant>

#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "tests/config/built_context.hpp"

namespace {

// Each table row sends one command name, window label and page address through
// LocalContentRule::classify and then the authority's check, and compares the result with the row.
// A row expects either the admitting entries or the whole refusal text, so a call admitted through
// the wrong entry fails just as a wrong refusal does. The rows share the context from
// built_context(), while the last test builds its own. Expected positions follow the order of the
// configured entry lists, so reordering those lists changes the numbers even when the same calls
// are admitted.
struct Admitted {
  // 1-based positions in the name's entry list, with each one's scope number (0 = none).
  std::vector<std::pair<std::size_t, std::uint64_t>> entries;
};
using Outcome = std::variant<Admitted, std::string>;

struct Case {
  std::string name;
  std::string window;
  std::string page;  // the calling page's address
  Outcome expected;
};

// web_app_host is a bare host, so the scheme is added here, while dev_origin below already carries
// its own. The path must start with "/", or it would run on into the host name.
std::string app_page(std::string_view path) {
  return "https://" + std::string(config::build::web_app_host) + std::string(path);
}
std::string dev_page(std::string_view path) { return std::string(config::build::dev_origin) + std::string(path); }
std::string refused(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

class AccessCheck : public ::testing::TestWithParam<Case> {
 protected:
  // Points at a function-local static, so it stays valid for every fixture object and the
  // configuration is assembled once for all rows.
  const fw::Context* ctx_ = &config_test::built_context();
};

TEST_P(AccessCheck, Decides) {
  const Case& c = GetParam();
  // Whether a page counts as local is judged against the configuration's own frontend_url, not
  // against a host written into the test.
  fw::LocalContentRule rule(ctx_->frontend_url, {});
  fw::Caller origin = rule.classify(c.page);
  // The row's window label is passed for both label arguments, so no row covers a call in which
  // the two differ.
  auto result = ctx_->authority->check(c.name, c.window, c.window, origin);

  // The string alternative means a refusal is expected. The early return is needed because
  // std::get<Admitted> below would throw for such a row.
  if (auto* text = std::get_if<std::string>(&c.expected)) {
    ASSERT_FALSE(result) << c.name << " from " << c.page << " was admitted";
    EXPECT_EQ(result.error(), *text);
    return;
  }
  ASSERT_TRUE(result) << result.error();
  // This must stay a reference. Positions come from subtracting list.data() from the returned
  // entry pointers, which is only defined while both refer to the same vector; a copy would break
  // it.
  const auto& list = ctx_->authority->resolved().allowed_commands.at(c.name);
  std::vector<std::pair<std::size_t, std::uint64_t>> got;
  // An entry at list.data() + 5 with scope 4 becomes {6, 4}, as in the plugin:fs|read_file row for
  // the web app. An entry without a scope is recorded as 0, which works because the configured
  // scopes are numbered from 1.
  for (const fw::AccessEntry* e : *result)
    got.emplace_back(static_cast<std::size_t>(e - list.data()) + 1, e->scope_id.value_or(0));
  EXPECT_EQ(got, std::get<Admitted>(c.expected).entries) << c.name << " from " << c.page;
}

// In the common list, entry 1 is for local content, 2 and 3 for the web app's address and 4 and 5
// for the development server. That is why app_page rows start at 1 and dev_page rows at 4. A
// second group of five repeats the pattern from 6, so read_file from the development server
// matches 4, 5, 9 and 10. The updater check has a sixth entry for local content alone, which a
// development page does not match.
INSTANTIATE_TEST_SUITE_P(
    RealConfiguration, AccessCheck,
    ::testing::Values(
        // The web app at a deep path is local content (same scheme, host and port).
        Case{"email_sync", "main", app_page("/casos/7/movimentos?x=1&y=2#top"), Admitted{{{1, 0}}}},
        Case{"email_sync", "second", app_page("/"), refused("email_sync")},
        Case{"plugin:fs|read_dir", "settings", app_page("/"), refused("plugin:fs|read_dir")},
        // The web app on another port is remote, and entries 2 and 3 admit only its default port.
        Case{"email_sync", "main", "https://" + std::string(config::build::web_app_host) + ":8443/", refused("email_sync")},
        Case{"email_sync", "main", "http://" + std::string(config::build::web_app_host) + "/", refused("email_sync")},
        Case{"email_sync", "main", "https://evil." + std::string(config::build::web_app_host) + "/",
             refused("email_sync")},
        Case{"email_sync", "main", "https://other.example/", refused("email_sync")},
        Case{"plugin:window|inner_size", "main", "https://other.example/", refused("plugin:window|inner_size")},
        // The development server: port 3001 only.
        Case{"email_sync", "main", dev_page("/any/path?q=1#f"), Admitted{{{4, 0}, {5, 0}}}},
        Case{"set_file_readonly", "main", dev_page("/"), Admitted{{{4, 0}, {5, 0}}}},
        Case{"email_sync", "main", "http://localhost:3002/", refused("email_sync")},
        Case{"email_sync", "main", "http://127.0.0.1:3001/", refused("email_sync")},
        // Names are compared byte for byte.
        Case{"Email_sync", "main", app_page("/"), refused("Email_sync")},
        Case{"email_sync ", "main", app_page("/"), refused("email_sync ")},
        Case{"email-sync", "main", app_page("/"), refused("email-sync")},
        Case{"email_connect_imap", "main", app_page("/"), refused("email_connect_imap")},
        Case{"email_connect_graph", "main", app_page("/"), refused("email_connect_graph")},
        // Service commands.
        Case{"plugin:fs|read_file", "main", app_page("/"), Admitted{{{1, 0}, {6, 4}}}},
        Case{"plugin:fs|read_file", "main", dev_page("/x"), Admitted{{{4, 0}, {5, 0}, {9, 4}, {10, 4}}}},
        Case{"plugin:fs|write_file", "main", app_page("/"), Admitted{{{1, 3}}}},
        Case{"plugin:fs|exists", "main", app_page("/"), Admitted{{{1, 0}, {6, 5}}}},
        Case{"plugin:opener|open_url", "main", app_page("/"), Admitted{{{1, 0}, {6, 1}}}},
        Case{"plugin:opener|open_path", "main", dev_page("/"), Admitted{{{4, 2}, {5, 2}}}},
        Case{"plugin:updater|check", "main", app_page("/"), Admitted{{{1, 0}, {6, 0}}}},
        Case{"plugin:updater|check", "main", dev_page("/"), Admitted{{{4, 0}, {5, 0}}}},
        Case{"plugin:dialog|save", "main", app_page("/"), Admitted{{{1, 0}}}},
        Case{"plugin:dialog|open", "main", app_page("/"), refused("plugin:dialog|open")},
        Case{"plugin:os|hostname", "main", app_page("/"), refused("plugin:os|hostname")},
        Case{"plugin:fs|open", "main", app_page("/"), refused("plugin:fs|open")},
        Case{"plugin:log|log", "main", app_page("/"), refused("plugin:log|log")},
        Case{"plugin:window|set_title", "main", app_page("/"), refused("plugin:window|set_title")},
        Case{"plugin:webview|print", "main", app_page("/"), refused("plugin:webview|print")},
        Case{"plugin:window|internal_toggle_maximize", "main", app_page("/"), Admitted{{{1, 0}}}},
        Case{"plugin:fs|scope-app-index", "main", app_page("/"), Admitted{{{1, 0}}}},
        Case{"plugin:tray|new", "main", dev_page("/"), Admitted{{{4, 0}, {5, 0}}}}));

TEST(AccessCheckChannel, ChannelDataCommandIsNotTested) {
  auto built = config::build_context();
  ASSERT_TRUE(built) << built.error();
  fw::LocalContentRule rule(built->frontend_url, {});
  // Neither this window nor this page is admitted by the configured entries, so success here can't
  // come from a matching entry.
  auto result = built->authority->check(fw::channel_data_command, "other", "other",
                                        rule.classify("https://other.example/"));
  ASSERT_TRUE(result) << result.error();
  // The empty list tells this case apart from an ordinary admission, which names the entries that
  // matched.
  EXPECT_TRUE(result->empty());
}

}  // namespace
