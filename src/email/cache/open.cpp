#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/os_error.hpp"
#include "src/email/cache/cache.hpp"

namespace kestrova::email::cache {

namespace {

// The nine tables, run as one batch; on a complete file they change nothing.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  address TEXT NOT NULL,
  interval_secs INTEGER NOT NULL,
  last_sync_at INTEGER,
  status TEXT NOT NULL,
  sync_since TEXT
);
CREATE TABLE IF NOT EXISTS account_folders (
  account_id TEXT NOT NULL,
  folder_id TEXT NOT NULL,
  PRIMARY KEY (account_id, folder_id)
);
CREATE TABLE IF NOT EXISTS folders (
  account_id TEXT NOT NULL,
  path TEXT NOT NULL,
  uid_validity INTEGER,
  highest_uid INTEGER NOT NULL DEFAULT 0,
  backfill_uid INTEGER,
  delta_cursor TEXT,
  PRIMARY KEY (account_id, path)
);
CREATE TABLE IF NOT EXISTS messages (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  message_id TEXT,
  sender TEXT NOT NULL,
  recipients TEXT NOT NULL,
  sent_at TEXT,
  subject TEXT NOT NULL,
  body_text TEXT NOT NULL,
  body_html TEXT,
  raw BLOB NOT NULL,
  in_reply_to TEXT,
  references_header TEXT,
  vanished INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS attachments (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  disposition TEXT,
  content_id TEXT,
  sha256 TEXT NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (account_id, provider_message_id, ordinal)
);
CREATE TABLE IF NOT EXISTS classifications (
  account_id TEXT NOT NULL,
  content_key TEXT NOT NULL,
  snapshot_key TEXT NOT NULL,
  result_json TEXT NOT NULL,
  PRIMARY KEY (account_id, content_key)
);
CREATE TABLE IF NOT EXISTS ingested (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);
CREATE TABLE IF NOT EXISTS suggestions (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  case_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id, case_id)
);
CREATE TABLE IF NOT EXISTS classified (
  account_id TEXT NOT NULL,
  provider_message_id TEXT NOT NULL,
  PRIMARY KEY (account_id, provider_message_id)
);
)sql";

// Adds a column that an older schema lacked. Table, column and declaration
// are constants of this file, never outside input.
Status ensure_column(const Db& db, const std::string& table, const std::string& column, const std::string& decl) {
  auto count = sqlite::Statement::prepare(db, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = ?1");
  if (!count) return std::unexpected(count.error());
  count->bind(1, column);
  auto row = count->step();
  if (!row) return std::unexpected(row.error());
  auto n = count->integer(0);
  if (!n) return std::unexpected(n.error());
  if (*n != 0) return {};
  const std::string alter = "ALTER TABLE " + table + " ADD COLUMN " + column + " " + decl;
  auto st = sqlite::Statement::prepare(db, alter);
  if (!st) return std::unexpected(st.error());
  return st->run();
}

}  // namespace

Result<Db> open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
  }
  // Create a missing file owner-only before SQLite sees it, so the mail is
  // never readable by others, not even between creation and the chmod below.
  // A failure here is left to SQLite's open, which reports it in its words.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);

  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto db = sqlite::open(path.string(), kFlags);
  if (!db) return std::unexpected(db.error());
  // SQLite quietly opens a file without the owner's write bit read-only, and
  // the connection stays so after the mode below is set: every write would
  // fail for the rest of the process, and an older file could never gain
  // its column. Give the owner the file back first and open it again.
  if (sqlite3_db_readonly(db->handle(), "main") == 1) {
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(base::last_os_error_text());
    db = sqlite::open(path.string(), kFlags);
    if (!db) return std::unexpected(db.error());
  }
  sqlite3_busy_timeout(db->handle(), kBusyTimeoutMs);

  if (auto s = db->exec_batch(kSchema); !s) return std::unexpected(s.error());
  if (auto s = ensure_column(*db, "accounts", "sync_since", "TEXT"); !s) return std::unexpected(s.error());
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(base::last_os_error_text());
  return std::move(*db);
}

}  // namespace kestrova::email::cache
