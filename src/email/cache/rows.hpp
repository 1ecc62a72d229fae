#pragma once
// Shared plumbing of the cache steps: reading every row of a statement
// through one row mapping.
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/email/cache/sqlite.hpp"

namespace kestrova::email::cache::detail {

// Steps `st` to its end, mapping each row with `map` (a function of the
// statement returning Result<T>). The first failing step or column ends the
// reading with its text, and nothing read before is returned.
template <class Map>
auto collect(sqlite::Statement& st, Map map)
    -> sqlite::Result<std::vector<typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type;
  std::vector<T> out;
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto item = map(std::as_const(st));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

// One text column per row.
inline sqlite::Result<std::vector<std::string>> collect_texts(sqlite::Statement& st) {
  return collect(st, [](const sqlite::Statement& s) { return s.text(0); });
}

// Whether a COUNT(*) statement over the account (?1) and one more text (?2)
// counts any row.
inline sqlite::Result<bool> counts_any(const sqlite::Db& db, const char* sql, std::string_view account,
                                       std::string_view id) {
  auto st = sqlite::Statement::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, account);
  st->bind(2, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  auto count = st->integer(0);
  if (!count) return std::unexpected(count.error());
  return *count > 0;
}

}  // namespace kestrova::email::cache::detail
