/*
 * Stores mail messages and their attachments in the SQLite cache and reads them back. Rows are
 * keyed by account and provider message id, and a message that disappears is flagged through the
 * vanished column, not deleted: mark_vanished sets the flag, upsert_message clears it and may move
 * such a row to a new id, and list_messages leaves flagged rows out. The SELECT texts and the row
 * mappings agree only by column position, so the two must change together. Where a single row is
 * looked up, a missing one is an empty optional and not an error.
 */
#include "base/crypto.hpp"
#include "src/email/cache/cache.hpp"
#include "src/email/cache/rows.hpp"
#include "src/email/rules.hpp"

namespace kestrova::email::cache {

using sqlite::Statement;

namespace {

// Reads the candidate query of upsert_message. A NULL message_id becomes empty text, the same form
// upsert_message gives an incoming message without one, so both sides compare alike. The last
// field is a constant because that query selects only rows with vanished = 1.
Result<rules::StoredIdentity> stored_identity(const Statement& s) {
  auto id = s.text(0);
  if (!id) return std::unexpected(id.error());
  auto message_id = s.opt_text(1);
  if (!message_id) return std::unexpected(message_id.error());
  auto sender = s.text(2);
  if (!sender) return std::unexpected(sender.error());
  return rules::StoredIdentity{std::move(*id), message_id->value_or(""), std::move(*sender), true};
}

// Follows the column order of the page query in list_messages. The schema lets message_id and
// sent_at be NULL, so they need opt_text; text() would turn one such row into an error and
// collect() would then drop the whole page.
Result<MessageSummary> message_summary(const Statement& s) {
  auto id = s.text(0);
  if (!id) return std::unexpected(id.error());
  auto folder = s.text(1);
  if (!folder) return std::unexpected(folder.error());
  auto message_id = s.opt_text(2);
  if (!message_id) return std::unexpected(message_id.error());
  auto sender = s.text(3);
  if (!sender) return std::unexpected(sender.error());
  auto sent_at = s.opt_text(4);
  if (!sent_at) return std::unexpected(sent_at.error());
  auto subject = s.text(5);
  if (!subject) return std::unexpected(subject.error());
  return MessageSummary{std::move(*id),     std::move(*folder),  std::move(*message_id),
                        std::move(*sender), std::move(*sent_at), std::move(*subject)};
}

// Follows the column order of list_attachments. The size is length(bytes) worked out by SQLite, so
// listing never copies the attachment contents out.
Result<AttachmentSummary> attachment_summary(const Statement& s) {
  auto ordinal = s.integer(0);
  if (!ordinal) return std::unexpected(ordinal.error());
  auto filename = s.text(1);
  if (!filename) return std::unexpected(filename.error());
  auto mime = s.text(2);
  if (!mime) return std::unexpected(mime.error());
  auto disposition = s.opt_text(3);
  if (!disposition) return std::unexpected(disposition.error());
  auto content_id = s.opt_text(4);
  if (!content_id) return std::unexpected(content_id.error());
  auto sha = s.text(5);
  if (!sha) return std::unexpected(sha.error());
  auto size = s.integer(6);
  if (!size) return std::unexpected(size.error());
  return AttachmentSummary{*ordinal, std::move(*filename), std::move(*mime), std::move(*disposition),
                           std::move(*content_id), std::move(*sha), *size};
}

// Fills the record column by column through two small readers that write into a field and return
// only a status, which keeps the order of the SELECT in get_message visible as the numbers 0 to
// 11.
Result<MessageDetail> message_detail(const Statement& s) {
  MessageDetail d;
  // Columns 0 to 10 in the record's order; the raw bytes last.
  auto text = [&](int column, std::string& out) -> Status {
    auto v = s.text(column);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto opt_text = [&](int column, std::optional<std::string>& out) -> Status {
    auto v = s.opt_text(column);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  // A default-built Status holds success, so the chain starts. After the first failure the
  // remaining lines are skipped and ok still carries that first error.
  Status ok;
  if (ok) ok = text(0, d.provider_message_id);
  if (ok) ok = text(1, d.folder);
  if (ok) ok = opt_text(2, d.message_id);
  if (ok) ok = text(3, d.sender);
  if (ok) ok = text(4, d.recipients);
  if (ok) ok = opt_text(5, d.sent_at);
  if (ok) ok = text(6, d.subject);
  if (ok) ok = text(7, d.body_text);
  if (ok) ok = opt_text(8, d.body_html);
  if (ok) ok = opt_text(9, d.in_reply_to);
  if (ok) ok = opt_text(10, d.references_header);
  if (!ok) return std::unexpected(ok.error());
  auto raw = s.blob(11);
  if (!raw) return std::unexpected(raw.error());
  // The raw mail need not be valid UTF-8, so it leaves as base64, which turns each 3 bytes into 4
  // characters of plain ASCII.
  d.raw_base64 = base::base64_encode(*raw);
  return d;
}

}  // namespace

// Writes a message in one of two ways: it moves a vanished row of the same message onto the new
// id, or it inserts the message and updates the row already stored under that id. Example: row
// "a1" is vanished and the message comes back as "b2". If "b2" has no row, "a1" is renamed to "b2"
// and shown again; if it has one, "b2" is updated and "a1" stays vanished.
Status upsert_message(const Db& db, const NewMessage& m) {
  auto candidates_st =
      Statement::prepare(db, "SELECT provider_message_id, message_id, sender FROM messages WHERE account_id = ?1 AND vanished = 1");
  if (!candidates_st) return std::unexpected(candidates_st.error());
  candidates_st->bind(1, m.account_id);
  auto candidates = detail::collect(*candidates_st, stored_identity);
  if (!candidates) return std::unexpected(candidates.error());

  // The result, when there is one, is the provider id of the stored row to bring back; it becomes
  // the key in the WHERE clause of the UPDATE below.
  auto revived = rules::reconcile_vanished(*candidates, m.message_id.value_or(""), m.sender);
  // When the row to revive already has the incoming id, the count must be skipped: it would find
  // that very row and cancel the revival.
  if (revived && *revived != m.provider_message_id) {
    // The same message may live under two ids (a copy in another folder).
    // When the new id already has its own row there is nothing to revive:
    // moving the vanished row onto that key could only fail, and the run
    // would fail on this message every time it is delivered again.
    auto taken = detail::counts_any(
        db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND provider_message_id = ?2", m.account_id,
        m.provider_message_id);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) revived.reset();
  }
  if (revived) {
    // The WHERE clause looks for the old id (?9) while SET writes the new one (?1). The columns
    // message_id, sender, recipients, in_reply_to and references_header are not in the SET list
    // and keep what the vanished row held.
    auto st = Statement::prepare(db,
                                 "UPDATE messages SET provider_message_id = ?1, folder = ?2, vanished = 0, raw = ?3, "
                                 "body_text = ?4, body_html = ?5, subject = ?6, sent_at = ?7\n"
                                 "WHERE account_id = ?8 AND provider_message_id = ?9");
    if (!st) return std::unexpected(st.error());
    st->bind(1, m.provider_message_id);
    st->bind(2, m.folder);
    st->bind_blob(3, m.raw);
    st->bind(4, m.body_text);
    st->bind(5, m.body_html);
    st->bind(6, m.subject);
    st->bind(7, m.sent_at);
    st->bind(8, m.account_id);
    st->bind(9, *revived);
    return st->run();
  }

  // The primary key on account and provider id turns a repeated delivery into an update, so the
  // same message can be written any number of times and still has one row. On conflict only the
  // folder, the raw bytes, the two bodies and the flag change; unlike the revival above, subject
  // and sent_at keep their first stored values.
  auto st = Statement::prepare(db,
                               "INSERT INTO messages (\n"
                               "account_id, provider_message_id, folder, message_id, sender, recipients, sent_at, "
                               "subject,\n"
                               "body_text, body_html, raw, in_reply_to, references_header, vanished\n"
                               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 0)\n"
                               "ON CONFLICT(account_id, provider_message_id) DO UPDATE SET\n"
                               "folder = excluded.folder,\n"
                               "raw = excluded.raw,\n"
                               "body_text = excluded.body_text,\n"
                               "body_html = excluded.body_html,\n"
                               "vanished = 0");
  if (!st) return std::unexpected(st.error());
  st->bind(1, m.account_id);
  st->bind(2, m.provider_message_id);
  st->bind(3, m.folder);
  // An absent message id is stored as NULL, not as empty text; stored_identity folds the two
  // together when it reads the row back.
  st->bind(4, m.message_id);
  st->bind(5, m.sender);
  st->bind(6, m.recipients);
  st->bind(7, m.sent_at);
  st->bind(8, m.subject);
  st->bind(9, m.body_text);
  st->bind(10, m.body_html);
  st->bind_blob(11, m.raw);
  st->bind(12, m.in_reply_to);
  st->bind(13, m.references);
  return st->run();
}

// Keeps the row and its content so that upsert_message can revive it later. An id without a row
// updates nothing and still counts as success, because run() does not report how many rows
// changed.
Status mark_vanished(const Db& db, std::string_view account, std::string_view id) {
  auto st = Statement::prepare(db, "UPDATE messages SET vanished = 1 WHERE account_id = ?1 AND provider_message_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, id);
  return st->run();
}

// Deletes all attachments of the message and then inserts the given list, so going from three
// attachments to one leaves no old ordinals 2 and 3 behind, and an empty list just removes them
// all. Ordinals must differ within the list: they are part of the primary key, and a duplicate
// ends the loop with SQLite's error. No transaction is opened here; grouping the writes is up to
// the caller.
Status replace_attachments(const Db& db, std::string_view account, std::string_view id,
                           const std::vector<StoredAttachment>& attachments) {
  {
    auto st = Statement::prepare(db, "DELETE FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2");
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    st->bind(2, id);
    if (auto s = st->run(); !s) return s;
  }
  for (const auto& a : attachments) {
    // A fresh statement for each attachment, since Statement has no reset and SQLite refuses new
    // bindings on a statement that was stepped and not reset.
    auto st = Statement::prepare(db,
                                 "INSERT INTO attachments (account_id, provider_message_id, ordinal, filename, "
                                 "mime_type, disposition, content_id, sha256, bytes)\n"
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    st->bind(2, id);
    st->bind(3, a.ordinal);
    st->bind(4, a.filename);
    st->bind(5, a.mime_type);
    st->bind(6, a.disposition);
    st->bind(7, a.content_id);
    st->bind(8, a.sha256);
    st->bind_blob(9, a.bytes);
    if (auto s = st->run(); !s) return s;
  }
  return {};
}

// Returns one page plus the total for the same account and folder filter. The total ignores limit
// and offset: with 120 matching messages, limit 50 and offset 100 give 20 rows and a total of 120.
Result<MessagePage> list_messages(const Db& db, std::string_view account, const std::optional<std::string>& folder,
                                  std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  MessagePage page;
  {
    auto st = Statement::prepare(
        db, "SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND vanished = 0 AND (?2 IS NULL OR folder = ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, account);
    // No folder binds NULL and switches the filter off. Empty text is not NULL and would match
    // only rows whose folder is empty. Both queries must keep the same condition, or the total
    // stops fitting the pages.
    st->bind(2, folder);
    // COUNT(*) without grouping yields exactly one row even when nothing matches, so only the
    // error needs a check.
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    auto total = st->integer(0);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
  }
  // The provider id as second sort key gives messages with equal dates a fixed order; without it a
  // row could show up on two pages or on none. SQLite sorts NULL lowest, so undated messages come
  // last here.
  auto st = Statement::prepare(db,
                               "SELECT provider_message_id, folder, message_id, sender, sent_at, subject\n"
                               "FROM messages WHERE account_id = ?1 AND vanished = 0 AND (?2 IS NULL OR folder = ?2)\n"
                               "ORDER BY sent_at DESC, provider_message_id DESC\n"
                               "LIMIT ?3 OFFSET ?4");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, folder);
  // SQLite takes a negative LIMIT as no limit, and OFFSET cannot stand without LIMIT, so -1 stands
  // in for an absent value. A limit of 0 gives an empty page with the total still filled in.
  st->bind(3, limit.value_or(-1));
  st->bind(4, offset && *offset > 0 ? *offset : std::int64_t{0});
  auto rows = detail::collect(*st, message_summary);
  if (!rows) return std::unexpected(rows.error());
  page.messages = std::move(*rows);
  return page;
}

// Does not look at the vanished flag, so a message missing from list_messages can still be read by
// its id. The two values are the whole primary key, so one step is enough.
Result<std::optional<MessageDetail>> get_message(const Db& db, std::string_view account, std::string_view id) {
  auto st = Statement::prepare(db,
                               "SELECT provider_message_id, folder, message_id, sender, recipients, sent_at, subject, "
                               "body_text, body_html, in_reply_to, references_header, raw\n"
                               "FROM messages WHERE account_id = ?1 AND provider_message_id = ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MessageDetail>();
  auto detail = message_detail(*st);
  if (!detail) return std::unexpected(detail.error());
  return std::optional<MessageDetail>(std::move(*detail));
}

// A message without attachments and an unknown message both give an empty list.
Result<std::vector<AttachmentSummary>> list_attachments(const Db& db, std::string_view account,
                                                        std::string_view id) {
  auto st = Statement::prepare(db,
                               "SELECT ordinal, filename, mime_type, disposition, content_id, sha256, length(bytes)\n"
                               "FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 ORDER BY ordinal");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, id);
  return detail::collect(*st, attachment_summary);
}

// An empty optional means there is no such attachment, while an optional holding zero bytes is a
// stored attachment of length 0.
Result<std::optional<Bytes>> read_attachment(const Db& db, std::string_view account, std::string_view id,
                                             std::int64_t ordinal) {
  auto st = Statement::prepare(
      db, "SELECT bytes FROM attachments WHERE account_id = ?1 AND provider_message_id = ?2 AND ordinal = ?3");
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, id);
  st->bind(3, ordinal);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Bytes>();
  auto bytes = st->blob(0);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<Bytes>(std::move(*bytes));
}

}  // namespace kestrova::email::cache
