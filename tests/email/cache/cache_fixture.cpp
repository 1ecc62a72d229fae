#include "cache_fixture.hpp"

#include <cstdlib>

namespace kestrova::email::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-email-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back any permissions a test took away, so the removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void CacheTest::SetUp() {
  file_ = dir_.path() / "data" / "email.sqlite";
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
  EXPECT_TRUE(row && *row);
  auto v = st->integer(0);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : -1;
}

NewMessage CacheTest::message(std::string_view account, std::string_view id, std::string_view folder) {
  NewMessage m;
  m.account_id = account;
  m.provider_message_id = id;
  m.folder = folder;
  m.sender = "ana@example.pt";
  m.recipients = "rui@example.pt";
  m.subject = "s";
  m.body_text = "b";
  return m;
}

}  // namespace kestrova::email::testing
