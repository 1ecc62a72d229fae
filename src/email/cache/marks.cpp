/*
 * Stores what the page has decided about an account's messages: ingested and classified marks,
 * cached classification results, and suggested cases. The marks are bare rows whose presence is
 * the answer, so setting one is an insert and testing one is a count. Classifications are
 * overwritten in place by key, while a message's suggestions are deleted and inserted again as a
 * set.
 */
#include "src/email/cache/cache.hpp"
#include "src/email/cache/rows.hpp"

namespace kestrova::email::cache {

using sqlite::Statement;

namespace {

// A statement of the account id and one more text, yielding no rows.
Status run_pair(const Db& db, const char* sql, std::string_view account, std::string_view id) {
  // Parameter ?1 must be the account and ?2 the message id in any SQL passed in; swapping them
  // would still run but match the wrong rows.
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, id);
  return st->run();
}

}  // namespace

Result<bool> is_ingested(const Db& db, std::string_view account, std::string_view id) {
  // COUNT(*) yields a row even when nothing matches, so an unmarked message reads as zero and not
  // as a missing row.
  return detail::counts_any(db, "SELECT COUNT(*) FROM ingested WHERE account_id = ?1 AND provider_message_id = ?2",
                            account, id);
}

Status mark_ingested(const Db& db, std::string_view account, std::string_view id) {
  // OR IGNORE turns a clash with an existing key into success, so marking a message twice is
  // harmless.
  return run_pair(db, "INSERT OR IGNORE INTO ingested (account_id, provider_message_id) VALUES (?1, ?2)", account, id);
}

Status mark_classified(const Db& db, std::string_view account, std::string_view id) {
  // This is a table of its own: a message can be classified without being ingested, and the other
  // way round.
  return run_pair(db, "INSERT OR IGNORE INTO classified (account_id, provider_message_id) VALUES (?1, ?2)", account,
                  id);
}

Result<std::vector<std::string>> list_classified(const Db& db, std::string_view account) {
  auto st = Statement::prepare(
      db, "SELECT provider_message_id FROM classified WHERE account_id = ?1 ORDER BY provider_message_id");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  return detail::collect_texts(*st);
}

Result<std::optional<std::string>> get_classification(const Db& db, std::string_view account,
                                                      std::string_view content_key) {
  // The lookup goes by content key, not by message id. The snapshot key is neither compared nor
  // returned here.
  auto st = Statement::prepare(db, "SELECT result_json FROM classifications WHERE account_id = ?1 AND content_key = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, content_key);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // An empty optional inside a successful result means nothing is cached; callers must keep that
  // apart from the error case.
  if (!*row) return std::optional<std::string>();
  auto text = st->text(0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Status put_classification(const Db& db, std::string_view account, std::string_view content_key,
                          std::string_view snapshot_key, std::string_view result_json) {
  // The account and content key pick the row, so a second result for the same pair updates it
  // instead of adding another.
  auto st = Statement::prepare(db,
                               "INSERT INTO classifications (account_id, content_key, snapshot_key, result_json) "
                               "VALUES (?1, ?2, ?3, ?4)\n"
                               "ON CONFLICT(account_id, content_key) DO UPDATE SET snapshot_key = "
                               "excluded.snapshot_key, result_json = excluded.result_json");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, content_key);
  st->bind(3, snapshot_key);
  st->bind(4, result_json);
  return st->run();
}

Result<std::vector<SuggestionRow>> list_suggestions(const Db& db, std::string_view account) {
  auto st = Statement::prepare(db, "SELECT provider_message_id, case_id, reason FROM suggestions WHERE account_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  // The column numbers follow the SELECT list just above. A column that cannot be read gives an
  // error in place of the row.
  return detail::collect(*st, [](const Statement& s) -> Result<SuggestionRow> {
    auto id = s.text(0);
    if (!id) return std::unexpected(id.error());
    auto case_id = s.text(1);
    if (!case_id) return std::unexpected(case_id.error());
    auto reason = s.text(2);
    if (!reason) return std::unexpected(reason.error());
    return SuggestionRow{std::move(*id), std::move(*case_id), std::move(*reason)};
  });
}

Status replace_suggestions(const Db& db, std::string_view account, std::string_view id,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Deleting first lets a case id that was already suggested be inserted again with a new reason.
  // With empty `pairs` this is the only step, and it clears the message's suggestions.
  if (auto s = run_pair(db, "DELETE FROM suggestions WHERE account_id = ?1 AND provider_message_id = ?2", account, id);
      !s)
    return s;
  for (const auto& [case_id, reason] : pairs) {
    auto st = Statement::prepare(
        db, "INSERT INTO suggestions (account_id, provider_message_id, case_id, reason) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    st->bind(2, id);
    st->bind(3, case_id);
    st->bind(4, reason);
    // With the cases "7", "9", "7", the third insert fails: "7" and "9" stay with their new
    // reasons, and the earlier suggestions are gone.
    if (auto s = st->run(); !s) return s;
  }
  return {};
}

}  // namespace kestrova::email::cache
