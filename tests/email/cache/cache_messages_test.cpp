/*
 * Checks how messages and attachments are stored, found again and listed. A store takes one of
 * three paths: it updates the row with the same account and id, moves a vanished row whose headers
 * match to the new id, or adds a row. The tests tell these paths apart by which fields survive and
 * by counting rows with SQL. Listing tests share a fixed set of rows with tied, missing and hidden
 * entries, while attachment tests replace whole lists and read them back.
 */
#include <gtest/gtest.h>

#include "tests/email/cache/cache_fixture.hpp"

namespace kestrova::email {
namespace {

using testing::CacheTest;
using Messages = CacheTest;

const Bytes kRaw1 = {'r', 'a', 'w', '1'};
// Reads "hello", which is "aGVsbG8=" in Base64, the text the tests below expect. kRaw1 would give
// "cmF3MQ==", so the two stores cannot be confused.
const Bytes kRaw2 = {'h', 'e', 'l', 'l', 'o'};

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids(const MessagePage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.messages) out.push_back(m.provider_message_id);
  return out;
}

TEST_F(Messages, StoringOneKeyTwiceRefreshesOnlyFolderRawAndBodies) {
  auto first = message("a", "1", "INBOX");
  first.message_id = "m1@x";
  first.subject = "first";
  first.sent_at = "2025-07-01T10:00:00Z";
  first.raw = kRaw1;
  first.in_reply_to = "p@x";
  ASSERT_TRUE(cache::upsert_message(db_, first));

  // The second message differs in nearly every field, so any header wrongly overwritten shows up
  // in the comparison below.
  auto second = message("a", "1", "Archive");
  second.message_id = "other@x";
  second.sender = "bea@x.pt";
  second.recipients = "z@x.pt";
  second.subject = "second";
  second.sent_at = "2026-01-01T00:00:00Z";
  second.body_text = "new text";
  second.body_html = "<p>new</p>";
  second.raw = kRaw2;
  ASSERT_TRUE(cache::upsert_message(db_, second));

  auto got = cache::get_message(db_, "a", "1");
  ASSERT_TRUE(got && *got) << got.error();
  // Folder, both bodies and raw bytes come from the second store. Message-ID, addresses, date,
  // subject and In-Reply-To stay as first stored; the addresses are the defaults of message().
  const MessageDetail want{"1", "Archive", "m1@x", "ana@example.pt", "rui@example.pt", "2025-07-01T10:00:00Z",
                           "first", "new text", "<p>new</p>", "p@x", std::nullopt, "aGVsbG8="};
  EXPECT_EQ(**got, want);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(Messages, VanishedRowStoredAgainUnderItsOwnKeyIsRevivedInPlace) {
  auto m = message("a", "1");
  m.message_id = "m1@x";
  m.subject = "old";
  ASSERT_TRUE(cache::upsert_message(db_, m));
  ASSERT_TRUE(cache::mark_vanished(db_, "a", "1"));
  // A vanished row is left out of the total too, not only out of the page.
  EXPECT_EQ(cache::list_messages(db_, "a", {}, {}, {})->total, 0);

  m.subject = "new";
  m.sent_at = "2025-07-02T00:00:00Z";
  ASSERT_TRUE(cache::upsert_message(db_, m));
  auto page = cache::list_messages(db_, "a", {}, {}, {});
  ASSERT_EQ(page->total, 1);
  // A visible row would have kept its subject and date; a vanished one stored again under its own
  // key takes the new ones.
  EXPECT_EQ(page->messages.front().subject, "new");
  EXPECT_EQ(page->messages.front().sent_at, "2025-07-02T00:00:00Z");
}

// A vanished row stored as <ABC@Example.pt> from "Ana@X.pt" meets a new
// message under id "new"; the row moves to the new id when it matches.
TEST_F(Messages, RevivalMatchesMessageIdAndSenderLooselyAndKeepsTheOldHeaders) {
  struct Case {
    std::optional<std::string> message_id;
    std::string sender;
    bool revived;
  };
  const Case cases[] = {
      {"abc@example.pt", "ana@x.pt", true},
      {" <<ABC@EXAMPLE.PT>> ", "  ANA@x.pt\t", true},
      {"abc@example.pt", "bea@x.pt", false},
      {"abd@example.pt", "ana@x.pt", false},
      {"", "ana@x.pt", false},
      {"<>", "ana@x.pt", false},
      {std::nullopt, "ana@x.pt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id.value_or("(none)") + " / " + c.sender);
    // The cases share one database and reuse the ids "old" and "new", so each must start without
    // the rows of the one before.
    exec("DELETE FROM messages");
    auto old = message("a", "old", "INBOX");
    old.message_id = "<ABC@Example.pt>";
    old.sender = "Ana@X.pt";
    old.recipients = "rui@x.pt";
    old.in_reply_to = "p@x";
    old.references = "q@x p@x";
    old.subject = "old subject";
    ASSERT_TRUE(cache::upsert_message(db_, old));
    ASSERT_TRUE(cache::mark_vanished(db_, "a", "old"));

    auto fresh = message("a", "new", "Archive");
    fresh.message_id = c.message_id;
    fresh.sender = c.sender;
    fresh.recipients = "other@x.pt";
    fresh.subject = "new subject";
    fresh.sent_at = "2025-07-01T10:00:00+01:00";
    fresh.raw = kRaw2;
    ASSERT_TRUE(cache::upsert_message(db_, fresh));

    if (c.revived) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
      // The revived row takes id, folder, date, subject and raw bytes from the new message. It
      // keeps its own Message-ID, sender and recipients as first written, and the threading
      // headers that the new message lacks.
      const MessageDetail want{"new", "Archive", "<ABC@Example.pt>", "Ana@X.pt", "rui@x.pt",
                               "2025-07-01T10:00:00+01:00", "new subject", "b", std::nullopt, "p@x", "q@x p@x",
                               "aGVsbG8="};
      EXPECT_EQ(**cache::get_message(db_, "a", "new"), want);
      EXPECT_EQ(cache::list_messages(db_, "a", {}, {}, {})->total, 1);
    } else {
      // Without a match the new message gets its own row and the old one stays vanished.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
      EXPECT_EQ(scalar("SELECT vanished FROM messages WHERE provider_message_id = 'old'"), 1);
    }
  }
}

// A message sent to oneself has one Message-ID and sender in two folders,
// each copy under its own id. With the first copy vanished, a new store of
// the second copy is that copy's own update, not a revival (which could only
// collide with the second copy's key and fail the run every time).
TEST_F(Messages, StoringACopyThatHasItsOwnRowLeavesTheVanishedCopyAlone) {
  auto inbox = message("a", "inbox-1", "INBOX");
  inbox.message_id = "<m@x>";
  inbox.subject = "inbox copy";
  ASSERT_TRUE(cache::upsert_message(db_, inbox));
  auto sent = message("a", "sent-1", "Sent");
  sent.message_id = "<m@x>";
  sent.subject = "sent copy";
  ASSERT_TRUE(cache::upsert_message(db_, sent));
  ASSERT_TRUE(cache::mark_vanished(db_, "a", "inbox-1"));

  auto again = message("a", "sent-1", "Sent Items");
  // This matches "<m@x>" once the brackets are ignored, and the senders are equal, so the vanished
  // inbox copy would qualify for revival. The row with the message's own key has to win.
  again.message_id = "m@x";
  again.subject = "changed";
  again.raw = kRaw2;
  // The second pass shows that the first left nothing behind that makes a repeated store fail.
  for (int i = 0; i < 2; ++i) {
    auto s = cache::upsert_message(db_, again);
    ASSERT_TRUE(s) << s.error();
  }
  auto got = cache::get_message(db_, "a", "sent-1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->folder, "Sent Items");
  EXPECT_EQ((*got)->subject, "sent copy");  // an update by key keeps the subject
  EXPECT_EQ((*got)->raw_base64, "aGVsbG8=");
  EXPECT_EQ((*cache::get_message(db_, "a", "inbox-1"))->subject, "inbox copy");
  EXPECT_EQ(scalar("SELECT vanished FROM messages WHERE provider_message_id = 'inbox-1'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);

  // A third id with the same headers still revives the vanished copy.
  auto moved = message("a", "archive-1", "Archive");
  // No row has the id "archive-1", so this time the header match decides. "sent-1" has the same
  // headers but is not vanished and is not a candidate.
  moved.message_id = "m@x";
  ASSERT_TRUE(cache::upsert_message(db_, moved));
  // The count stays at two because the inbox row was moved to the new id, not copied; its former
  // id finds nothing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ((*cache::get_message(db_, "a", "archive-1"))->folder, "Archive");
  EXPECT_EQ(*cache::get_message(db_, "a", "inbox-1"), std::nullopt);
}

TEST_F(Messages, UnreadableRevivalCandidateFailsTheStoreBeforeAnyWrite) {
  ASSERT_TRUE(cache::upsert_message(db_, message("a", "old")));
  ASSERT_TRUE(cache::mark_vanished(db_, "a", "old"));
  // Puts a blob where text is expected, so reading this row as a candidate for revival fails.
  exec("UPDATE messages SET sender = x'00' WHERE provider_message_id = 'old'");
  // Neither message has a Message-ID, so they could not match anyway. The store still fails,
  // because the sender of a vanished row is read before the match is decided.
  auto s = cache::upsert_message(db_, message("a", "new"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Invalid column type Blob at index: 2, name: sender");
  // Only the old row is there: the new message was not added after the failed search.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  // Another account's vanished rows are not read at all.
  EXPECT_TRUE(cache::upsert_message(db_, message("b", "new")));
}

TEST_F(Messages, MarkVanishedOfAnUnknownIdSucceeds) {
  // An id without a row is no error, and marking it does not create one.
  EXPECT_TRUE(cache::mark_vanished(db_, "a", "nothing"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 0);
}

// Fills the cache with six visible messages of account "a", covering a date tie, a missing date
// and an empty folder name. Two more rows must stay out of its listings: "7", which has vanished,
// and "8", which belongs to another account.
class Listing : public CacheTest {
 protected:
  void SetUp() override {
    // Opens db_, which the stores below write to, so it has to come first.
    CacheTest::SetUp();
    // Dates are compared as texts; equal dates by id descending as text
    // ("9" before "10"); undated rows last.
    struct Row {
      const char* id;
      const char* folder;
      std::optional<std::string> sent_at;
    };
    // By the rules above these list as 3, 9, 10, 6, 4, 5. They are stored in another order, so
    // insertion order cannot pass for sorting.
    const Row rows[] = {
        {"10", "INBOX", "2025-07-01T10:00:00Z"}, {"9", "INBOX", "2025-07-01T10:00:00Z"},
        {"3", "Work", "2025-08-01T00:00:00Z"},   {"4", "", "2024-01-01T00:00:00Z"},
        {"5", "INBOX", std::nullopt},            {"6", "INBOX", "2025-07-01T09:00:00Z"},
    };
    for (const auto& r : rows) {
      auto m = message("a", r.id, r.folder);
      m.sent_at = r.sent_at;
      ASSERT_TRUE(cache::upsert_message(db_, m));
    }
    ASSERT_TRUE(cache::upsert_message(db_, message("a", "7", "INBOX")));
    ASSERT_TRUE(cache::mark_vanished(db_, "a", "7"));
    ASSERT_TRUE(cache::upsert_message(db_, message("other", "8", "INBOX")));
  }
};

TEST_F(Listing, OrdersByDateTextThenIdAndAppliesLimitOffsetRules) {
  const std::vector<std::string> all = {"3", "9", "10", "6", "4", "5"};
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::vector<std::string> want;
  };
  // A negative limit means no limit and a negative offset means zero, while a limit of 0 gives an
  // empty page. An offset works without a limit: {-5, 2} skips "3" and "9" and returns the other
  // four.
  const Case cases[] = {
      {std::nullopt, std::nullopt, all},
      {0, std::nullopt, {}},
      {-1, std::nullopt, all},
      {-5, 2, {"10", "6", "4", "5"}},
      {2, std::nullopt, {"3", "9"}},
      {2, 1, {"9", "10"}},
      {std::nullopt, 0, all},
      {std::nullopt, -3, all},
      {std::nullopt, 6, {}},
      {3, 100, {}},
  };
  for (const auto& c : cases) {
    // In the trace 999 stands for an absent value; no case uses it as a real one.
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit.value_or(999) << " offset " << c.offset.value_or(999));
    auto page = cache::list_messages(db_, "a", std::nullopt, c.limit, c.offset);
    ASSERT_TRUE(page) << page.error();
    // The total counts the matching rows before limit and offset, so it is 6 even for an empty
    // page.
    EXPECT_EQ(page->total, 6);
    EXPECT_EQ(ids(*page), c.want);
  }
}

TEST_F(Listing, FolderFilterComparesTheWholeText) {
  struct Case {
    std::optional<std::string> folder;
    std::vector<std::string> want;
  };
  // An empty folder name is a filter of its own and finds only "4"; leaving the filter out finds
  // every folder. Case matters, so "inbox" does not find "INBOX".
  const Case cases[] = {
      {"INBOX", {"9", "10", "6", "5"}},
      {"", {"4"}},
      {"inbox", {}},
      {std::nullopt, {"3", "9", "10", "6", "4", "5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(none)"));
    auto page = cache::list_messages(db_, "a", c.folder, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(*page), c.want);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.want.size()));
  }
  // An account without messages gives an empty page with total 0, not an error.
  EXPECT_EQ(*cache::list_messages(db_, "nobody", {}, {}, {}), MessagePage{});
}

TEST_F(Listing, SummaryCarriesNullsAndUnreadableTextFailsThePage) {
  // INBOX lists as 9, 10, 6, 5, so offset 3 lands on the undated "5", whose null fields must
  // appear in the JSON as null. The total remains 4.
  auto page = cache::list_messages(db_, "a", std::string("INBOX"), 1, 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(to_json(*page).dump(),
            R"({"messages":[{"providerMessageId":"5","folder":"INBOX","messageId":null,"sender":"ana@example.pt",)"
            R"("sentAt":null,"subject":"s"}],"total":4})");
  // The byte ff cannot occur in UTF-8. The cast keeps the value typed as text, so the error is
  // about its encoding and not about the column type, as it would be for a blob.
  exec("UPDATE messages SET subject = CAST(x'ff' AS TEXT) WHERE provider_message_id = '5'");
  // The bad row comes last in the order, yet the five readable rows before it are not returned
  // either.
  auto bad = cache::list_messages(db_, "a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Conversion error from type Text at index: 5, invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(Messages, GetMessageAnswersVanishedRowsAndNoneForUnknownIds) {
  auto m = message("a", "1");
  ASSERT_TRUE(cache::upsert_message(db_, m));  // empty raw bytes
  ASSERT_TRUE(cache::mark_vanished(db_, "a", "1"));
  // Unlike the listing, a lookup by id still finds a vanished row.
  auto got = cache::get_message(db_, "a", "1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->raw_base64, "");
  EXPECT_EQ(to_json(**got).dump(),
            R"({"providerMessageId":"1","folder":"INBOX","messageId":null,"sender":"ana@example.pt",)"
            R"("recipients":"rui@example.pt","sentAt":null,"subject":"s","bodyText":"b","bodyHtml":null,)"
            R"("inReplyTo":null,"referencesHeader":null,"rawBase64":""})");
  // An unknown id is a successful answer without a message, not an error. The same id under
  // another account counts as unknown.
  EXPECT_EQ(*cache::get_message(db_, "a", "2"), std::nullopt);
  EXPECT_EQ(*cache::get_message(db_, "b", "1"), std::nullopt);
}

TEST_F(Messages, AttachmentsAreReplacedListedByOrdinalAndSizedByStoredBytes) {
  // The hashes are filler and come back as given. The sizes follow from the byte vectors: 3000, 2
  // and 0.
  const std::vector<StoredAttachment> three = {
      {0, "a.pdf", "application/pdf", "attachment", std::nullopt, std::string(64, 'a'), Bytes(3000, 7)},
      {1, "logo.png", "image/png", "inline", "logo@x", std::string(64, 'b'), Bytes{1, 2}},
      {2, "empty", "text/plain", std::nullopt, std::nullopt, std::string(64, 'c'), Bytes{}},
  };
  // No message is stored under this id; attachments can be written and listed without one.
  ASSERT_TRUE(cache::replace_attachments(db_, "a", "1", three));
  auto list = cache::list_attachments(db_, "a", "1");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->at(0).size_bytes, 3000);
  EXPECT_EQ(list->at(2).size_bytes, 0);
  EXPECT_EQ(to_json(list->at(1)).dump(),
            R"({"ordinal":1,"filename":"logo.png","mimeType":"image/png","disposition":"inline",)"
            R"("contentId":"logo@x","sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
            R"("sizeBytes":2})");
  EXPECT_EQ(*cache::read_attachment(db_, "a", "1", 1), (Bytes{1, 2}));
  // An attachment without content gives empty bytes, while an ordinal that does not exist gives no
  // value. Callers can tell the two apart.
  EXPECT_EQ(*cache::read_attachment(db_, "a", "1", 2), Bytes{});
  EXPECT_EQ(*cache::read_attachment(db_, "a", "1", 3), std::nullopt);

  // The new list replaces the whole old one, so ordinals 1 and 2 go although the call does not
  // mention them.
  ASSERT_TRUE(cache::replace_attachments(db_, "a", "1", {three[0]}));
  EXPECT_EQ(cache::list_attachments(db_, "a", "1")->size(), 1u);
  ASSERT_TRUE(cache::replace_attachments(db_, "a", "1", {}));
  EXPECT_TRUE(cache::list_attachments(db_, "a", "1")->empty());
}

TEST_F(Messages, RepeatedOrdinalFailsThereKeepingTheRowsBefore) {
  ASSERT_TRUE(cache::replace_attachments(db_, "a", "1", {{5, "old", "x/y", {}, {}, "0", Bytes{1}}}));
  const std::vector<StoredAttachment> repeated = {
      {0, "one", "x/y", {}, {}, "0", Bytes{1}},
      {0, "again", "x/y", {}, {}, "0", Bytes{2}},
  };
  // The row with ordinal 5 is removed, "one" goes in as 0, and "again" then breaks the primary
  // key. Nothing is rolled back, so "one" is what remains.
  auto s = cache::replace_attachments(db_, "a", "1", repeated);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "UNIQUE constraint failed: attachments.account_id, attachments.provider_message_id, attachments.ordinal");
  auto list = cache::list_attachments(db_, "a", "1");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().filename, "one");
}

// An ordinal is the position in the parsed list, counted from 0. Name, bytes and disposition must
// stay with their own entry, and an empty list gives an empty result.
TEST(Records, ParsedAttachmentsAreNumberedInOrder) {
  std::vector<ParsedAttachment> parsed = {{"a", "x/a", {}, {}, "1", Bytes{1}},
                                          {"b", "x/b", "inline", "cid", "2", Bytes{2}},
                                          {"c", "x/c", {}, {}, "3", Bytes{3}}};
  const auto stored = stored_attachments(parsed);
  ASSERT_EQ(stored.size(), 3u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].ordinal, static_cast<std::int64_t>(i));
    EXPECT_EQ(stored[i].filename, parsed[i].filename);
    EXPECT_EQ(stored[i].bytes, parsed[i].bytes);
  }
  EXPECT_EQ(stored[1].disposition, "inline");
  EXPECT_TRUE(stored_attachments({}).empty());
}

}  // namespace
}  // namespace kestrova::email
