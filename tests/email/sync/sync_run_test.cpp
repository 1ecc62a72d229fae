// email_sync through the headless driver against Dovecot and the scripted
// fake server: the shared budget, events, status, reading what was stored,
// and overlapping runs.
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "tests/email/sync/email_app.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/fake_imap_server.hpp"

namespace kestrova::email::testing {
namespace {

using kestrova::testing::Dovecot;
using kestrova::testing::FakeImapServer;

// A message with a PDF attachment.
std::string message(const std::string& folder, int n) {
  const std::string pdf = "%PDF-1.4 " + folder + std::to_string(n);
  // n becomes the minute of the Date header, padded to two digits: 5 gives 10:05:00 and 30 gives
  // 10:30:00, so n must stay below 60. The same arguments must give the same bytes each time,
  // because a test rebuilds message C 30 and compares it with the stored raw mail.
  return "From: Tribunal <t@tribunal.pt>\r\nTo: ana@firma.pt\r\nSubject: " + folder + " " + std::to_string(n) +
         "\r\nDate: Tue, 1 Jul 2025 10:" + (n < 10 ? "0" : "") + std::to_string(n) +
         ":00 +0100\r\nMessage-ID: <" + folder + std::to_string(n) +
         "@tribunal.pt>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\ncorpo\r\n--b\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"d.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base::base64_encode(pdf) + "\r\n--b--\r\n";
}

// Numbered from 1 in the order they are appended, so in a newly created folder message n also has
// UID n; the UID checks below rest on this.
std::vector<std::string> messages(const std::string& folder, int count) {
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) out.push_back(message(folder, n));
  return out;
}

Json mailbox(const std::string& host, const std::string& user, const std::string& password,
             const std::vector<std::string>& folders) {
  return Json{{"provider", "imap"}, {"address", "ana@firma.pt"}, {"host", host}, {"username", user},
              {"password", password}, {"folderIds", folders}};
}

// Counts what the app has stored, not what the server holds: a folder with 30 messages on the
// server can still give 0.
std::int64_t total(EmailApp& app, const std::string& id, const std::string& folder) {
  return app.ok("email_list_messages", {{"accountId", id}, {"folder", folder}})["total"].get<std::int64_t>();
}

class SyncRun : public ::testing::Test {
 protected:
  kestrova::testing::TestCa ca = kestrova::testing::TestCa::create();
  Dovecot server{ca};
};

TEST_F(SyncRun, ThreeFoldersShareTheBudgetAndThePageReadsTheMail) {
  for (const char* f : {"A", "B", "C"}) {
    server.create(f);
    server.append(f, messages(f, 30));
  }
  EmailApp app(ca.pem());
  const std::string id = app.ok("email_commit_mailbox", mailbox(server.host(), server.user(), server.password(),
                                                                {"A", "B", "C"}))["id"];
  // The budget goes to the folders in the server's listing order.
  std::vector<std::string> order;
  // The order is read from the app and not assumed, since it decides which folder is filled first.
  const Json listed = app.ok("email_list_mailbox_folders", {{"accountId", id}});
  for (const auto& f : listed["folders"])
    if (f["checked"] == true) order.push_back(f["id"]);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(app.ok("email_sync", {{"accountId", id}}), nullptr);
  // The three totals add up to 40, the budget of one run: 30 for the first folder, the remaining
  // 10 for the second, none for the third.
  EXPECT_EQ(total(app, id, order[0]), 30);
  EXPECT_EQ(total(app, id, order[1]), 10);
  EXPECT_EQ(total(app, id, order[2]), 0);
  {
    // The block closes this separate handle on the cache before the next sync.
    auto db = cache::open(app.cache_file());
    ASSERT_TRUE(db);
    // The second folder got its newest ten, UIDs 21 to 30. highest_uid marks the top and
    // backfill_uid the lowest one stored, so UIDs 1 to 20 are still to come.
    EXPECT_EQ(cache::folder_state(*db, id, order[1]).value().highest_uid, 30);
    EXPECT_EQ(cache::folder_state(*db, id, order[1]).value().backfill_uid, std::optional<std::int64_t>(21));
    EXPECT_EQ(cache::folder_paths(*db, id).value().size(), 2u);  // the third untouched
  }
  auto status = app.ok("email_list_accounts", Json::object())[0];
  EXPECT_EQ(status["status"], "ok");
  EXPECT_TRUE(status["lastSyncAt"].is_number_integer());

  EXPECT_EQ(app.ok("email_sync", {{"accountId", id}}), nullptr);  // the second's back-fill, then the third
  EXPECT_EQ(total(app, id, order[0]), 30);
  // Again 40 in one run: the 20 older messages of the second folder, then 20 of the third, which
  // makes 80 of the 90.
  EXPECT_EQ(total(app, id, order[1]), 30);
  EXPECT_EQ(total(app, id, order[2]), 20);

  // Whatever place C has in the listing, its newest message is stored by now, because a folder is
  // filled from the newest down.
  auto page = app.ok("email_list_messages", {{"accountId", id}, {"folder", "C"}, {"limit", 1}});
  const std::string uid = page["messages"][0]["providerMessageId"];
  EXPECT_EQ(uid, "C:30");
  EXPECT_EQ(page["messages"][0]["subject"], "C 30");
  auto detail = app.ok("email_get_message", {{"accountId", id}, {"providerMessageId", uid}});
  EXPECT_EQ(detail["bodyText"], "corpo");
  auto raw = base::base64_decode(detail["rawBase64"].get<std::string>());
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), message("C", 30));
  auto attachments = app.ok("email_list_attachments", {{"accountId", id}, {"providerMessageId", uid}});
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0]["filename"], "d.pdf");
  auto bytes = app.ok("email_read_attachment", {{"accountId", id}, {"providerMessageId", uid}, {"ordinal", 0}});
  // Only the length is compared: 9 characters of prefix and 3 of "C30" make 12.
  EXPECT_EQ(base::base64_decode(bytes.get<std::string>()).value().size(), std::string("%PDF-1.4 C30").size());

  EXPECT_EQ(app.events(), (std::vector<Json>{event(id, "started"), event(id, "finished"), event(id, "started"),
                                             event(id, "finished")}));
  // Fetching must not set the seen flag on the server.
  for (const char* f : {"A", "B", "C"}) EXPECT_TRUE(server.seen(f).empty()) << f;
}

TEST_F(SyncRun, AFailureAtTheServerMarksTheAccountAndSendsTheError) {
  EmailApp app(ca.pem());
  const std::string id = app.ok("email_commit_mailbox", mailbox(server.host(), server.user(), "wrong", {"INBOX"}))["id"];
  const std::string text = app.err("email_sync", {{"accountId", id}});
  EXPECT_EQ(text, "IMAP login failed: server refused the command: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(app.events(), (std::vector<Json>{event(id, "started"), event(id, "error", text)}));
  auto status = app.ok("email_list_accounts", Json::object())[0];
  EXPECT_EQ(status["status"], "needs_reauth");
  EXPECT_EQ(status["lastSyncAt"], nullptr);

  // No such account: "started" only, and the gate is free again afterwards.
  EXPECT_EQ(app.err("email_sync", {{"accountId", "nope"}}), "mailbox not found");
  // A gate left held by the first attempt would answer "sync already running" here.
  EXPECT_EQ(app.err("email_sync", {{"accountId", "nope"}}), "mailbox not found");
  EXPECT_EQ(app.events().back(), event("nope", "started"));
  // Two events from the refused login and one from each attempt at "nope".
  EXPECT_EQ(app.events().size(), 4u);
}

TEST_F(SyncRun, RunsOfOneAccountNeverOverlapRunsOfTwoDo) {
  // Held by pointer so that the test can destroy the server in the middle of a run; its script
  // leaves the LOGIN hanging.
  auto hanging = std::make_unique<FakeImapServer>(
      ca, std::vector<kestrova::testing::ImapScript>{{{"LOGIN \"ana\" \"pw\"", {FakeImapServer::kHang}}}});
  server.append("INBOX", messages("I", 2));
  EmailApp app(ca.pem());
  const std::string slow = app.ok("email_commit_mailbox", mailbox(hanging->host(), "ana", "pw", {"INBOX"}))["id"];
  const std::string fast =
      app.ok("email_commit_mailbox", mailbox(server.host(), server.user(), server.password(), {"INBOX"}))["id"];

  // Sent without waiting for the answer; the number returned is used to collect it later through
  // app.answer.
  const int first = app.send("email_sync", {{"accountId", slow}});
  // Once the LOGIN has arrived, the first run is sure to hold its gate. Without this wait the next
  // request could get there first, and the check would be a race.
  ASSERT_TRUE(hanging->wait_commands(1, std::chrono::seconds(30)));  // the run waits at the server
  EXPECT_EQ(app.err("email_sync", {{"accountId", slow}}), "sync already running");
  EXPECT_EQ(app.ok("email_sync", {{"accountId", fast}}), nullptr);  // while the other still runs
  EXPECT_EQ(total(app, fast, "INBOX"), 2);
  // The refused second request left no event: the slow account has a single "started".
  EXPECT_EQ(app.events(), (std::vector<Json>{event(slow, "started"), event(fast, "started"), event(fast, "finished")}));

  hanging.reset();  // the server goes: the first run fails and frees the gate
  Answer done = app.answer(first);
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.value, "IMAP login failed: connection closed by server");
  EXPECT_EQ(app.events().back(), event(slow, "error", done.value));
}

}  // namespace
}  // namespace kestrova::email::testing
