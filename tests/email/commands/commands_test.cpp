/*
 * Drives the mailbox commands in-process against a real cache in a temporary folder and a secret
 * store held in memory. A test usually commits a mailbox first, then uses the returned id as the
 * key for the calls that follow. The commands of one test share the state and the store, so each
 * call sees what the earlier ones left behind. The db() helper reaches the same cache beneath the
 * commands, to plant rows or to read what the commands do not answer. Answers and error texts are
 * mostly compared whole, so a changed wording or key order fails here.
 */
#include "src/email/commands/commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/crypto.hpp"
#include "src/email/cache/cache.hpp"
#include "src/email/secrets.hpp"
#include "tests/email/cache/cache_fixture.hpp"
#include "tests/support/secret_store_memory.hpp"
#include "tests/support/new_message.hpp"

namespace kestrova::email {
namespace {

using commands::CommitArgs;
using Json = nlohmann::ordered_json;
using testing::TempDir;
using Store = kestrova::testing::MemorySecretStore;

// GoogleTest builds a new fixture for each TEST_F, so no mailbox, secret or pending sign-in passes
// from one test to the next.
class EmailCommands : public ::testing::Test {
 protected:
  // The resolver captures this and reads dir_ when the cache is first needed, not here. The "data"
  // folder does not exist yet at that point; the first access has to create it.
  EmailCommands() : state_(EmailState::create([this]() -> std::expected<std::filesystem::path, std::string> {
                      return dir_.path() / "data";
                    })) {}

  // A complete request that commits as it stands. Tests start from it and change what they are
  // about. It sets no account_id, so it makes a new mailbox.
  CommitArgs imap(std::string address = "ana@firma.pt") {
    CommitArgs a;
    a.provider = "imap";
    a.address = std::move(address);
    a.host = "imap.firma.pt";
    a.username = "ana";
    a.password = "s3cret";
    a.folder_ids = {"INBOX"};
    return a;
  }
  // Uses EXPECT because a fatal ASSERT needs a function returning void. After a failed commit the
  // caller therefore goes on with an empty id, and later failures in that test may only follow
  // from this one.
  std::string commit_ok(const CommitArgs& a) {
    auto r = commands::commit_mailbox(state_, store_, a);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? (*r)["id"].get<std::string>() : std::string();
  }
  // Reading error() from an expected that holds a value is undefined, so an unexpected answer is
  // turned into marked text instead. The comparison then fails and prints what was answered.
  std::string error_of(const commands::Answer& a) { return a ? "(answered " + a->dump() + ")" : a.error(); }
  template <class F>
  auto db(F f) {
    // The result type follows from f, so this serves reads such as list_account_folders and writes
    // such as upsert_message alike.
    return state_.with_db([&](const cache::Db& d) { return f(d); });
  }
  // Gives the text as it lies in the store, not a decoded secret, so the comparisons pin the
  // JSON's fields and their order.
  std::optional<std::string> stored_secret(const std::string& id) { return store_.peek(*secrets::entry(id)); }

  // Members are built in this order and destroyed in reverse. The folder must exist before state_
  // can resolve a path in it, and must outlast the state whose cache lies there.
  TempDir dir_;
  Store store_;
  EmailState state_;
};

TEST_F(EmailCommands, NewImapMailboxIsStoredAndListed) {
  auto a = imap();
  // The date is trimmed and padded: the row read back below holds 2025-07-01. Of the three folder
  // ids one is blank and dropped, and another loses its surrounding spaces, which leaves two.
  a.sync_since = " 2025-7-1 ";
  a.folder_ids = {"  INBOX  ", "", "Arquivo/2025"};
  auto answer = commands::commit_mailbox(state_, store_, a);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  std::string id = (*answer)["id"];
  // The id has the length of a UUID, 32 digits and four hyphens. Only length and lower-case
  // alphabet are checked, not where the hyphens stand.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // Json is ordered_json, which keeps insertion order, so the order of the keys is part of what is
  // compared. A new mailbox starts with an interval of 300 seconds and no last run.
  EXPECT_EQ(answer->dump(), R"({"id":")" + id +
                                R"(","provider":"imap","address":"ana@firma.pt","intervalSecs":300,"lastSyncAt":null,"status":"ok","running":false})");
  // The login is kept under the mailbox's id in the store; the answer above carries neither host,
  // username nor password.
  EXPECT_EQ(stored_secret(id), R"({"kind":"imap","username":"ana","password":"s3cret","host":"imap.firma.pt"})");
  auto folders = db([&](const cache::Db& d) { return cache::list_account_folders(d, id); });
  // "Arquivo/2025" was given last and comes back first, so the result must not be compared in the
  // order of the request.
  EXPECT_EQ(*folders, (std::vector<std::string>{"Arquivo/2025", "INBOX"}));
  auto row = commands::find_account(state_, id);
  EXPECT_EQ(row->sync_since, "2025-07-01");
  // The list has to describe a mailbox with the very text that the commit answered.
  EXPECT_EQ(commands::list_accounts(state_)->dump(), "[" + answer->dump() + "]");
}

TEST_F(EmailCommands, CommitRefusals) {
  struct Case { const char* name; std::function<void(CommitArgs&)> change; const char* text; };
  // Several cases break more than one rule, and the text shows which check speaks first. The first
  // has no usable folder, a bad date and a bad provider, yet hears about folders; the second hears
  // about the date before the provider. A no-break space counts as blank, and the provider is
  // neither trimmed nor case-folded. A blank account_id counts as none, so a graph commit with one
  // still needs a sign-in.
  const Case cases[] = {
      {"no folders", [](CommitArgs& a) { a.folder_ids = {" ", ""}; a.provider = "pop"; a.sync_since = "x"; },
       "choose at least one folder"},
      {"bad date", [](CommitArgs& a) { a.sync_since = "2025-02-30"; a.provider = "pop"; }, "sync date must be YYYY-MM-DD"},
      {"upper-case provider", [](CommitArgs& a) { a.provider = "IMAP"; }, "unknown mailbox provider"},
      {"blank provider prefix", [](CommitArgs& a) { a.provider = " imap"; }, "unknown mailbox provider"},
      {"blank address", [](CommitArgs& a) { a.address = " \u00a0"; }, "address, username, and password are required"},
      {"blank user", [](CommitArgs& a) { a.username = "\t"; }, "address, username, and password are required"},
      {"new without password", [](CommitArgs& a) { a.password = ""; }, "password is required"},
      {"no host, no domain", [](CommitArgs& a) { a.host = " "; a.address = "ana@"; }, "mailbox address has no domain"},
      {"graph without sign-in", [](CommitArgs& a) { a.provider = "graph"; a.account_id = "  "; },
       "microsoft sign-in is missing"},
      {"graph, unknown sign-in", [](CommitArgs& a) { a.provider = "graph"; a.pending_id = "p-1"; },
       "microsoft sign-in expired"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one change from leaking into the next.
    auto a = imap();
    c.change(a);
    EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, a)), c.text) << c.name;
  }
  // The loop shares one state and one store, so anything left behind by a single refusal would
  // show in these two counts.
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(commands::list_accounts(state_)->size(), 0u);
}

TEST_F(EmailCommands, RepeatedFolderRemovesTheNewSecretAndKeepsTheRow) {
  auto a = imap();
  // The repeat appears only after trimming, when both entries become "INBOX", and the cache's
  // unique key refuses it. The account row already exists by then and stays, while no secret
  // remains in the store.
  a.folder_ids = {"INBOX", " INBOX "};
  // The last argument supplies the new mailbox's id. A failed commit answers no id, so the test
  // fixes one to be able to look up the row.
  auto r = commands::commit_mailbox(state_, store_, a, [] { return std::string("11111111-1111-4111-8111-111111111111"); });
  EXPECT_EQ(error_of(r), "UNIQUE constraint failed: account_folders.account_id, account_folders.folder_id");
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_TRUE(commands::find_account(state_, "11111111-1111-4111-8111-111111111111").has_value());
}

TEST_F(EmailCommands, ChangeKeepsStoredPasswordForTheStoredServerOnly) {
  std::string id = commit_ok(imap());
  auto change = imap("novo@firma.pt");
  change.account_id = id;
  // With an account_id, an empty password and an empty host stand for the stored ones. Here the
  // stored host equals the one derived from the address; LoginParts has the case that tells them
  // apart.
  change.password = "";
  change.host = "";
  change.username = "";
  change.username = "outra";
  ASSERT_TRUE(commands::commit_mailbox(state_, store_, change).has_value());
  EXPECT_EQ(stored_secret(id), R"({"kind":"imap","username":"outra","password":"s3cret","host":"imap.firma.pt"})");
  EXPECT_EQ(commands::find_account(state_, id)->address, "novo@firma.pt");

  // Another server never receives the stored password.
  change.host = "imap.elsewhere.example";
  EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, change)), "password is required");
  // The refused change must leave the earlier login whole, including the username set by the
  // change before it.
  EXPECT_EQ(stored_secret(id), R"({"kind":"imap","username":"outra","password":"s3cret","host":"imap.firma.pt"})");

  // A white-space password is a password.
  change.password = " ";
  ASSERT_TRUE(commands::commit_mailbox(state_, store_, change).has_value());
  EXPECT_EQ(stored_secret(id), R"({"kind":"imap","username":"outra","password":" ","host":"imap.elsewhere.example"})");

  auto unknown = imap();
  unknown.account_id = "no-such-id";
  // The two texts show the order of the lookups. An empty password needs the stored secret, so its
  // absence is reported first; with a password given, the commit gets as far as the missing
  // account row.
  unknown.password = "";
  EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, unknown)), "mailbox secret is missing");
  unknown.password = "x";
  EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, unknown)), "mailbox not found");
}

TEST_F(EmailCommands, LoginParts) {
  ASSERT_TRUE(secrets::save(store_, "stored", {EmailSecret::Imap{"ana", "pw", "imap.stored.pt"}}));
  // Written as raw text to plant a blank host. The lookup must pass over it and derive
  // imap.firma.pt from the address.
  store_.put_raw(*secrets::entry("blank-host"), R"({"kind":"imap","username":"ana","password":"pw","host":" "})");
  using Parts = commands::LoginParts;
  struct Case {
    const char* address; const char* host; const char* user; const char* password; std::optional<std::string> id;
    std::expected<Parts, std::string> want;
  };
  const Case cases[] = {
      {"ana@firma.pt", " ", " ana ", "pw", {}, Parts{"imap.firma.pt", "ana", "pw"}},
      {"ana@firma.pt@x", "", "ana", "pw", {}, Parts{"imap.firma.pt", "ana", "pw"}},
      {"ana@", "", "ana", "pw", {}, std::unexpected("mailbox address has no domain")},
      {"ana", "", "ana", "pw", {}, std::unexpected("mailbox address has no domain")},
      {"ana@firma.pt", " h:143 ", "ana", " ", {}, Parts{"h:143", "ana", " "}},
      {"ana@firma.pt", "h", " ", "pw", {}, std::unexpected("address, username, and password are required")},
      {"ana@firma.pt", "h", "ana", "", {}, std::unexpected("password is required")},
      {"ana@firma.pt", "h", "ana", "", "", std::unexpected("password is required")},
      {"ana@firma.pt", "", "", "", "stored", Parts{"imap.stored.pt", "ana", "pw"}},
      {"ana@firma.pt", "imap.stored.pt", "bruno", "", "stored", Parts{"imap.stored.pt", "bruno", "pw"}},
      {"ana@firma.pt", "imap.other.pt", "", "", "stored", std::unexpected("password is required")},
      {"ana@firma.pt", "", "", "", "blank-host", Parts{"imap.firma.pt", "ana", "pw"}},
      {"ana@firma.pt", "", "", "", "nobody", std::unexpected("mailbox secret is missing")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::imap_login_parts(store_, c.address, c.host, c.user, c.password, c.id), c.want)
        << c.address << " / " << c.host << " / " << c.id.value_or("(none)");
  }
}

TEST_F(EmailCommands, EarlierStartDateClearsCursors) {
  struct Case { std::optional<std::string> next; bool cleared; };
  // Against a start of 2025-05-01, the day before clears the cursors, while the same day or a
  // later one keeps them. A blank or absent date sets no lower limit and so counts as earlier:
  // mail from before the old start is now wanted, and a kept cursor could pass over it.
  for (const auto& c : {Case{"2025-04-30", true}, Case{"2025-05-01", false}, Case{"2025-06-01", false},
                        Case{" ", true}, Case{std::nullopt, true}}) {
    auto a = imap();
    a.sync_since = "2025-05-01";
    // Each pass commits a mailbox of its own under the same address, so an address may belong to
    // more than one mailbox.
    std::string id = commit_ok(a);
    // A state that differs from the default, so that the comparison with FolderState{} can tell
    // cleared from kept.
    ASSERT_TRUE(db([&](const cache::Db& d) { return cache::save_folder_state(d, id, "INBOX", FolderState{1, 9, {}, {}}); }));
    a.account_id = id;
    a.sync_since = c.next;
    ASSERT_TRUE(commands::commit_mailbox(state_, store_, a).has_value());
    auto st = db([&](const cache::Db& d) { return cache::folder_state(d, id, "INBOX"); });
    EXPECT_EQ(*st == FolderState{}, c.cleared) << c.next.value_or("(none)");
  }
}

TEST_F(EmailCommands, GraphSignInsAndProviderChanges) {
  ASSERT_TRUE(state_.pending().insert("p-1", PendingGraph{"ana@m365.pt", {"rt", "at", 42}}));
  auto g = imap();
  g.provider = "graph";
  g.pending_id = "p-1";
  std::string id = commit_ok(g);
  EXPECT_EQ(stored_secret(id), R"({"kind":"graph","refresh_token":"rt","access_token":"at","expires_at":42})");
  EXPECT_EQ(commands::find_account(state_, id)->address, "ana@m365.pt");
  // The first commit used up the sign-in, so the same request finds nothing under p-1.
  EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, g)), "microsoft sign-in expired");

  // Without a sign-in only the date and folders change.
  auto change = g;
  change.pending_id.reset();
  change.account_id = id;
  change.folder_ids = {"AAMk-folder"};
  ASSERT_TRUE(commands::commit_mailbox(state_, store_, change).has_value());
  EXPECT_EQ(commands::find_account(state_, id)->address, "ana@m365.pt");
  EXPECT_EQ(stored_secret(id), R"({"kind":"graph","refresh_token":"rt","access_token":"at","expires_at":42})");

  // An IMAP change of this mailbox: with an empty password the stored
  // secret's kind refuses it; with one, the provider check does.
  auto as_imap = imap();
  as_imap.account_id = id;
  as_imap.password = "";
  EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, as_imap)), "mailbox is not an IMAP account");
  as_imap.password = "pw";
  EXPECT_EQ(error_of(commands::commit_mailbox(state_, store_, as_imap)), "mailbox provider cannot be changed");
  EXPECT_EQ(stored_secret(id), R"({"kind":"graph","refresh_token":"rt","access_token":"at","expires_at":42})");

  // An IMAP commit leaves a pending sign-in alone.
  ASSERT_TRUE(state_.pending().insert("p-2", PendingGraph{"b@m365.pt", {"", "t", 1}}));
  auto other = imap("b@firma.pt");
  other.pending_id = "p-2";
  commit_ok(other);
  // take gives two layers: an outer result that may hold an error, and an optional that is empty
  // for an unknown id. The inner one is what shows that p-2 was still there.
  EXPECT_TRUE(state_.pending().take("p-2")->has_value());
}

TEST_F(EmailCommands, IntervalsAndDueness) {
  std::string id = commit_ok(imap());
  // The lowest accepted interval is 300, so 299 lies just below the limit.
  for (std::int64_t bad : {299, 0, -5}) {
    EXPECT_EQ(error_of(commands::set_interval(state_, id, bad)), "interval must be at least 300 seconds");
  }
  EXPECT_EQ(commands::find_account(state_, id)->interval_secs, 300);
  // An unknown id is no error for set_interval, which answers null as it does after a real change.
  // sync_due and list_local_folders refuse the same id below.
  EXPECT_EQ(commands::set_interval(state_, "unknown", 600)->dump(), "null");

  // The clock is passed in, so the test chooses now itself. It counts milliseconds, while
  // intervals are in seconds.
  auto due_at = [&](std::int64_t now) { return commands::sync_due(state_, id, [now] { return now; })->get<bool>(); };
  EXPECT_TRUE(due_at(0));  // never synchronised
  // The final true stamps the last run with the current time, which is why the next line reads it
  // back.
  ASSERT_TRUE(db([&](const cache::Db& d) { return cache::set_status(d, id, "ok", true); }));
  std::int64_t last = *commands::find_account(state_, id)->last_sync_at;
  // 300 seconds are 300,000 milliseconds: one less is not due, exactly that many is.
  EXPECT_FALSE(due_at(last + 299'999));
  EXPECT_TRUE(due_at(last + 300'000));
  EXPECT_FALSE(due_at(last - 1));  // clock set back
  // No upper limit applies, so the factor of 1000 would overflow here; the product has to stay at
  // the maximum.
  ASSERT_TRUE(commands::set_interval(state_, id, std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(due_at(std::numeric_limits<std::int64_t>::max() - 1));
  // With a real time in last, the greatest now minus last is below the maximum, so both sides are
  // false.
  EXPECT_TRUE(due_at(std::numeric_limits<std::int64_t>::max()) == (std::numeric_limits<std::int64_t>::max() - last >=
                                                                   std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(error_of(commands::sync_due(state_, "unknown")), "mailbox not found");
  EXPECT_EQ(error_of(commands::list_local_folders(state_, "unknown")), "mailbox not found");
}

TEST_F(EmailCommands, ReadingMarksAndDisconnect) {
  std::string id = commit_ok(imap());
  const std::string raw = "From: a@b.pt\r\n\r\nbody";
  NewMessage m = kestrova::testing::new_message(id, "42");
  m.sender = "a@b.pt";
  m.subject = "Despacho";
  m.sent_at = "2025-07-01T10:00:00+01:00";
  // A span does not own its bytes, so raw has to live until upsert_message has run.
  m.raw = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  std::string pdf = "%PDF-1.4 bytes";
  ASSERT_TRUE(db([&](const cache::Db& d) { return cache::upsert_message(d, m); }));
  ASSERT_TRUE(db([&](const cache::Db& d) {
    return cache::replace_attachments(d, id, "42",
        {StoredAttachment{0, "a.pdf", "application/pdf", "attachment", {}, base::sha256_hex(pdf), Bytes(pdf.begin(), pdf.end())}});
  }));

  // Negative paging values are accepted and still give the page with the message.
  auto page = commands::list_messages(state_, id, std::nullopt, -5, -3);
  EXPECT_EQ((*page)["total"], 1);
  EXPECT_EQ((*page)["messages"][0]["providerMessageId"], "42");
  // An empty text is a filter that matches nothing; nullopt, used above, sets no filter.
  EXPECT_EQ((*commands::list_messages(state_, id, std::string(""), {}, {}))["total"], 0);
  EXPECT_EQ((*commands::get_message(state_, id, "42"))["subject"], "Despacho");
  EXPECT_EQ(commands::get_message(state_, id, "nope")->dump(), "null");
  auto list = commands::list_attachments(state_, id, "42");
  ASSERT_EQ(list->size(), 1u);
  // The content travels as base64 in a JSON string. Size and hash of the decoded bytes must agree
  // with the listing.
  auto b64 = commands::read_attachment(state_, id, "42", 0)->get<std::string>();
  auto bytes = base::base64_decode(b64);
  EXPECT_EQ(static_cast<std::int64_t>(bytes->size()), (*list)[0]["sizeBytes"].get<std::int64_t>());
  EXPECT_EQ(base::sha256_hex(std::string(bytes->begin(), bytes->end())), (*list)[0]["sha256"]);
  EXPECT_EQ(commands::read_attachment(state_, id, "42", 7)->dump(), "null");

  // No mailbox "other" exists: the mark is kept by ids alone.
  EXPECT_EQ(commands::mark_ingested(state_, "other", "1")->dump(), "null");
  EXPECT_EQ(commands::is_ingested(state_, "other", "1")->dump(), "true");
  EXPECT_EQ(commands::mark_classified(state_, id, "42")->dump(), "null");
  // A second marking is accepted and adds no second entry to the list.
  EXPECT_EQ(commands::mark_classified(state_, id, "42")->dump(), "null");
  EXPECT_EQ(commands::list_classified(state_, id)->dump(), R"(["42"])");
  EXPECT_EQ(commands::get_classification(state_, id, "k")->dump(), "null");
  EXPECT_EQ(commands::put_classification(state_, id, "k", "snap", R"({"x":1})")->dump(), "null");
  // The result is handed back as text, so the answer is a JSON string with escaped quotes, not an
  // object.
  EXPECT_EQ(commands::get_classification(state_, id, "k")->dump(), R"("{\"x\":1}")");
  EXPECT_EQ(commands::put_suggestions(state_, id, "42", {{"c1", "r1"}, {"c2", "r2"}})->dump(), "null");
  // Each call replaces the message's suggestions. This one fails on the second c3, yet c1 and c2
  // are gone and the first c3 stays, so an error does not mean that the list is unchanged.
  EXPECT_EQ(error_of(commands::put_suggestions(state_, id, "42", {{"c3", "r"}, {"c3", "again"}})),
            "UNIQUE constraint failed: suggestions.account_id, suggestions.provider_message_id, suggestions.case_id");
  EXPECT_EQ(commands::list_suggestions(state_, id)->dump(),
            R"([{"providerMessageId":"42","caseId":"c3","reason":"r"}])");
  EXPECT_EQ(commands::put_suggestions(state_, id, "42", {})->dump(), "null");
  EXPECT_EQ(commands::list_suggestions(state_, id)->dump(), "[]");

  // Secret, account, messages and marks all go. Repeating the call below is accepted as well, with
  // nothing left to remove.
  EXPECT_EQ(commands::disconnect(state_, store_, id)->dump(), "null");
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(commands::list_accounts(state_)->dump(), "[]");
  EXPECT_EQ(error_of(commands::list_local_folders(state_, id)), "mailbox not found");
  EXPECT_EQ(commands::get_message(state_, id, "42")->dump(), "null");
  EXPECT_EQ(commands::list_classified(state_, id)->dump(), "[]");
  EXPECT_EQ(commands::disconnect(state_, store_, id)->dump(), "null");
}

TEST_F(EmailCommands, DisconnectStopsWhenTheSecretCannotBeRemoved) {
  std::string id = commit_ok(imap());
  store_.fail(Store::Op::remove, platform::SecretError::Kind::locked, 1);
  EXPECT_EQ(error_of(commands::disconnect(state_, store_, id)), "failed to delete mailbox secret: injected failure");
  // The row has to survive the failure. Without it, the secret would remain under an id that no
  // listing shows, and the user could not disconnect again.
  EXPECT_TRUE(commands::find_account(state_, id).has_value());
}

}  // namespace
}  // namespace kestrova::email
