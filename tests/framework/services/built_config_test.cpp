// The services behind the application's own built-in configuration: its
// access table and scopes decide, the services answer.
#include "config/context.hpp"
#include "tests/framework/services/service_app.hpp"

namespace fw::services::testing {
namespace {

// Runs the services against the context the application builds for itself, so the refusal texts
// tell which layer answered: "not allowed by ACL" comes from the access table, the others from the
// service behind it.
TEST(BuiltConfiguration, ServicesAnswerBehindTheRealTable) {
  ServiceApp app({}, config::build_context().value());
  // One address carries a path, a query and a fragment and the other a bare path, yet both must
  // get the same answers.
  const std::string page = config::frontend_address() + "cases/12?tab=docs#top";
  const std::string dev = config::development_address() + "x";
  for (const auto& url : {page, dev}) {
    EXPECT_EQ(app.ok("plugin:app|version", Json::object(), url), "0.7.10");
    EXPECT_EQ(app.err("plugin:tray|new", Json::object(), url), "Command new not found");
    EXPECT_EQ(app.err("plugin:fs|scope-app-index", Json::object(), url), "Command scope-app-index not found");
    EXPECT_EQ(app.err("plugin:updater|check", Json::object(), url), "updater is not available on this platform");
    EXPECT_EQ(app.err("plugin:dialog|open", Json::object(), url), "Command plugin:dialog|open not allowed by ACL");
    EXPECT_TRUE(app.ok(std::string("plugin:app|") + std::string(framework_version_command), Json::object(), url)
                    .is_string());
    const std::string c = app.cache().string();
    EXPECT_TRUE(app.call("plugin:fs|write_text_file", {{"path", c + "/citius/a.txt"}, {"data", "a"}}, url).ok);
    // Two steps up from citius leave the cache folder, and the refusal repeats the path as the
    // page wrote it, dots included.
    EXPECT_EQ(app.err("plugin:fs|write_text_file", {{"path", c + "/citius/../../.ssh/x"}, {"data", "a"}}, url),
              "forbidden path: " + c + "/citius/../../.ssh/x");
    EXPECT_EQ(app.err("plugin:opener|open_url", {{"url", "ftp://example.org/"}}, url),
              "Not allowed to open url ftp://example.org/");
    EXPECT_EQ(app.err("plugin:opener|open_path", {{"path", "/etc/hosts"}, {"with", "gedit"}}, url),
              "Not allowed to open path /etc/hosts with gedit");
  }
  // This address was admitted in the loop, so only the window label can cause the refusal.
  EXPECT_EQ(app.err("plugin:app|version", Json::object(), page, "other"),
            "Command plugin:app|version not allowed by ACL");
}

}  // namespace
}  // namespace fw::services::testing
