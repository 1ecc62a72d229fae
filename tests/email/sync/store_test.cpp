// Storing a run's fetched mail: messages with their attachments first, then
// the folder cursors, with no transaction; and crash safety of that order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <sqlite3.h>

#include "src/email/parse.hpp"
#include "src/email/commands/sync.hpp"
#include "tests/email/cache/cache_fixture.hpp"

namespace kestrova::email::sync {
namespace {

std::string raw_message(int n, int attachments) {
  std::string m = "From: t@tribunal.pt\r\nSubject: S" + std::to_string(n) + "\r\nMessage-ID: <s" + std::to_string(n) +
                  "@t>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                  "Content-Type: text/plain\r\n\r\ncorpo\r\n";
  for (int a = 0; a < attachments; ++a)
    m += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a" +
         std::to_string(a) + "\"\r\n\r\n" + std::string(100 + a, char('a' + a)) + "\r\n";
  return m + "--b--\r\n";
}

imap::FetchedMail fetched(int uid, int attachments, const std::string& folder = "INBOX") {
  const std::string raw = raw_message(uid, attachments);
  return {std::to_string(uid), folder, parse::parse_message(raw).value(), Bytes(raw.begin(), raw.end())};
}

class Store : public testing::CacheTest {};

TEST_F(Store, AFailingMessageKeepsTheEarlierOnesAndSavesNoCursor) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.provider_message_id = 'INBOX:3' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const FolderStates states = {{"INBOX", FolderState{1, 3, 1, std::nullopt}}};
  auto stored = store_imap(db_, "acc", {fetched(1, 1), fetched(2, 0), fetched(3, 1)}, states);
  EXPECT_EQ(stored.error(), "refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), 0);
  EXPECT_EQ(folder_states(db_, "acc").value(), FolderStates{});
}

TEST_F(Store, StoringAgainReplacesTheAttachments) {
  ASSERT_TRUE(store_imap(db_, "acc", {fetched(5, 3)}, {}));
  ASSERT_TRUE(store_imap(db_, "acc", {fetched(5, 3)}, {{"INBOX", FolderState{1, 5, 5, std::nullopt}}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 3);
  EXPECT_EQ(scalar("SELECT MAX(ordinal) FROM attachments"), 2);
  ASSERT_TRUE(store_imap(db_, "acc", {fetched(5, 1)}, {}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 1);
  ASSERT_TRUE(store_imap(db_, "acc", {fetched(5, 0)}, {}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(folder_states(db_, "acc").value(), (FolderStates{{"INBOX", FolderState{1, 5, 5, std::nullopt}}}));
}

// A child stores a batch of 8 messages (3 attachments each) and their
// cursor, and is killed at a random statement of the storing. Whatever was
// left, the cursor is either not saved or every message is whole; storing
// the batch again (what the next run does, the cursor not having moved)
// makes every message whole.
TEST_F(Store, AKilledStoreNeverLeavesTheCursorPastAHalfStoredMessage) {
  std::vector<imap::FetchedMail> batch;
  for (int uid = 8; uid >= 1; --uid) batch.push_back(fetched(uid, 3));
  const FolderStates states = {{"INBOX", FolderState{1, 8, 1, std::nullopt}}};
  std::mt19937 random(std::random_device{}());
  // Eight messages: per message a vanished scan, the upsert, the delete and
  // three inserts; then the cursor.
  constexpr int kStatements = 8 * 6 + 1;
  int half_stored_seen = 0;
  for (int round = 0; round < 12; ++round) {
    exec("DELETE FROM messages");
    exec("DELETE FROM attachments");
    exec("DELETE FROM folders");
    const int kill_at = std::uniform_int_distribution<int>(1, kStatements)(random);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = cache::open(file_);
      if (!db) std::_Exit(2);
      static int left;
      left = kill_at;
      sqlite3_trace_v2(
          db->handle(), SQLITE_TRACE_STMT,
          [](unsigned, void*, void*, void*) -> int {
            if (--left == 0) ::raise(SIGKILL);
            return 0;
          },
          nullptr);
      (void)store_imap(*db, "acc", batch, states);
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    const std::int64_t whole = scalar(
        "SELECT COUNT(*) FROM messages m WHERE (SELECT COUNT(*) FROM attachments a "
        "WHERE a.account_id = m.account_id AND a.provider_message_id = m.provider_message_id) = 3");
    const std::int64_t rows = scalar("SELECT COUNT(*) FROM messages");
    if (whole != rows) ++half_stored_seen;
    if (scalar("SELECT COUNT(*) FROM folders") > 0) {
      EXPECT_EQ(whole, 8) << "the cursor passed a half-stored message, kill at " << kill_at;
    }
    // The next run asks for the same messages again and stores them whole.
    ASSERT_TRUE(store_imap(db_, "acc", batch, states));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), 8);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 24);
    EXPECT_EQ(folder_states(db_, "acc").value(), states);
  }
  RecordProperty("half_stored_rounds", half_stored_seen);
}

}  // namespace
}  // namespace kestrova::email::sync
