/*
 * Keeps the mailbox accounts, their chosen folders and their per-folder sync cursors in SQLite,
 * one prepared statement at a time. The functions share a pattern: prepare, bind by parameter
 * number, then run or read, handing back the first error text they meet. Chosen folders live in
 * account_folders and cursors in folders, so clearing or replacing one leaves the other alone. The
 * folder list for display draws on a third source, the folder names stored with the messages.
 */
#include <algorithm>
#include <chrono>

#include "src/email/cache/cache.hpp"
#include "src/email/cache/rows.hpp"
#include "base/text.hpp"
#include "src/email/errors.hpp"

namespace kestrova::email::cache {

using sqlite::Statement;

namespace {

// Runs one statement that takes the account id as ?1 and yields no rows.
Status run_with_id(const Db& db, const char* sql, std::string_view id) {
  // The statement must have no parameter besides ?1, because nothing else is bound here. An id
  // that matches no row is still a success, which lets the deletes below be repeated.
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  return st->run();
}

// Reads the row the statement currently stands on. The column numbers follow the SELECT list in
// list_accounts, so a column added or moved there has to be matched here. The last run and the
// sync-since date go through the optional readers because an account may have neither.
Result<AccountRow> account_row(const Statement& s) {
  AccountRow r;
  auto id = s.text(0);
  if (!id) return std::unexpected(id.error());
  auto provider = s.text(1);
  if (!provider) return std::unexpected(provider.error());
  auto address = s.text(2);
  if (!address) return std::unexpected(address.error());
  auto interval = s.integer(3);
  if (!interval) return std::unexpected(interval.error());
  auto last = s.opt_integer(4);
  if (!last) return std::unexpected(last.error());
  auto status = s.text(5);
  if (!status) return std::unexpected(status.error());
  auto since = s.opt_text(6);
  if (!since) return std::unexpected(since.error());
  // The values are given by position, so this order must stay that of AccountRow's fields.
  return AccountRow{std::move(*id), std::move(*provider), std::move(*address), *interval, *last,
                    std::move(*status), std::move(*since)};
}

}  // namespace

std::int64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<std::vector<AccountRow>> list_accounts(const Db& db) {
  auto st = Statement::prepare(
      db, "SELECT id, provider, address, interval_secs, last_sync_at, status, sync_since FROM accounts ORDER BY address");
  if (!st) return std::unexpected(st.error());
  return detail::collect(*st, account_row);
}

Status insert_account(const Db& db, std::string_view id, std::string_view provider, std::string_view address,
                      const std::optional<std::string>& sync_since) {
  // The interval and the status are literals in the SQL, so a caller who wants others calls
  // set_interval or set_status afterwards.
  auto st = Statement::prepare(db,
                               "INSERT INTO accounts (id, provider, address, interval_secs, status, sync_since) "
                               "VALUES (?1, ?2, ?3, 300, 'ok', ?4)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  st->bind(2, provider);
  st->bind(3, address);
  st->bind(4, sync_since);
  return st->run();
}

Status update_mailbox(const Db& db, std::string_view id, std::string_view address,
                      const std::optional<std::string>& sync_since) {
  // The id is ?3 here, not ?1 as in most statements of this code. An UPDATE that matches no row
  // succeeds too, so success does not prove that the account exists; the same holds for
  // set_interval and set_status.
  auto st = Statement::prepare(db, "UPDATE accounts SET address = ?1, sync_since = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(st.error());
  st->bind(1, address);
  st->bind(2, sync_since);
  st->bind(3, id);
  return st->run();
}

Status set_interval(const Db& db, std::string_view id, std::int64_t seconds) {
  auto st = Statement::prepare(db, "UPDATE accounts SET interval_secs = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, seconds);
  st->bind(2, id);
  return st->run();
}

Status set_status(const Db& db, std::string_view id, std::string_view status, bool succeeded) {
  // Only a successful run moves last_sync_at. The other statement does not name that column, so
  // after a failed run the row shows the new status beside the time of the last success.
  if (succeeded) {
    auto st = Statement::prepare(db, "UPDATE accounts SET status = ?1, last_sync_at = ?2 WHERE id = ?3");
    if (!st) return std::unexpected(st.error());
    st->bind(1, status);
    st->bind(2, now_unix_ms());
    st->bind(3, id);
    return st->run();
  }
  auto st = Statement::prepare(db, "UPDATE accounts SET status = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, status);
  st->bind(2, id);
  return st->run();
}

Status delete_account(const Db& db, std::string_view id) {
  // The account row goes last so that a failure part way leaves the account listed and the
  // deletion can be called again. Tables already emptied then simply match nothing. A new table
  // keyed by account needs its DELETE before the final entry.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM ingested WHERE account_id = ?1",    "DELETE FROM suggestions WHERE account_id = ?1",
      "DELETE FROM classified WHERE account_id = ?1",  "DELETE FROM classifications WHERE account_id = ?1",
      "DELETE FROM attachments WHERE account_id = ?1", "DELETE FROM messages WHERE account_id = ?1",
      "DELETE FROM folders WHERE account_id = ?1",     "DELETE FROM account_folders WHERE account_id = ?1",
      "DELETE FROM accounts WHERE id = ?1",
  };
  for (const char* sql : kDeletes)
    if (auto s = run_with_id(db, sql, id); !s) return s;
  return {};
}

Result<std::vector<std::string>> list_account_folders(const Db& db, std::string_view account) {
  auto st = Statement::prepare(db, "SELECT folder_id FROM account_folders WHERE account_id = ?1 ORDER BY folder_id");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  return detail::collect_texts(*st);
}

Status replace_account_folders(const Db& db, std::string_view account, const std::vector<std::string>& folders) {
  // The old choice is removed before the inserts, so a folder in both the old and the new list
  // does not clash with its own earlier row. An empty `folders` ends here with nothing chosen.
  if (auto s = run_with_id(db, "DELETE FROM account_folders WHERE account_id = ?1", account); !s) return s;
  for (const auto& folder : folders) {
    // A fresh statement per folder means no reset or clearing of bindings between rows.
    auto st = Statement::prepare(db, "INSERT INTO account_folders (account_id, folder_id) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    st->bind(2, folder);
    if (auto s = st->run(); !s) return s;
  }
  return {};
}

Result<FolderState> folder_state(const Db& db, std::string_view account, std::string_view folder) {
  auto st = Statement::prepare(
      db, "SELECT uid_validity, highest_uid, backfill_uid, delta_cursor FROM folders WHERE account_id = ?1 AND path = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, folder);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // `row` has two levels: the outer one is an error from SQLite, the inner one tells whether a row
  // was found. A folder never synced takes this exit and is no failure.
  if (!*row) return FolderState{};
  auto validity = st->opt_integer(0);
  if (!validity) return std::unexpected(validity.error());
  // highest_uid is read as a required number, while the other three columns may be NULL.
  auto highest = st->integer(1);
  if (!highest) return std::unexpected(highest.error());
  auto backfill = st->opt_integer(2);
  if (!backfill) return std::unexpected(backfill.error());
  auto cursor = st->opt_text(3);
  if (!cursor) return std::unexpected(cursor.error());
  return FolderState{*validity, *highest, *backfill, std::move(*cursor)};
}

Status save_folder_state(const Db& db, std::string_view account, std::string_view folder, const FolderState& state) {
  // The conflict branch overwrites all four state columns, and an empty field replaces a stored
  // value. To change one field, load the state with folder_state, alter it and save the whole.
  auto st = Statement::prepare(db,
                               "INSERT INTO folders (account_id, path, uid_validity, highest_uid, backfill_uid, "
                               "delta_cursor)\n"
                               "    VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                               "    ON CONFLICT(account_id, path) DO UPDATE SET\n"
                               "    uid_validity = excluded.uid_validity,\n"
                               "    highest_uid = excluded.highest_uid,\n"
                               "    backfill_uid = excluded.backfill_uid,\n"
                               "    delta_cursor = excluded.delta_cursor");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, folder);
  st->bind(3, state.uid_validity);
  st->bind(4, state.highest_uid);
  st->bind(5, state.backfill_uid);
  st->bind(6, state.delta_cursor);
  return st->run();
}

Status clear_folder_cursors(const Db& db, std::string_view account) {
  // The whole rows go, not just the delta_cursor values, so folder_state then returns its default
  // and folder_paths an empty list. The chosen folders stay.
  return run_with_id(db, "DELETE FROM folders WHERE account_id = ?1", account);
}

Result<std::vector<std::string>> list_local_folders(const Db& db, std::string_view account) {
  // The provider is read first for two reasons: a missing row tells an unknown account from one
  // without messages, and the value decides below whether chosen folders join the list.
  auto provider_st = Statement::prepare(db, "SELECT provider FROM accounts WHERE id = ?1");
  if (!provider_st) return std::unexpected(provider_st.error());
  provider_st->bind(1, account);
  auto row = provider_st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(mailbox_not_found_text());
  auto provider = provider_st->text(0);
  if (!provider) return std::unexpected(provider.error());

  auto st = Statement::prepare(db, "SELECT DISTINCT folder FROM messages WHERE account_id = ?1 AND vanished = 0");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  auto folders = detail::collect_texts(*st);
  if (!folders) return folders;

  // This shows a chosen folder even while no message from it is stored. The ids can be merged with
  // the message folders because an IMAP folder's id is its path.
  if (*provider == "imap") {
    auto chosen = list_account_folders(db, account);
    if (!chosen) return chosen;
    // With message folders "INBOX" and "Work" and chosen "Archive" and "INBOX", only "Archive" is
    // appended, and the sort below gives "Archive", "INBOX", "Work".
    for (auto& f : *chosen)
      if (std::find(folders->begin(), folders->end(), f) == folders->end()) folders->push_back(std::move(f));
  }
  // std::string's ordering compares bytes as unsigned, like SQLite's BINARY.
  std::sort(folders->begin(), folders->end());
  // std::unique drops only neighbouring equals, so it has to come after the sort.
  folders->erase(std::unique(folders->begin(), folders->end()), folders->end());
  return folders;
}

Result<std::vector<std::string>> folder_paths(const Db& db, std::string_view account) {
  auto st = Statement::prepare(db, "SELECT path FROM folders WHERE account_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  return detail::collect_texts(*st);
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> folder_cursors(const Db& db,
                                                                                        std::string_view account) {
  auto st = Statement::prepare(db, "SELECT path, delta_cursor FROM folders WHERE account_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  // A row without a delta cursor is kept, paired with an empty optional, so callers still see its
  // path.
  return detail::collect(*st, [](const Statement& s) -> Result<std::pair<std::string, std::optional<std::string>>> {
    auto path = s.text(0);
    if (!path) return std::unexpected(path.error());
    auto cursor = s.opt_text(1);
    if (!cursor) return std::unexpected(cursor.error());
    return std::pair{std::move(*path), std::move(*cursor)};
  });
}

std::vector<std::string> clean_folder_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // For example " A ", "  " and "A" become "A" and "A". Trimming can thus create a repeat, which
    // replace_account_folders would reject at the second one.
    const auto trimmed = base::text::trim(id);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace kestrova::email::cache
