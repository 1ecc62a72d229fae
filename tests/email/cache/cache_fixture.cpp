/*
 * Opens a real cache for each test and gives it direct SQL on the same connection as the cache
 * functions.
 */
#include "tests/email/cache/cache_fixture.hpp"

#include "tests/support/new_message.hpp"

namespace kestrova::email::testing {

void CacheTest::SetUp() {
  file_ = dir_.path() / "data" / "email.sqlite";
  // The "data" folder is not made here, so each test also needs the open to create it.
  auto db = cache::open(file_);
  ASSERT_TRUE(db) << db.error();
  db_ = std::move(*db);
}

void CacheTest::exec(const std::string& sql) {
  auto s = db_.exec_batch(sql.c_str());
  ASSERT_TRUE(s) << s.error();
}

std::int64_t CacheTest::scalar(const std::string& sql) {
  auto st = sqlite::Statement::prepare(db_, sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
  auto row = st->step();
  // An aggregate such as COUNT(*) always yields its one row.
  EXPECT_TRUE(row && *row);
  auto v = st->integer(0);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : -1;
}

NewMessage CacheTest::message(std::string_view account, std::string_view id, std::string_view folder) {
  return kestrova::testing::new_message(account, id, folder);
}

}  // namespace kestrova::email::testing
