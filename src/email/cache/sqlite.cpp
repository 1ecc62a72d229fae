/*
 * Wraps SQLite connections and statements so that they release themselves and report failures as
 * texts. The path is open, then Statement::prepare, the binds, and step or run, with the column
 * readers valid only while step has a row. Binds return nothing: their first failure waits in
 * bind_error_ until the next step. A Statement borrows the connection pointer for its error texts,
 * so the Db must stay open while it is stepped.
 */
#include "src/email/cache/sqlite.hpp"

#include <sqlite3.h>

#include "base/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace kestrova::email::sqlite {

namespace {

// Names the storage class for type_error; SQLITE_NULL is the case that reaches the default.
const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// SQLite reads a null data pointer as SQL NULL, so empty values need a real
// address to stay empty texts and empty blobs.
const char kEmpty[1] = {0};

}  // namespace

// Closes the connection held so far before taking over the other. Without the self check,
// assigning a Db to itself would close the handle it goes on using.
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // Unlike sqlite3_close, the v2 call accepts a connection that still has open statements and
  // frees it once the last one is finalised.
  if (handle_) sqlite3_close_v2(handle_);
}

// SQLite leaves the handle null when it cannot allocate the connection, hence the fixed text.
std::string Db::message() const { return handle_ ? sqlite3_errmsg(handle_) : "out of memory"; }

Status Db::exec_batch(const char* sql) {
  if (sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(message());
  return {};
}

Status Db::exec(const char* sql) { return exec_batch(sql); }

Result<Db> open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, so the failure path closes the handle too, after
  // its message has been copied.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // SQLite hands back a handle even on failure; it carries the message.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return std::unexpected(std::move(text));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Result<Statement> Statement::prepare(const Db& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement of the text is compiled; several at once need exec_batch.
  const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return std::unexpected(db.message());
  }
  return Statement(db.handle(), st);
}

Statement::~Statement() {
  if (st_) sqlite3_finalize(st_);
}

void Statement::check_bind(int rc) {
  // Keeps the first failure; later ones do not replace it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errstr(rc);
}

void Statement::bind(int index, std::string_view text) {
  const char* data = text.data() ? text.data() : kEmpty;
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's string may go
  // away before step().
  check_bind(sqlite3_bind_text64(st_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

void Statement::bind(int index, std::int64_t value) { check_bind(sqlite3_bind_int64(st_, index, value)); }

void Statement::bind(int index, const std::optional<std::int64_t>& value) {
  if (value) {
    bind(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  const void* data = bytes.empty() ? static_cast<const void*>(kEmpty) : bytes.data();
  check_bind(sqlite3_bind_blob64(st_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

void Statement::bind_null(int index) { check_bind(sqlite3_bind_null(st_, index)); }

Result<bool> Statement::step() {
  // The stored bind error is never cleared, so a statement with a failed bind cannot run with a
  // parameter silently left NULL.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

// Takes a single step and drops whether a row came back.
Status Statement::run() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(st_, column);
  return fmt::format("Invalid column type {} at index: {}, name: {}", class_name(sqlite3_column_type(st_, column)),
                     column, name ? name : "");
}

Result<std::string> Statement::text(int column) const {
  // The class must be checked before sqlite3_column_text, which would convert a number to text and
  // hide the mismatch.
  if (sqlite3_column_type(st_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, column));
  // The length is asked for after the text, so it counts UTF-8 bytes. Using it also keeps zero
  // bytes inside the value. SQLite does not verify encoding, so the check below does.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, column));
  std::string value = p ? std::string(p, n) : std::string();
  if (auto bad = base::text::utf8_error(value))
    return std::unexpected(fmt::format("Conversion error from type Text at index: {}, {}", column, *bad));
  return value;
}

// Only NULL becomes an empty optional; a number in the column is still an error.
Result<std::optional<std::string>> Statement::opt_text(int column) const {
  if (sqlite3_column_type(st_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(st_, column) != SQLITE_INTEGER) return std::unexpected(type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, column));
}

Result<std::optional<std::int64_t>> Statement::opt_integer(int column) const {
  if (sqlite3_column_type(st_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = integer(column);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<Bytes> Statement::blob(int column) const {
  if (sqlite3_column_type(st_, column) != SQLITE_BLOB) return std::unexpected(type_error(column));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, column));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, column));
  // SQLite returns a null pointer for a blob of length 0, which is a valid empty value here.
  return p ? Bytes(p, p + n) : Bytes();
}

}  // namespace kestrova::email::sqlite
