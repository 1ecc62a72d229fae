// The mail walk: delta and back-fill pages, removal marks, the budget,
// cursors, and the failures that end it or that it rides over.
#include "src/email/graph/walk.hpp"

#include <gtest/gtest.h>

#include "src/email/graph/helpers.hpp"
#include "tests/email_graph/graph_fixture.hpp"

namespace kestrova::email::graph {
namespace {

using kestrova::testing::GraphFake;
using testing::GraphTest;
using testing::kNow;
using testing::raw_message;
using Page = GraphFake::DeltaPage;

// Every test starts from the same three folders: F1 and F2 at the top and F3 inside F1. Messages
// and pages are added by the tests themselves, and an entry whose message was not registered
// cannot be downloaded.
class GraphWalk : public GraphTest {
 protected:
  GraphWalk() {
    fake.folder("", "F1", "Inbox", "inbox");
    fake.folder("", "F2", "Arquivo");
    fake.folder("F1", "F3", "Clientes");
  }

  // Messages m<from>..m<to-1>, received one minute apart on 2025-07-02.
  std::vector<std::string> messages(int from, int to) {
    // Each message body is registered with the fake before its entry is returned, so a page built
    // from the result can be downloaded at once. Ids and times both come from i: m0 is at 08:00,
    // m45 at 08:45, m60 at 09:00. An i of 960 or more would give an hour of 24, which is no valid
    // time.
    std::vector<std::string> entries;
    for (int i = from; i < to; ++i) {
      const std::string id = "m" + std::to_string(i);
      fake.message(id, raw_message(id));
      char at[32];
      std::snprintf(at, sizeof at, "2025-07-02T%02d:%02d:00Z", 8 + i / 60, i % 60);
      entries.push_back(GraphFake::entry(id, at));
    }
    return entries;
  }

  WalkInput input(std::vector<std::string> chosen, std::vector<std::pair<std::string, std::optional<std::string>>> cursors = {}) {
    WalkInput in;
    // The access token is valid for an hour past the fixture's clock, so walks from this input
    // need no refresh and the empty saver in walk() is enough. The budget keeps its default, which
    // the tests below show to be 40.
    in.secret = EmailSecret{EmailSecret::Graph{"RT-1", "AT-1", kNow + 3600}};
    in.chosen = std::move(chosen);
    in.stored_cursors = std::move(cursors);
    return in;
  }

  GraphSyncOutcome walk(const WalkInput& in) {
    // A failed walk is reported with its text but does not stop the test: the caller then gets an
    // empty outcome. Tests that expect an error call sync_folders directly.
    auto out = sync_folders(connection, in, {});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text);
    return out ? std::move(*out) : GraphSyncOutcome{};
  }

  static std::vector<std::string> ids(const GraphSyncOutcome& out) {
    std::vector<std::string> v;
    // A removal is written with a leading "-", and the folder is the display name rather than the
    // id: r1 removed from F1 reads "-r1@Inbox".
    for (const auto& m : out.fetched) v.push_back((m.removed ? "-" : "") + m.id + "@" + m.folder);
    return v;
  }
  std::string delta_link(const std::string& folder, const std::string& token) const {
    // The token is passed with its parameter name, as in "$deltatoken=1", so the same helper
    // builds both next and delta links.
    return graph("/me/mailFolders/" + folder + "/messages/delta?" + token);
  }
  std::vector<std::string> graph_gets_under(const std::string& prefix) {
    std::vector<std::string> out;
    // Targets are recorded as method, space, path, so the prefix must be a path from the root.
    // Matches keep the order of the requests, which lets tests use at(0) and back().
    for (auto& t : fake.targets())
      if (t.starts_with("GET " + prefix)) out.push_back(t);
    return out;
  }
};

TEST_F(GraphWalk, DeltaPageWithRemovalsAndEarlyEntries) {
  auto kept = messages(0, 5);
  // The page mixes what the walk has to tell apart. "@removed":null still marks a removal, because
  // the presence of the key counts and not its value; a removal without an id yields nothing;
  // early1 is one second before since.
  std::vector<std::string> entries = {GraphFake::removed("r1"), kept[0],
                                      GraphFake::entry("early1", "2025-06-30T23:59:59Z"), kept[1],
                                      R"({"id":"r2","@removed":null})", kept[2], R"({"@removed":{}})", kept[3],
                                      GraphFake::entry("early2", "2025-06-01T00:00:00Z"), kept[4]};
  // The two flags say whether the page carries a next link and a delta link. Here it is the last
  // page, so its delta link becomes the cursor.
  fake.delta("F1", {{entries, false, true}});
  auto in = input({"F1"});
  in.since = "2025-07-01";
  auto out = walk(in);
  // Removals and messages stay in page order, so index 0 is the removal of r1 and index 1 is m0.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"-r1@Inbox", "m0@Inbox", "m1@Inbox", "-r2@Inbox", "m2@Inbox",
                                                 "m3@Inbox", "m4@Inbox"}));
  EXPECT_EQ(out.fetched[1].parsed.subject, "m0");
  EXPECT_EQ(std::string(out.fetched[1].raw.begin(), out.fetched[1].raw.end()), raw_message("m0"));
  EXPECT_TRUE(out.fetched[0].raw.empty());
  EXPECT_EQ(out.cursors, (std::vector<std::pair<std::string, std::string>>{{"F1", delta_link("F1", "$deltatoken=1")}}));
  // The first page is filtered from since, asked no larger than the budget;
  // early entries are never downloaded.
  const auto first = fake.requests().at(4);
  // The date in since becomes midnight UTC and is percent-encoded in the filter: the space turns
  // into %20 and each colon into %3A.
  EXPECT_EQ(first.target, "/v1.0/me/mailFolders/F1/messages/delta?$select=id,receivedDateTime"
                          "&$filter=receivedDateTime%20ge%202025-07-01T00%3A00%3A00Z");
  auto prefer = first.headers;
  std::vector<std::string> prefers;
  for (auto& [n, v] : first.headers)
    if (n == "Prefer" || n == "prefer") prefers.push_back(v);
  EXPECT_EQ(prefers, (std::vector<std::string>{R"(IdType="ImmutableId")", "odata.maxpagesize=40"}));
  EXPECT_TRUE(graph_gets_under("/v1.0/me/messages/early").empty());
  // Five downloads for five kept messages: neither removals nor the entry without an id cost a
  // request.
  EXPECT_EQ(graph_gets_under("/v1.0/me/messages/").size(), 5u);
}

TEST_F(GraphWalk, CursorFromTheLinksOfThePage) {
  struct Case {
    bool next, delta;
    std::optional<std::string> cursor;
  };
  // A next link wins over a delta link, because more pages follow and taking the delta link would
  // skip them. With neither link there is nothing to go on from, so the folder gets no cursor at
  // all.
  const std::vector<Case> cases = {{true, true, "$skiptoken=1"}, {false, true, "$deltatoken=1"}, {false, false, {}}};
  for (const auto& c : cases) {
    fake.delta("F2", {{messages(0, 2), c.next, c.delta}});
    auto out = walk(input({"F2"}));
    EXPECT_EQ(out.fetched.size(), 2u);
    if (c.cursor)
      EXPECT_EQ(out.cursors, (std::vector<std::pair<std::string, std::string>>{{"F2", delta_link("F2", *c.cursor)}}));
    else
      EXPECT_TRUE(out.cursors.empty());
  }
}

TEST_F(GraphWalk, OnePagePerFolderInTreeOrderWhileTheBudgetLasts) {
  // Tree order is Inbox, Arquivo, Inbox/Clientes; "gone" is not in the tree.
  fake.delta("F1", {{messages(0, 15), true, false}, {messages(15, 20), false, true}});
  // Inbox's first page takes 15 of the 40, which leaves 25 for this page of 40 entries: m20 to m44
  // are taken and m45 to m59 wait.
  fake.delta("F2", {{messages(20, 60), false, true}});
  fake.delta("F3", {{messages(60, 61), false, true}});
  auto out = walk(input({"F3", "gone", "F2", "F1"}));
  ASSERT_EQ(out.fetched.size(), 40u);
  EXPECT_EQ(out.fetched[14].folder, "Inbox");
  EXPECT_EQ(out.fetched[15].id, "m20");
  EXPECT_EQ(out.fetched[15].folder, "Arquivo");
  // Arquivo's page was cut after 25 entries: it resumes there next time.
  const std::string arquivo = graph("/me/mailFolders/F2/messages/delta?$select=id,receivedDateTime");
  // A cut page is stored as "resume:", the number of entries already used and the link of that
  // same page. Inbox used its page up and stores the plain next link. Clientes has no cursor
  // because its turn never came.
  EXPECT_EQ(out.cursors, (std::vector<std::pair<std::string, std::string>>{
                             {"F1", delta_link("F1", "$skiptoken=1")}, {"F2", "resume:25:" + arquivo}}));
  EXPECT_TRUE(graph_gets_under("/v1.0/me/mailFolders/F3/messages").empty());
  EXPECT_TRUE(graph_gets_under("/v1.0/me/mailFolders/gone").empty());

  // The next run goes on from the cursors: Inbox's second page, then the
  // rest of Arquivo's page, and Clientes at last.
  fake.server().clear_requests();
  auto next = walk(input({"F1", "F2", "F3"}, {{"F1", out.cursors[0].second}, {"F2", out.cursors[1].second}}));
  // The 5 are m15 to m19 from Inbox, the 15 are m45 to m59 from Arquivo and the last is m60. Index
  // 5 is therefore the first entry after the cut.
  ASSERT_EQ(next.fetched.size(), 5u + 15u + 1u);
  EXPECT_EQ(next.fetched[5].id, "m45");
  EXPECT_EQ(next.fetched.back().id, "m60");
  // Once the rest of the cut page is used, the page's own delta link replaces the resume cursor.
  EXPECT_EQ(next.cursors.at(1), (std::pair<std::string, std::string>{"F2", delta_link("F2", "$deltatoken=1")}));
}

TEST_F(GraphWalk, LastDeltaPageOf5000EntriesSwitchesToBackfill) {
  for (std::size_t size : {5000u, 4999u}) {
    std::vector<std::string> entries;
    // The loop stops two short of size, since two real messages follow: 4998 removals and 2
    // messages make 5000. Removals thus count towards the size that causes the switch.
    for (std::size_t i = 0; i + 2 < size; ++i) entries.push_back(GraphFake::removed("r" + std::to_string(i)));
    auto kept = messages(0, 2);
    entries.insert(entries.end(), kept.begin(), kept.end());
    fake.delta("F2", {{entries, false, true}});
    auto in = input({"F2"});
    // The default budget would cut the page and store a resume cursor, so the budget must cover
    // the whole page.
    in.budget = 5000;
    auto out = walk(in);
    EXPECT_EQ(out.fetched.size(), size);
    // The back-fill starts below the oldest message of the page: m0 at 08:00, not m1 at 08:01. One
    // entry fewer and the delta link is kept.
    const std::string expected = size == 5000 ? "backfill:2025-07-02T08:00:00Z" : delta_link("F2", "$deltatoken=1");
    EXPECT_EQ(out.cursors.at(0).second, expected);
  }
}

TEST_F(GraphWalk, BackfillPages) {
  std::vector<std::pair<std::string, std::string>> older;  // one a day, newest first
  // The day is 28 - i, so b0 is 28 February and b27 is 1 February.
  for (int i = 0; i < 28; ++i) {
    const std::string id = "b" + std::to_string(i);
    fake.message(id, raw_message(id));
    char at[32];
    std::snprintf(at, sizeof at, "2025-02-%02dT08:00:00Z", 28 - i);
    older.emplace_back(id, at);
  }
  fake.backfill("F2", older);
  fake.delta("F1", {{messages(0, 15), false, true}});

  // 15 delta items leave 25: a full back-fill page of 25 goes on.
  auto out = walk(input({"F2", "F1"}, {{"F2", "backfill:backfill:2025-03-01T08:00:00Z"}}));
  ASSERT_EQ(out.fetched.size(), 40u);
  EXPECT_EQ(out.fetched[15].folder, "Arquivo");
  // The 25 entries are b0 to b24, and b24 falls on day 28 - 24 = 4. The new cursor is the time of
  // that last entry.
  EXPECT_EQ(out.cursors.at(1), (std::pair<std::string, std::string>{"F2", "backfill:2025-02-04T08:00:00Z"}));
  // The stored cursor carried its prefix twice, yet the filter holds the bare time. $top is the
  // budget left after Inbox, and "lt" keeps the entry at the bound from being fetched again.
  EXPECT_EQ(graph_gets_under("/v1.0/me/mailFolders/F2/messages?").at(0),
            "GET /v1.0/me/mailFolders/F2/messages?$orderby=receivedDateTime%20desc&$top=25"
            "&$filter=receivedDateTime%20lt%202025-03-01T08%3A00%3A00Z");

  // The next page is short (3 of 40): the back-fill ends with "".
  auto rest = walk(input({"F2"}, {{"F2", out.cursors[1].second}}));
  // Below 4 February remain b25, b26 and b27.
  EXPECT_EQ(rest.fetched.size(), 3u);
  EXPECT_EQ(rest.cursors.at(0).second, "");

  // since stops the page at the first older entry (the 10th).
  auto since = input({"F2"}, {{"F2", "backfill:2025-03-01T08:00:00Z"}});
  since.since = "2025-02-20";
  auto stopped = walk(since);
  // b8 on 20 February at 08:00 still counts, because since begins at midnight; b9 on the 19th ends
  // the page. That makes b0 to b8, nine messages.
  EXPECT_EQ(stopped.fetched.size(), 9u);
  EXPECT_EQ(stopped.cursors.at(0).second, "");
  EXPECT_NE(graph_gets_under("/v1.0/me/mailFolders/F2/messages?").back().find(
                "%20and%20receivedDateTime%20ge%202025-02-20T00%3A00%3A00Z"),
            std::string::npos);
}

TEST_F(GraphWalk, ExpiredDeltaLinkRestartsTheFolder) {
  fake.delta("F2", {{messages(0, 3), false, true}});
  // The stored link uses up this one failure, so the restarted first page is answered normally.
  fake.fail_next("/v1.0/me/mailFolders/F2/messages/delta", 410);
  auto out = walk(input({"F2"}, {{"F2", delta_link("F2", "$deltatoken=7")}}));
  EXPECT_EQ(out.fetched.size(), 3u);
  EXPECT_EQ(graph_gets_under("/v1.0/me/mailFolders/F2/messages/delta").back(),
            "GET /v1.0/me/mailFolders/F2/messages/delta?$select=id,receivedDateTime");
  // A first delta page that answers 410 is no stored link: the walk fails.
  fake.fail_next("/v1.0/me/mailFolders/F2/messages/delta", 410);
  EXPECT_EQ(sync_folders(connection, input({"F2"}), {}).error().text, "Microsoft Graph returned 410 Gone");
}

TEST_F(GraphWalk, MessageGoneBeforeItsDownloadIsSkipped) {
  auto entries = messages(0, 3);
  // This entry is listed without a registered message, as when a message is deleted between the
  // listing and its download.
  entries.insert(entries.begin() + 1, GraphFake::entry("vanished", "2025-07-02T07:00:00Z"));
  fake.delta("F2", {{entries, false, true}});
  // An ended back-fill ("") starts over with a first delta page.
  auto out = walk(input({"F2"}, {{"F2", ""}}));
  EXPECT_EQ(ids(out), (std::vector<std::string>{"m0@Arquivo", "m1@Arquivo", "m2@Arquivo"}));
  // The skipped message does not hold the folder back: its cursor is still stored.
  EXPECT_EQ(out.cursors.size(), 1u);
}

TEST_F(GraphWalk, AnyOtherFailureEndsTheWalkWithNothing) {
  fake.delta("F1", {{messages(0, 2), false, true}});
  auto bad = messages(2, 3);
  // This must come after messages(), which registered a readable m2 under the same id.
  fake.message("m2", "this is not a message at all");
  fake.delta("F2", {{bad, false, true}});
  auto failed = sync_folders(connection, input({"F1", "F2"}), {});
  // F1 was read without trouble before F2 failed, yet its messages are not returned: the caller
  // gets an error or a full outcome, never a part.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "unreadable message");
  EXPECT_TRUE(failed.error().at_server);

  // Unlike a message that is gone, a server error on a download ends the walk.
  fake.fail_next("/v1.0/me/messages/m0/$value", 500);
  EXPECT_EQ(sync_folders(connection, input({"F1"}), {}).error().text,
            "Microsoft Graph returned 500 Internal Server Error");
  // A stored cursor is checked before it is requested, so a link to another host ends the walk and
  // its path is never asked for.
  EXPECT_EQ(sync_folders(connection, input({"F1"}, {{"F1", "https://evil.test/v1.0/steal"}}), {}).error().text,
            "unexpected Microsoft Graph link");
  EXPECT_TRUE(graph_gets_under("/v1.0/steal").empty());
  auto imap = input({"F1"});
  imap.secret = EmailSecret{EmailSecret::Imap{"u", "p", "h"}};
  EXPECT_EQ(sync_folders(connection, imap, {}).error().text, "mailbox is not a Microsoft 365 account");
}

TEST_F(GraphWalk, RefreshedSecretIsHandedOverBeforeTheWalkCanFail) {
  fake.access_token("AT-new");
  fake.fail_next("/v1.0/me/mailFolders", 503);
  auto in = input({"F1"});
  // Ten seconds of validity left is already too little, so the token is refreshed before the first
  // folder request.
  in.secret = EmailSecret{EmailSecret::Graph{"RT-1", "AT-old", kNow + 10}};
  std::vector<EmailSecret> saved;
  auto out = sync_folders(connection, in, [&](const EmailSecret& s) -> Result<void> {
    saved.push_back(s);
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "Microsoft Graph returned 503 Service Unavailable");
  ASSERT_EQ(saved.size(), 1u);
  // The refresh token changed along with the access token. Had the saver been called only after a
  // successful walk, the 503 would have lost RT-2.
  EXPECT_EQ(saved[0], (EmailSecret{EmailSecret::Graph{"RT-2", "AT-new", kNow + 3600}}));

  // A secret that needs no refresh is not handed over; a failing saver ends the walk.
  fake.delta("F1", {{messages(0, 1), false, true}});
  in.secret = saved[0];
  // This saver refuses whatever it is given, so the walk's success proves that it was not called.
  auto ok = sync_folders(connection, in, [&](const EmailSecret&) -> Result<void> { return std::unexpected("x"); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->secret, saved[0]);
  in.secret = EmailSecret{EmailSecret::Graph{"RT-2", "AT-old", 0}};
  auto refused = sync_folders(connection, in, [&](const EmailSecret&) -> Result<void> {
    return std::unexpected("failed to save mailbox secret: locked");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "failed to save mailbox secret: locked");
  // Failing to save is a local fault, so at_server stays false, while an unreadable message sets
  // it.
  EXPECT_FALSE(refused.error().at_server);
}

}  // namespace
}  // namespace kestrova::email::graph
