#pragma once
// A thin RAII layer over the SQLite C API for the e-mail cache.
//
// Every statement is prepared when it runs and finalised when its Statement
// goes out of scope; values only ever reach SQL as bound parameters. Errors
// are plain texts: SQLite's own message for an engine failure, and the column
// readers' texts ("Invalid column type Real at index: 4, name: last_sync_at")
// for a value of the wrong storage class. Nothing here throws for a data or
// engine problem, so a failing statement can never poison the cache lock.
//
//   auto st = Statement::prepare(db, "SELECT id FROM accounts WHERE address = ?1");
//   if (!st) return std::unexpected(st.error());
//   st->bind(1, address);
//   while (true) {
//     auto row = st->step();                 // true: a row; false: done
//     if (!row) return std::unexpected(row.error());
//     if (!*row) break;
//     auto id = st->text(0);                 // std::expected<std::string, std::string>
//   }
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The engine's own types, declared only: its header stays in the .cpp files.
struct sqlite3;
struct sqlite3_stmt;

namespace kestrova::email::sqlite {

using Bytes = std::vector<std::uint8_t>;

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// One open connection; closed when the owner lets it go.
class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : handle_(handle) {}
  Db(Db&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // The connection's current error message, as SQLite words it.
  std::string message() const;

  // Runs a text of one or more statements without parameters, one after the
  // other, each in autocommit mode; stops at the first failure.
  Status exec_batch(const char* sql);

  // A statement without parameters or rows (for fixed texts only).
  Status exec(const char* sql);

 private:
  sqlite3* handle_ = nullptr;
};

// Opens `path` with the given flags, extended result codes on. On failure the
// handle SQLite gave back is closed and its message returned.
Result<Db> open(const std::string& path, int flags);

class Statement {
 public:
  static Result<Statement> prepare(const Db& db, std::string_view sql);

  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_), bind_error_(std::move(o.bind_error_)) {
    o.st_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. A failed bind (a value over SQLite's size
  // limit) is kept and reported by the next step() or run().
  void bind(int index, std::string_view text);
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const std::optional<std::string>& text);
  void bind(int index, std::int64_t value);
  void bind(int index, const std::optional<std::int64_t>& value);
  void bind_blob(int index, std::span<const std::uint8_t> bytes);
  void bind_null(int index);

  // Advances to the next row: true when a row is there, false when done.
  Result<bool> step();
  // Runs a statement that yields no rows.
  Status run();

  // Typed column readers; columns count from 0. None of them converts
  // between storage classes.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> opt_integer(int column) const;
  Result<Bytes> blob(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  std::string type_error(int column) const;
  void check_bind(int rc);
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::optional<std::string> bind_error_;
};

}  // namespace kestrova::email::sqlite
