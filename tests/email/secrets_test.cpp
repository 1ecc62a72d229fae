/*
 * Checks how mailbox credentials become JSON and back, and how they are kept in a secret store.
 * The first tests pin the exact text that to_json writes, the wider range of texts that from_json
 * reads, and its error messages. The rest run save, load and remove against an in-memory store
 * that can be told to fail, and check what the caller then sees.
 */
#include "src/email/secrets.hpp"

#include <gtest/gtest.h>

using kestrova::email::EmailSecret;
namespace secrets = kestrova::email::secrets;

// Compares the raw text, so key order, spacing and escaping are all fixed. Empty strings and
// negative expiry values are written out, not left away.
TEST(EmailSecretJson, WrittenCompactInKeyOrder) {
  EXPECT_EQ(secrets::to_json({EmailSecret::Imap{"ana", "p\"w\\", "imap.x.pt:993"}}),
            R"({"kind":"imap","username":"ana","password":"p\"w\\","host":"imap.x.pt:993"})");
  EXPECT_EQ(secrets::to_json({EmailSecret::Graph{"", "a", -5}}),
            R"({"kind":"graph","refresh_token":"","access_token":"a","expires_at":-5})");
}

TEST(EmailSecretJson, ReadsWhatItWritesAndMore) {
  struct Case { const char* text; EmailSecret want; };
  // Reading is looser than writing: keys may come in any order, unknown ones are ignored, and an
  // array with the kind first is accepted. expires_at must hold the full 64-bit range.
  const Case cases[] = {
      {R"({"kind":"imap","username":"u","password":"p","host":"h"})", {EmailSecret::Imap{"u", "p", "h"}}},
      {R"( { "host":"h", "password":"p", "kind":"imap", "username":"u", "refresh_token":"x" } )",
       {EmailSecret::Imap{"u", "p", "h"}}},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":9223372036854775807})",
       {EmailSecret::Graph{"r", "a", INT64_MAX}}},
      {R"(["imap","u","p","h"])", {EmailSecret::Imap{"u", "p", "h"}}},
      {R"(["graph","r","a",-1])", {EmailSecret::Graph{"r", "a", -1}}},
  };
  for (const auto& c : cases) {
    auto got = secrets::from_json(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(EmailSecretJson, UnreadableTextsNeverQuoteTheSecret) {
  struct Case { const char* text; const char* want; };
  // Columns count from 1 and mark where reading stopped. "42" stops at column 2, and the object
  // without a kind at its closing brace, column 48. A bad kind is reported without repeating it.
  // The array's "invalid length 2" leaves out the kind and counts only the values after it.
  const Case cases[] = {
      {"42", "invalid type: integer, expected internally tagged enum EmailSecret at line 1 column 2"},
      {R"({"username":"u","password":"hunter2","host":"h"})", "missing field `kind` at line 1 column 48"},
      {R"({"kind":"IMAP","username":"u","password":"hunter2","host":"h"})",
       "unknown variant, expected `imap` or `graph` at line 1 column 14"},
      {R"({"kind":"imap","username":"u","password":"hunter2"})", "missing field `host` at line 1 column 51"},
      {R"({"kind":"imap","username":"u","password":"hunter2","host":7})",
       "invalid type: integer, expected a string at line 1 column 60"},
      {R"(["imap","u","hunter2"])", "invalid length 2, expected struct variant EmailSecret::Imap with 3 elements at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto got = secrets::from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
    // Stays a separate check, so a changed message in the table still cannot let the password
    // through.
    EXPECT_EQ(got.error().find("hunter2"), std::string::npos);
  }
}

#include "tests/support/secret_store_memory.hpp"

using kestrova::testing::MemorySecretStore;
using Kind = platform::SecretError::Kind;

TEST(EmailSecretStore, SaveLoadRemove) {
  MemorySecretStore store;
  const std::string id = "3f2b8c1e-0000-4000-8000-000000000001";
  // A missing entry is a success that holds nothing, not an error, both before the first save and
  // after removal.
  EXPECT_EQ(secrets::load(store, id).value(), std::nullopt);
  // The spaces around the password must survive the round trip, since trimming would change the
  // credential.
  EmailSecret imap{EmailSecret::Imap{"ana", " pw ", "imap.x.pt"}};
  ASSERT_TRUE(secrets::save(store, id, imap).has_value());
  // Looks past load at the stored text, which must be exactly what to_json gives under the key
  // from entry.
  EXPECT_EQ(store.peek(*secrets::entry(id)), secrets::to_json(imap));
  EXPECT_EQ(secrets::load(store, id).value(), imap);
  ASSERT_TRUE(secrets::remove(store, id).has_value());
  EXPECT_EQ(secrets::load(store, id).value(), std::nullopt);
  EXPECT_TRUE(secrets::remove(store, id).has_value());  // already gone
}

TEST(EmailSecretStore, FailureTexts) {
  MemorySecretStore store;
  // Flattens results of different types to one string, so an unexpected success reads as "(ok)".
  auto err = [](auto r) { return r.has_value() ? std::string("(ok)") : r.error(); };
  // rfind with position 0 tests for a prefix; only our own words are pinned, not the detail after
  // them.
  EXPECT_EQ(err(secrets::load(store, "")).rfind("failed to open secure storage: ", 0), 0u);
  // Each failure is armed just before the call it should hit and must be used up by it, because
  // the last load below has to read normally.
  store.fail(MemorySecretStore::Op::get, Kind::locked, 1);
  EXPECT_EQ(err(secrets::load(store, "a")), "failed to read mailbox secret: injected failure");
  store.fail(MemorySecretStore::Op::set, Kind::failed, 1);
  EXPECT_EQ(err(secrets::save(store, "a", {EmailSecret::Graph{"r", "t", 1}})),
            "failed to save mailbox secret: injected failure");
  // A failed save must leave nothing behind.
  EXPECT_EQ(store.size(), 0u);
  store.fail(MemorySecretStore::Op::remove, Kind::failed, 1);
  EXPECT_EQ(err(secrets::remove(store, "a")), "failed to delete mailbox secret: injected failure");
  // Stores text that to_json would never write, to show that load passes on the parser's message
  // without a prefix. The text is 37 characters long, hence the column.
  store.put_raw(*secrets::entry("b"), R"({"kind":"graph","access_token":"tok"})");
  EXPECT_EQ(err(secrets::load(store, "b")), "missing field `refresh_token` at line 1 column 37");
}
