/*
 * Exercises the account side of the mail cache against the fixture's database: account rows,
 * chosen folders, per-folder sync state and account removal. Tests mostly write through the cache
 * functions and read back through them. They go to raw SQL to plant values the cache would not
 * write, to add a trigger, or to count rows in tables directly. Expected error texts are compared
 * in full, so a change of wording in the cache or in SQLite's messages fails here.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/email/cache/cache_fixture.hpp"

namespace kestrova::email {
namespace {

using testing::CacheTest;
using Accounts = CacheTest;

// Wall-clock time since the epoch, in the unit of last_sync_at, so the two can be compared
// directly.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(Accounts, NewAccountsListByAddressInByteOrder) {
  ASSERT_TRUE(cache::insert_account(db_, "id-a", "imap", "ana@x.pt", std::nullopt));
  ASSERT_TRUE(cache::insert_account(db_, "id-b", "graph", "Bea@x.pt", "2025-07-01"));
  auto rows = cache::list_accounts(db_);
  ASSERT_TRUE(rows) << rows.error();
  // 'B' (0x42) sorts before 'a' (0x61), so Bea comes first although ana was inserted first;
  // ignoring case would turn the order round. The rows also fix a new account's starting values:
  // interval 300, no last sync, status "ok".
  const std::vector<AccountRow> want = {
      {"id-b", "graph", "Bea@x.pt", 300, std::nullopt, "ok", "2025-07-01"},
      {"id-a", "imap", "ana@x.pt", 300, std::nullopt, "ok", std::nullopt},
  };
  EXPECT_EQ(*rows, want);
}

TEST_F(Accounts, DuplicateIdGivesTheUniqueConstraintText) {
  ASSERT_TRUE(cache::insert_account(db_, "id-a", "imap", "ana@x.pt", std::nullopt));
  // The address differs, so the id alone causes the clash.
  auto s = cache::insert_account(db_, "id-a", "imap", "other@x.pt", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "UNIQUE constraint failed: accounts.id");
}

TEST_F(Accounts, UpdatesChangeOnlyTheirColumns) {
  ASSERT_TRUE(cache::insert_account(db_, "a", "imap", "ana@x.pt", "2025-01-01"));
  ASSERT_TRUE(cache::set_status(db_, "a", "ok", true));
  // The stamp comes from the clock and can't be written as a constant, so it is read once and must
  // reappear unchanged after the three updates below.
  const auto last = cache::list_accounts(db_)->front().last_sync_at;

  // Passing nullopt clears the stored start date 2025-01-01; it does not mean "leave as it is".
  ASSERT_TRUE(cache::update_mailbox(db_, "a", "ana2@x.pt", std::nullopt));
  ASSERT_TRUE(cache::set_interval(db_, "a", 900));
  // With false the status text changes but the last sync time stays.
  ASSERT_TRUE(cache::set_status(db_, "a", "needs_reauth", false));
  EXPECT_EQ(cache::list_accounts(db_)->front(),
            (AccountRow{"a", "imap", "ana2@x.pt", 900, last, "needs_reauth", std::nullopt}));

  // Unknown ids change nothing and are no failure.
  EXPECT_TRUE(cache::update_mailbox(db_, "zz", "x", std::nullopt));
  EXPECT_TRUE(cache::set_interval(db_, "zz", 1));
  EXPECT_TRUE(cache::set_status(db_, "zz", "ok", true));
  // Still one row: updating an unknown id must not create an account.
  EXPECT_EQ(cache::list_accounts(db_)->size(), 1u);
}

TEST_F(Accounts, SuccessfulStatusStampsNowInMilliseconds) {
  ASSERT_TRUE(cache::insert_account(db_, "a", "imap", "ana@x.pt", std::nullopt));
  // The stamp is taken inside the call, so it must lie between two readings around it. Equal
  // values are allowed, since all three may fall in the same millisecond.
  const auto before = now_ms();
  ASSERT_TRUE(cache::set_status(db_, "a", "ok", true));
  const auto after = now_ms();
  const auto last = cache::list_accounts(db_)->front().last_sync_at;
  ASSERT_TRUE(last);
  EXPECT_GE(*last, before);
  EXPECT_LE(*last, after);
}

// Wrong storage classes written behind the cache's back fail the whole
// listing with the reader's text.
TEST_F(Accounts, UnreadableRowsFailTheListing) {
  struct Case {
    const char* update;
    const char* text;
  };
  // Column indexes count from 0 in the order id, provider, address, interval_secs, last_sync_at.
  // The CASTs keep the raw bytes but label them as text, so the type check passes and decoding
  // fails. In 61 ff 62, ff can't start a character, so one byte at index 1 is invalid. In 61 e2
  // 82, e2 opens a three-byte character that ends one byte short, so it is incomplete.
  const Case cases[] = {
      {"UPDATE accounts SET last_sync_at = 1.5", "Invalid column type Real at index: 4, name: last_sync_at"},
      {"UPDATE accounts SET interval_secs = 'soon'", "Invalid column type Text at index: 3, name: interval_secs"},
      {"UPDATE accounts SET last_sync_at = 'yesterday'", "Invalid column type Text at index: 4, name: last_sync_at"},
      {"UPDATE accounts SET address = CAST(x'61ff62' AS TEXT)",
       "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 1"},
      {"UPDATE accounts SET address = CAST(x'61e282' AS TEXT)",
       "Conversion error from type Text at index: 2, incomplete utf-8 byte sequence from index 1"},
      {"UPDATE accounts SET provider = x'00'", "Invalid column type Blob at index: 1, name: provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // The previous case left a broken row behind, and its ids would clash with the inserts below.
    exec("DELETE FROM accounts");
    ASSERT_TRUE(cache::insert_account(db_, "a", "imap", "ana@x.pt", std::nullopt));
    ASSERT_TRUE(cache::insert_account(db_, "b", "imap", "bea@x.pt", std::nullopt));
    // Row 'a' stays readable, which shows that one bad row is enough to lose the whole listing.
    // The case's SQL must have no WHERE of its own.
    exec(std::string(c.update) + " WHERE id = 'b'");
    auto rows = cache::list_accounts(db_);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.text);
  }
}

TEST_F(Accounts, ChosenFoldersAreReplacedAndListedInByteOrder) {
  ASSERT_TRUE(cache::replace_account_folders(db_, "a", {"INBOX", "Archive"}));
  // INBOX is in both lists, so replacing must not trip over the row already stored. Archive must
  // disappear.
  ASSERT_TRUE(cache::replace_account_folders(db_, "a", {"Sent", "INBOX"}));
  EXPECT_EQ(*cache::list_account_folders(db_, "a"), (std::vector<std::string>{"INBOX", "Sent"}));
  ASSERT_TRUE(cache::replace_account_folders(db_, "a", {}));
  EXPECT_TRUE(cache::list_account_folders(db_, "a")->empty());
}

TEST_F(Accounts, CleanedIdsKeepRepeatsSoStoringFailsAtTheSecond) {
  // Trimming covers Unicode spaces too, here U+00A0 and U+3000. Blank entries go, while order and
  // repeats stay.
  const auto cleaned = cache::clean_folder_ids({" INBOX ", "", "  ", "Sent", "INBOX", "\u00a0Work\u3000"});
  EXPECT_EQ(cleaned, (std::vector<std::string>{"INBOX", "Sent", "INBOX", "Work"}));
  auto s = cache::replace_account_folders(db_, "a", cleaned);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "UNIQUE constraint failed: account_folders.account_id, account_folders.folder_id");
  // Ids are stored one by one: INBOX and Sent go in, the second INBOX fails, and Work is never
  // reached. The earlier rows stay, so a failed replace leaves a partial list.
  EXPECT_EQ(*cache::list_account_folders(db_, "a"), (std::vector<std::string>{"INBOX", "Sent"}));
}

TEST_F(Accounts, FolderStatesRoundTripAndClearPerAccount) {
  // A folder never saved reads as the default state, not as an error.
  EXPECT_EQ(*cache::folder_state(db_, "a", "INBOX"), FolderState{});
  const FolderState first{7, 100, 61, "https://graph/delta?x=1"};
  ASSERT_TRUE(cache::save_folder_state(db_, "a", "INBOX", first));
  EXPECT_EQ(*cache::folder_state(db_, "a", "INBOX"), first);
  // The empty fields must overwrite the earlier values; a save that merged would keep 7, 61 and
  // the link.
  const FolderState second{std::nullopt, 5, std::nullopt, std::nullopt};
  ASSERT_TRUE(cache::save_folder_state(db_, "a", "INBOX", second));
  EXPECT_EQ(*cache::folder_state(db_, "a", "INBOX"), second);

  ASSERT_TRUE(cache::save_folder_state(db_, "a", "Sent", first));
  ASSERT_TRUE(cache::save_folder_state(db_, "b", "INBOX", first));
  auto paths = *cache::folder_paths(db_, "a");
  // Sorted here so the test does not depend on the order folder_paths returns.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"INBOX", "Sent"}));

  ASSERT_TRUE(cache::clear_folder_cursors(db_, "a"));
  EXPECT_EQ(*cache::folder_state(db_, "a", "INBOX"), FolderState{});
  EXPECT_EQ(*cache::folder_state(db_, "a", "Sent"), FolderState{});
  // Account b has a folder of the same name, so clearing by folder name alone would show here.
  EXPECT_EQ(*cache::folder_state(db_, "b", "INBOX"), first);
  using Cursors = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(*cache::folder_cursors(db_, "b"), (Cursors{{"INBOX", "https://graph/delta?x=1"}}));
  EXPECT_TRUE(cache::folder_cursors(db_, "a")->empty());
}

TEST_F(Accounts, LocalFoldersMergeChosenFoldersOnlyForImap) {
  // Both accounts get the same data, so a difference in the results can come only from the
  // provider.
  for (auto [id, provider] : {std::pair{"imap-1", "imap"}, std::pair{"graph-1", "graph"}}) {
    SCOPED_TRACE(provider);
    ASSERT_TRUE(cache::insert_account(db_, id, provider, "ana@x.pt", std::nullopt));
    ASSERT_TRUE(cache::upsert_message(db_, message(id, "1", "INBOX")));
    ASSERT_TRUE(cache::upsert_message(db_, message(id, "2", "Work")));
    ASSERT_TRUE(cache::upsert_message(db_, message(id, "3", "Old")));
    // Message 3 is the only one in Old, so once it has vanished that folder drops out of both
    // lists.
    ASSERT_TRUE(cache::mark_vanished(db_, id, "3"));
    ASSERT_TRUE(cache::replace_account_folders(db_, id, {"INBOX", "Archive"}));
  }
  // Archive has no messages and appears because it was chosen. INBOX is both chosen and in use,
  // yet is listed once.
  EXPECT_EQ(*cache::list_local_folders(db_, "imap-1"), (std::vector<std::string>{"Archive", "INBOX", "Work"}));
  EXPECT_EQ(*cache::list_local_folders(db_, "graph-1"), (std::vector<std::string>{"INBOX", "Work"}));
  auto missing = cache::list_local_folders(db_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "mailbox not found");
}

TEST_F(Accounts, DeleteAccountClearsAllNineTablesForThatAccountOnly) {
  // These eight tables refer to the account through account_id. The ninth, accounts, uses id and
  // is checked separately below.
  const char* kTables[] = {"ingested", "suggestions", "classified", "classifications", "attachments",
                           "messages", "folders",     "account_folders"};
  // Both accounts get one row per table under the same message id, so a delete that matched on the
  // message id alone would also hit "kept".
  for (const char* id : {"gone", "kept"}) {
    ASSERT_TRUE(cache::insert_account(db_, id, "imap", "ana@x.pt", std::nullopt));
    ASSERT_TRUE(cache::replace_account_folders(db_, id, {"INBOX"}));
    ASSERT_TRUE(cache::save_folder_state(db_, id, "INBOX", FolderState{}));
    ASSERT_TRUE(cache::upsert_message(db_, message(id, "1")));
    ASSERT_TRUE(cache::replace_attachments(db_, id, "1", {{0, "a.txt", "text/plain", {}, {}, "00", {1}}}));
    ASSERT_TRUE(cache::mark_ingested(db_, id, "1"));
    ASSERT_TRUE(cache::mark_classified(db_, id, "1"));
    ASSERT_TRUE(cache::put_classification(db_, id, "k", "s", "{}"));
    ASSERT_TRUE(cache::replace_suggestions(db_, id, "1", {{"c1", "r1"}}));
  }
  ASSERT_TRUE(cache::delete_account(db_, "gone"));
  for (const char* t : kTables) {
    SCOPED_TRACE(t);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + t + " WHERE account_id = 'gone'"), 0);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + t + " WHERE account_id = 'kept'"), 1);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE id = 'gone'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE id = 'kept'"), 1);
  EXPECT_TRUE(cache::delete_account(db_, "gone"));  // again: nothing left, no failure
}

// A failing statement half-way stops the removal, keeping what went before.
TEST_F(Accounts, DeleteAccountStopsAtTheFirstFailure) {
  ASSERT_TRUE(cache::insert_account(db_, "a", "imap", "ana@x.pt", std::nullopt));
  ASSERT_TRUE(cache::mark_ingested(db_, "a", "1"));
  ASSERT_TRUE(cache::upsert_message(db_, message("a", "1")));
  // ABORT undoes the failing DELETE, and its message becomes the error text that delete_account
  // returns.
  exec("CREATE TRIGGER keep_mail BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'mail is kept'); END");
  auto s = cache::delete_account(db_, "a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "mail is kept");
  // Rows in ingested are removed before messages, and that removal is not rolled back. The
  // accounts row is still there after the failure, so the account remains and the removal can be
  // tried again.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingested"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), 1);
}

}  // namespace
}  // namespace kestrova::email
