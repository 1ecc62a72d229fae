// The Microsoft 365 road of email_sync and of the mailbox commands, through
// the headless driver against the fake identity platform and Graph.
#include <gtest/gtest.h>

#include "src/email/secrets.hpp"
#include "tests/email/graph/graph_fixture.hpp"
#include "tests/email/sync/email_app.hpp"

namespace kestrova::email::testing {
namespace {

using graph::testing::kNow;
using graph::testing::raw_message;
using kestrova::testing::GraphFake;

// Each test gets its own fake and connection. Both are declared below the constructor but built
// before its body runs, so the body can already ask the fake for its base addresses. The tests
// script the fake, call `commit`, then send commands to an app that was handed this connection.
class GraphRoad : public ::testing::Test {
 protected:
  GraphRoad() {
    auto c = std::make_shared<graph::Connection>();
    c->settings = graph::Settings::for_servers(fake.identity_base(), fake.graph_base(),
                                               "0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b");
    c->extra_roots_pem = graph::testing::test_ca().pem();
    c->sleep = [](std::chrono::seconds) {};
    // Time stands still at kNow. The tests give token expiry as an offset from it, such as kNow +
    // 10, so whether a refresh is due does not depend on the machine's clock.
    c->clock = [] { return kNow; };
    connection = c;
    fake.folder("", "F1", "Inbox", "inbox");
    fake.folder("", "F2", "Arquivo");
    fake.folder("", "F3", "Junk Email", "junkemail");
  }
  // Runs after each test, so a violation the fake recorded fails the test even when the answers
  // looked right.
  void TearDown() override { EXPECT_EQ(fake.violations(), std::vector<std::string>{}); }

  // A committed Microsoft 365 mailbox, signed in as the pending entry the
  // sign-in leaves behind.
  std::string commit(EmailApp& app, std::int64_t expires_at, std::vector<std::string> folders) {
    EmailSecret secret{EmailSecret::Graph{"RT-1", "AT-1", expires_at}};
    EXPECT_TRUE(app.state().pending().insert("p1", PendingGraph{"ana@firma.pt", std::get<GraphSecret>(secret.value)}));
    Json status = app.ok("email_commit_mailbox", {{"pendingId", "p1"}, {"provider", "graph"}, {"address", ""},
                                                  {"host", ""}, {"username", ""}, {"password", ""},
                                                  {"folderIds", folders}});
    return status.is_object() ? status["id"].get<std::string>() : std::string();
  }

  GraphFake fake{graph::testing::test_ca()};
  std::shared_ptr<const graph::Connection> connection;
};

TEST_F(GraphRoad, SyncStoresMessagesAndRemovalsAndMovesTheCursors) {
  for (const char* id : {"m1", "m2", "m3", "m4"}) fake.message(id, raw_message(id));
  // Each folder gets two scripted answers, one per sync. F1 goes from {m1, m2} to {m2, m4}: the
  // second answer removes m1 and adds m4.
  fake.delta("F1", {{{GraphFake::entry("m1", "2025-07-02T09:00:00Z"), GraphFake::entry("m2", "2025-07-02T10:00:00Z")},
                     false, true},
                    {{GraphFake::removed("m1"), GraphFake::entry("m4", "2025-07-03T09:00:00Z")}, false, true}});
  fake.delta("F2", {{{GraphFake::entry("m3", "2025-07-02T11:00:00Z")}, false, true}, {{}, false, true}});
  EmailApp app(graph::testing::test_ca().pem(), connection);
  const std::string id = commit(app, kNow + 3600, {"F1", "F2"});

  EXPECT_EQ(app.ok("email_sync", {{"accountId", id}}), nullptr);
  auto inbox = app.ok("email_list_messages", {{"accountId", id}, {"folder", "Inbox"}});
  EXPECT_EQ(inbox["total"], 2);
  EXPECT_EQ(app.ok("email_list_messages", {{"accountId", id}, {"folder", "Arquivo"}})["total"], 1);
  EXPECT_EQ(app.ok("email_get_message", {{"accountId", id}, {"providerMessageId", "m3"}})["subject"], "m3");

  EXPECT_EQ(app.ok("email_sync", {{"accountId", id}}), nullptr);  // the delta links' pages
  auto after = app.ok("email_list_messages", {{"accountId", id}, {"folder", "Inbox"}});
  EXPECT_EQ(after["total"], 2);
  // The total is 2 before and after (2 - 1 + 1), so only the ids show that the removal and the
  // addition both took effect.
  std::set<std::string> ids;
  for (const auto& m : after["messages"]) ids.insert(m["providerMessageId"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"m2", "m4"}));

  EXPECT_EQ(app.events(), (std::vector<Json>{event(id, "started"), event(id, "finished"), event(id, "started"),
                                             event(id, "finished")}));
  auto status = app.ok("email_list_accounts", Json::object())[0];
  EXPECT_EQ(status["status"], "ok");
  EXPECT_EQ(status["provider"], "graph");
}

TEST_F(GraphRoad, ARefusedRefreshMarksTheAccountAndARefreshedTokenIsKept) {
  fake.delta("F1", {{{}, false, true}});
  EmailApp app(graph::testing::test_ca().pem(), connection);
  const std::string id = commit(app, kNow + 10, {"F1"});  // due for a refresh
  // The committed token has 10 seconds left, so the sync trades it in. Reading the secret back
  // afterwards shows that AT-2 was stored and not merely used for the run.
  fake.access_token("AT-2");
  EXPECT_EQ(app.ok("email_sync", {{"accountId", id}}), nullptr);
  auto stored = secrets::load(app.secrets(), id).value().value();
  EXPECT_EQ(std::get<GraphSecret>(stored.value).access_token, "AT-2");

  // Overwrites the stored secret with a token that expires exactly at the fixed clock's time, so
  // the next sync has to ask for a new one and meets the queued refusal.
  ASSERT_TRUE(secrets::save(app.secrets(), id, EmailSecret{EmailSecret::Graph{"RT-x", "AT-old", kNow}}));
  fake.queue_token(400, R"({"error":"invalid_grant"})");
  const std::string text = app.err("email_sync", {{"accountId", id}});
  EXPECT_EQ(text, "Microsoft token request failed");
  EXPECT_EQ(app.events().back(), event(id, "error", text));
  EXPECT_EQ(app.ok("email_list_accounts", Json::object())[0]["status"], "needs_reauth");
}

TEST_F(GraphRoad, MailboxCommandsTakeTheRoadOfTheSecret) {
  EmailApp app(graph::testing::test_ca().pem(), connection);
  const std::string id = commit(app, kNow + 3600, {"F2", "F3"});
  // Set by hand, so that the "ok" seen after email_test_mailbox can only come from that command.
  ASSERT_TRUE(app.state().with_db([&](const cache::Db& db) { return cache::set_status(db, id, "needs_reauth", false); }));

  auto list = app.ok("email_list_mailbox_folders", {{"accountId", id}});
  EXPECT_EQ(list["address"], "ana@firma.pt");
  for (const auto& f : list["folders"]) EXPECT_EQ(f["checked"], f["id"] == "F2" || f["id"] == "F3") << f.dump();

  EXPECT_EQ(app.ok("email_test_mailbox", {{"accountId", id}}), nullptr);
  auto status = app.ok("email_list_accounts", Json::object())[0];
  EXPECT_EQ(status["status"], "ok");
  // A passing test of the mailbox is not a sync, so it leaves no time of a last run.
  EXPECT_EQ(status["lastSyncAt"], nullptr);
  // A mail key that is present but null is refused, and the account goes back to needs_reauth.
  // Further down, the same userPrincipalName without a mail key passes.
  fake.profile(R"({"mail":null,"userPrincipalName":"ana@firma.pt"})");
  EXPECT_EQ(app.err("email_test_mailbox", {{"accountId", id}}), "Microsoft profile has no mailbox address");
  EXPECT_EQ(app.ok("email_list_accounts", Json::object())[0]["status"], "needs_reauth");
  fake.profile(R"({"userPrincipalName":"ana@firma.pt"})");
  EXPECT_EQ(app.ok("email_test_mailbox", {{"accountId", id}}), nullptr);

  auto settings = app.ok("email_mailbox_settings", {{"accountId", id}});
  EXPECT_EQ(settings.dump(), Json({{"address", "ana@firma.pt"}, {"provider", "graph"}, {"host", ""},
                                   {"username", ""}, {"syncSince", nullptr}, {"folderIds", {"F2", "F3"}}})
                                 .dump());
  EXPECT_EQ(app.err("email_probe_imap", {{"address", ""}, {"host", ""}, {"username", ""}, {"password", ""},
                                         {"accountId", id}}),
            "mailbox is not an IMAP account");
}

}  // namespace
}  // namespace kestrova::email::testing
