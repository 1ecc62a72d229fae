#pragma once
// The e-mail cache: one SQLite file ("email.sqlite") holding the mailbox
// accounts, their chosen folders and sync cursors, the fetched messages and
// their attachments, and the page's own marks, classifications and
// suggestions.
//
// Every step takes the open connection first and returns its result or an
// error text: SQLite's own message (for example "UNIQUE constraint failed:
// account_folders.account_id, account_folders.folder_id" or "database is
// locked"), a column reader's text, or a text of the step's own where noted.
// Texts are bound exactly as given (no trimming, no case folding) and
// compared byte for byte. There are no transactions: each statement commits
// on its own, and a step of several statements stops at its first failure,
// keeping what it did before. Reads of keys the cache does not hold are no
// failure (empty list, none, false, an empty page with total 0).
//
// The steps keep no state and take no lock: the caller serialises them
// (EmailState::with_db holds the one connection's mutex for one step).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/email/cache/sqlite.hpp"
#include "src/email/records.hpp"

namespace kestrova::email::cache {

using Db = sqlite::Db;
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// ---- file, schema and opening ------------------------------------------

// Creates missing parent folders, creates the file with mode 0600 if it is
// missing, opens it (read-write, create, URI names, no engine mutex,
// extended result codes, 5000 ms busy time-out), creates the nine tables
// that are missing, adds `accounts.sync_since` to an older file, and sets the
// file's mode to 0600 (first, and the file opened again, when SQLite could
// only open it read-only). Folder and mode failures give the OS text
// ("Permission denied (os error 13)"), the others SQLite's message. On
// failure nothing stays open.
Result<Db> open(const std::filesystem::path& path);

inline constexpr int kBusyTimeoutMs = 5000;

// The current time in whole Unix milliseconds (a clock before 1970 gives 0),
// as `set_status` stamps a successful run.
std::int64_t now_unix_ms();

// ---- accounts, chosen folders and cursors ------------------------------

// Every account, by address in byte order.
Result<std::vector<AccountRow>> list_accounts(const Db& db);
// A new account: interval 300, status "ok", no last run. A taken id fails
// with SQLite's unique-constraint message.
Status insert_account(const Db& db, std::string_view id, std::string_view provider, std::string_view address,
                      const std::optional<std::string>& sync_since);
// Sets address and sync-since date (none removes the date).
Status update_mailbox(const Db& db, std::string_view id, std::string_view address,
                      const std::optional<std::string>& sync_since);
Status set_interval(const Db& db, std::string_view id, std::int64_t seconds);
// With `succeeded` also sets `last_sync_at` to now in Unix milliseconds.
Status set_status(const Db& db, std::string_view id, std::string_view status, bool succeeded);
// Deletes the account's rows from all nine tables, the account row last.
Status delete_account(const Db& db, std::string_view id);
// The chosen folder ids in byte order.
Result<std::vector<std::string>> list_account_folders(const Db& db, std::string_view account);
// Replaces the chosen folders; a repeated id fails at its second occurrence
// with the ids before it stored.
Status replace_account_folders(const Db& db, std::string_view account, const std::vector<std::string>& folders);
// The stored cursor, or the default FolderState when there is no row.
Result<FolderState> folder_state(const Db& db, std::string_view account, std::string_view folder);
Status save_folder_state(const Db& db, std::string_view account, std::string_view folder, const FolderState& state);
Status clear_folder_cursors(const Db& db, std::string_view account);
// Folders of the account's messages that are not vanished, plus (for an
// "imap" account) its chosen folders, without repeats, in byte order. An
// unknown account fails with "mailbox not found".
Result<std::vector<std::string>> list_local_folders(const Db& db, std::string_view account);
// The keys of the account's cursor rows, in no defined order.
Result<std::vector<std::string>> folder_paths(const Db& db, std::string_view account);
// The account's cursor rows as (key, delta cursor), in no defined order.
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> folder_cursors(const Db& db,
                                                                                        std::string_view account);

// The commit's cleaning of the page's folder ids: each trimmed of Unicode
// white space, blanks dropped, order and repeats kept.
std::vector<std::string> clean_folder_ids(const std::vector<std::string>& ids);

// ---- messages and attachments ------------------------------------------

// Stores a message. A vanished row of the account with the same Message-ID
// and sender is revived under the new id (new folder, raw bytes, bodies,
// subject and date); otherwise the row is inserted, or an existing row of
// that id gets the new folder, raw bytes and bodies and is no longer
// vanished. When the new id already has a row of its own (the same message
// kept under two ids), that row is the one stored and no row is revived.
Status upsert_message(const Db& db, const NewMessage& message);
Status mark_vanished(const Db& db, std::string_view account, std::string_view id);
// Replaces the message's attachments (plain inserts: a repeated ordinal
// fails there, keeping the deletion and the rows before it).
Status replace_attachments(const Db& db, std::string_view account, std::string_view id,
                           const std::vector<StoredAttachment>& attachments);
// The total of non-vanished messages (in `folder` when given) and one page of
// them, newest `sent_at` text first, then id descending, undated last. A
// missing or negative limit means no limit; an offset of 0 or less starts at
// the first row.
Result<MessagePage> list_messages(const Db& db, std::string_view account, const std::optional<std::string>& folder,
                                  std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
// The message in full (vanished or not), raw bytes as Base64; none when absent.
Result<std::optional<MessageDetail>> get_message(const Db& db, std::string_view account, std::string_view id);
Result<std::vector<AttachmentSummary>> list_attachments(const Db& db, std::string_view account,
                                                        std::string_view id);
Result<std::optional<Bytes>> read_attachment(const Db& db, std::string_view account, std::string_view id,
                                             std::int64_t ordinal);

// ---- the page's marks, classifications and suggestions -----------------

Result<bool> is_ingested(const Db& db, std::string_view account, std::string_view id);
Status mark_ingested(const Db& db, std::string_view account, std::string_view id);
Status mark_classified(const Db& db, std::string_view account, std::string_view id);
// Byte order: "10", "9", "A", "a", "b".
Result<std::vector<std::string>> list_classified(const Db& db, std::string_view account);
Result<std::optional<std::string>> get_classification(const Db& db, std::string_view account,
                                                      std::string_view content_key);
// Last write wins (snapshot key and result both replaced).
Status put_classification(const Db& db, std::string_view account, std::string_view content_key,
                          std::string_view snapshot_key, std::string_view result_json);
// In the order SQLite returns them; no order is defined.
Result<std::vector<SuggestionRow>> list_suggestions(const Db& db, std::string_view account);
// Deletes the message's suggestions, then inserts each (case id, reason) in
// order; a repeated case id fails there, keeping the deletion and the pairs
// before it.
Status replace_suggestions(const Db& db, std::string_view account, std::string_view id,
                           const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestrova::email::cache
