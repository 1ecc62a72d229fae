/*
 * Checks what opening a cache file does to the disk and the schema, and which error text comes
 * back when a step fails. The tests prepare a path first, with nothing there, an older schema,
 * loose or missing mode bits, or an obstacle, and then call the open and inspect the result. The
 * last test holds a lock from a second connection to measure how long a statement waits. Files are
 * made in a temporary folder of each test or case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

#include "tests/email/cache/cache_fixture.hpp"

namespace kestrova::email {
namespace {

using testing::TempDir;

// The mask drops the file type bits, so the result compares directly with a mode such as 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A failed prepare or step ends the loop like the last row does, so an error shows up as missing
// tables in the comparison.
std::set<std::string> tables(const cache::Db& db) {
  auto st = sqlite::Statement::prepare(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  std::set<std::string> out;
  while (st && st->step().value_or(false)) out.insert(*st->text(0));
  return out;
}

// Compared as a whole set, so an additional table fails the tests just as a missing one does.
const std::set<std::string> kNineTables = {"accounts",        "account_folders", "folders",
                                           "messages",        "attachments",     "classifications",
                                           "ingested",        "suggestions",     "classified"};

TEST(CacheOpen, FirstOpenCreatesFolderFileAndNineTablesOwnerOnly) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the open has to create more than one level.
  const auto file = dir.path() / "a" / "b" / "email.sqlite";
  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(tables(*db), kNineTables);
  // No indexes beyond those of the primary keys, no views, no triggers.
  auto st = sqlite::Statement::prepare(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type <> 'table' AND "
                                            "name NOT LIKE 'sqlite_autoindex_%'");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->integer(0).value(), 0);
}

TEST(CacheOpen, OldSchemaGainsSyncSinceAndBecomesOwnerOnly) {
  TempDir dir;
  const auto file = dir.path() / "email.sqlite";
  {
    // Goes through the plain SQLite layer, because cache::open would create the current schema.
    // The block closes this connection before the cache opens the file.
    auto old = sqlite::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec_batch(
        "CREATE TABLE accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL, address TEXT NOT NULL, "
        "interval_secs INTEGER NOT NULL, last_sync_at INTEGER, status TEXT NOT NULL);"
        "INSERT INTO accounts VALUES ('a1', 'imap', 'ana@x.pt', 900, 1700000000000, 'needs_reauth');"));
  }
  // Lets group and others read the file, so the 0600 seen later must come from the open.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(tables(*db), kNineTables);
  auto rows = cache::list_accounts(*db);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // The existing row keeps its values, and the column added by the open is null for it.
  EXPECT_EQ(rows->front(), (AccountRow{"a1", "imap", "ana@x.pt", 900, 1700000000000, "needs_reauth", std::nullopt}));
}

TEST(CacheOpen, ReopeningKeepsDataAndOnlyResetsMode) {
  TempDir dir;
  const auto file = dir.path() / "email.sqlite";
  {
    auto db = cache::open(file);
    ASSERT_TRUE(db);
    // The date is stored in the column an older file lacks, so its return below shows that a
    // second open does not reset it.
    ASSERT_TRUE(cache::insert_account(*db, "a1", "imap", "ana@x.pt", "2025-01-01"));
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto db = cache::open(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(mode_of(file), 0600u);
  auto rows = cache::list_accounts(*db);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().sync_since, "2025-01-01");
}

TEST(CacheOpen, ColumnDefaultsHoldZero) {
  TempDir dir;
  auto db = cache::open(dir.path() / "email.sqlite");
  ASSERT_TRUE(db);
  // Both inserts leave out columns that have defaults, highest_uid and vanished among them, so the
  // reads below see what the schema fills in.
  ASSERT_TRUE(db->exec_batch(
      "INSERT INTO folders (account_id, path) VALUES ('a', 'INBOX');"
      "INSERT INTO messages (account_id, provider_message_id, folder, sender, recipients, subject, body_text, raw) "
      "VALUES ('a', '1', 'INBOX', 's', 'r', 'x', 'b', x'');"));
  auto state = cache::folder_state(*db, "a", "INBOX");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->highest_uid, 0);
  auto page = cache::list_messages(*db, "a", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1);  // vanished defaulted to 0
}

// Each case puts something in the way of one open step; the text is the
// failing layer's own, and nothing is kept.
TEST(CacheOpen, FailuresGiveTheFailingLayersText) {
  // The setup function puts the obstacle into the given folder and returns the path to open.
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> setup;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a file where the data folder should be",
       [](const std::filesystem::path& d) {
         // "data" is a plain file, so no folder can be made or entered at that path. Error 20 is
         // ENOTDIR.
         std::ofstream(d / "data") << "x";
         return d / "data" / "email.sqlite";
       },
       "Not a directory (os error 20)"},
      {"a folder where the file should be",
       [](const std::filesystem::path& d) {
         // The parent folder is fine here, so the failure comes from SQLite, which cannot open a
         // folder as a database.
         std::filesystem::create_directories(d / "email.sqlite");
         return d / "email.sqlite";
       },
       "unable to open database file"},
      {"a file that is not a database",
       [](const std::filesystem::path& d) {
         // SQLite opens such a file without complaint and notices the wrong header only when a
         // statement first reads it.
         std::ofstream(d / "email.sqlite") << std::string(4096, 'z');
         return d / "email.sqlite";
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = cache::open(c.setup(dir.path()));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), c.text);
  }
}

// Runs `body` (0 for success) as an ordinary user, since root may write to a
// file whatever its mode: a root test process forks a child that becomes
// "nobody" and owns `dir`.
int as_ordinary_user(const std::filesystem::path& dir, const std::function<int()>& body) {
  // Without root rights the mode bits already apply, so the body runs in this process.
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // The child must be able to create files in the folder, including SQLite's journal. Codes from
  // 100 up belong to this helper and stay clear of the body's 1 to 6.
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return 100;
  const pid_t pid = ::fork();
  if (pid < 0) return 101;
  if (pid == 0) {
    // Groups go first, because after setuid the process may no longer change them. The child
    // leaves through _exit so that it does not go on to run the remaining tests or the parent's
    // exit handlers.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(102);
    ::_exit(body());
  }
  int status = 0;
  // A child killed by a signal has no exit code and is reported as 103.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 103;
  return WEXITSTATUS(status);
}

// A file without the owner's write bit (restored from read-only media, say)
// still gives a cache that writes, and an older one still gains its column.
TEST(CacheOpen, FileWithoutOwnerWriteBitOpensForWriting) {
  TempDir dir;
  const auto file = dir.path() / "email.sqlite";
  const int rc = as_ordinary_user(dir.path(), [&] {
    // A failed assertion in a forked child would not reach the parent's test result, so failures
    // travel as an exit code with the reason on stderr.
    auto fail = [](int code, const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return code;
    };
    {
      auto old = sqlite::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      if (!old) return fail(1, old.error());
      if (auto s = old->exec_batch("CREATE TABLE accounts (id TEXT PRIMARY KEY, provider TEXT NOT NULL, "
                                   "address TEXT NOT NULL, interval_secs INTEGER NOT NULL, "
                                   "last_sync_at INTEGER, status TEXT NOT NULL)");
          !s)
        return fail(2, s.error());
    }
    for (int round = 0; round < 2; ++round) {  // an older file, then a complete one
      // Mode 0400 takes the owner's write bit away again before each round, as the open in round 0
      // has set it to 0600.
      if (::chmod(file.c_str(), 0400) != 0) return fail(3, "chmod");
      auto db = cache::open(file);
      if (!db) return fail(4, db.error());
      if (mode_of(file) != 0600u) return fail(5, "mode");
      // Account ids are unique, so each round needs its own: "a0", then "a1".
      const std::string id = "a" + std::to_string(round);
      if (auto s = cache::insert_account(*db, id, "imap", "ana@x.pt", "2025-01-01"); !s) return fail(6, s.error());
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(CacheOpen, StatementWaitsFiveSecondsThenReportsDatabaseLocked) {
  TempDir dir;
  const auto file = dir.path() / "email.sqlite";
  auto db = cache::open(file);
  ASSERT_TRUE(db);
  auto other = sqlite::open(file.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // The exclusive transaction keeps the cache's connection from writing until the rollback below.
  ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));

  const auto start = std::chrono::steady_clock::now();
  auto s = cache::insert_account(*db, "a1", "imap", "ana@x.pt", std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "database is locked");
  // The bound is 100 ms under five seconds, which leaves room for small timing differences.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));

  ASSERT_TRUE(other->exec("ROLLBACK"));
  // Succeeds with the same id and connection, so the failed insert left neither a row nor a stuck
  // state.
  EXPECT_TRUE(cache::insert_account(*db, "a1", "imap", "ana@x.pt", std::nullopt));
}

}  // namespace
}  // namespace kestrova::email
