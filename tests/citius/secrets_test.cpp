/*
 * Checks how credentials and preferences are kept as two JSON items in a secret store, here one
 * held in memory. The tests save through the functions of secrets and read the raw text back with
 * peek, or plant raw text with put_raw and load it, so that writing and reading are tested apart
 * from each other. Loading credentials gives a result in two layers, failure or success and then
 * present or absent, while preferences fall back to a default. The error texts are compared word
 * for word, including the line and column of a parse error.
 */
#include "src/citius/secrets.hpp"

#include <gtest/gtest.h>

#include "tests/support/secret_store_memory.hpp"

namespace {

using kestrova::citius::CitiusCredentials;
using kestrova::citius::CitiusErrorCode;
using kestrova::citius::CitiusPreferences;
using kestrova::testing::MemorySecretStore;
namespace secrets = kestrova::citius::secrets;
using Kind = platform::SecretError::Kind;

// These name the same items the functions under test use, so peek and put_raw reach exactly what
// save and load work on. Both dereference the entry without a check and so require that it could
// be built.
platform::SecretEntry credentials_item() { return *secrets::credentials_entry(); }
platform::SecretEntry preferences_item() { return *secrets::preferences_entry(); }

// The names are spelled out because they are the key to what is already stored: under another
// service or account, existing items would no longer be found.
TEST(CitiusSecrets, ItemsAreTheServicesTwoAccounts) {
  EXPECT_EQ(credentials_item().service(), "tech.morvane.kestrova.citius");
  EXPECT_EQ(credentials_item().account(), "credentials");
  EXPECT_EQ(preferences_item().service(), "tech.morvane.kestrova.citius");
  EXPECT_EQ(preferences_item().account(), "preferences");
}

// An empty store is no failure. Absent credentials load as an empty optional, absent preferences
// as fetch_unread false, and clearing what is not there succeeds.
TEST(CitiusSecrets, NothingStored) {
  MemorySecretStore store;
  auto loaded = secrets::load(store);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  auto prefs = secrets::load_preferences(store);
  ASSERT_TRUE(prefs);
  EXPECT_FALSE(prefs->fetch_unread);
  EXPECT_TRUE(secrets::clear(store));
}

// Nothing is trimmed on the way in or out: the blanks around the name survive, and a password of
// one blank is accepted.
TEST(CitiusSecrets, SaveStoresCompactJsonExactlyAsTyped) {
  MemorySecretStore store;
  ASSERT_TRUE(secrets::save(store, {"  ana ", " "}));
  EXPECT_EQ(store.peek(credentials_item()), R"({"username":"  ana ","password":" "})");
  auto loaded = secrets::load(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->username, "  ana ");
  EXPECT_EQ((*loaded)->password, " ");

  // 29 bytes of frame plus the escaped values.
  ASSERT_TRUE(secrets::save(store, {"j\xC3\xA9", "a\"b\\c\n\x01"}));
  // The accented letter is written as its two UTF-8 bytes, while quote, backslash, newline and the
  // control byte are escaped.
  const std::string stored = *store.peek(credentials_item());
  EXPECT_EQ(stored, "{\"username\":\"j\xC3\xA9\",\"password\":\"a\\\"b\\\\c\\n\\u0001\"}");
  EXPECT_EQ(stored.size(), 29u + 3 + 15);
  loaded = secrets::load(store);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->password, "a\"b\\c\n\x01");
}

// The user name is refused when it holds nothing but white space, the no-break space included; the
// password only when it has no characters at all.
TEST(CitiusSecrets, SaveRefusesBlankUserOrEmptyPasswordWithoutTouchingTheStore) {
  MemorySecretStore store;
  ASSERT_TRUE(secrets::save(store, {"ana", "pw"}));
  const CitiusCredentials refused[] = {{" \t\xC2\xA0", "pw"}, {"", "pw"}, {"ana", ""}};
  for (const auto& credentials : refused) {
    auto saved = secrets::save(store, credentials);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "username and password are required");
    EXPECT_EQ(saved.error().code, CitiusErrorCode::UnexpectedResponse);
  }
  // The pair saved at the start is still there, so the check comes before any write.
  EXPECT_EQ(store.peek(credentials_item()), R"({"username":"ana","password":"pw"})");
}

// An object may have its fields in any order and carry unknown ones; an array is read by position
// and needs exactly two elements. Missing, repeated or wrongly typed fields are errors.
TEST(CitiusSecrets, StoredCredentialsDecodeWithTheReadersTexts) {
  struct Case {
    std::string stored;
    std::string error;  // empty: decodes to a / b
  };
  const std::string p = "failed to parse stored credentials: ";
  // Columns count bytes from 1, not characters: the 5 after the accented name is at column 29
  // because that letter takes two. A missing field is reported at the closing brace, column 16 for
  // the object with the user name alone, and a repeated one at the end of its second name, column
  // 26. A newline starts the columns afresh.
  const Case cases[] = {
      {R"({"username":"a","password":"b"})", ""},
      {R"( {"password":"b","extra":[1,{"x":null}],"username":"a"} )", ""},
      {R"(["a","b"])", ""},
      {R"({"username":"a"})", p + "missing field `password` at line 1 column 16"},
      {"{}", p + "missing field `username` at line 1 column 2"},
      {R"(["a"])", p + "invalid length 1, expected struct CitiusCredentials with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", p + "trailing characters at line 1 column 10"},
      {R"("x")", p + "invalid type: string \"x\", expected struct CitiusCredentials at line 1 column 3"},
      {"null", p + "invalid type: null, expected struct CitiusCredentials at line 1 column 4"},
      {R"({"username":"a","username":"c","password":"b"})", p + "duplicate field `username` at line 1 column 26"},
      {"{\"username\":\"\xC3\xA9\",\"password\":5}", p + "invalid type: integer `5`, expected a string at line 1 column 29"},
      {"", p + "EOF while parsing a value at line 1 column 0"},
      {"{\"username\":\"a\",\n\"password\":\"b\"} x", p + "trailing characters at line 2 column 17"},
  };
  for (const Case& c : cases) {
    MemorySecretStore store;
    // Planting the text directly gets past the checks and the fixed format of save.
    store.put_raw(credentials_item(), c.stored);
    auto loaded = secrets::load(store);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded && *loaded) << c.stored;
      EXPECT_EQ((*loaded)->username, "a");
      EXPECT_EQ((*loaded)->password, "b");
    } else {
      ASSERT_FALSE(loaded) << c.stored;
      EXPECT_EQ(loaded.error().message, c.error) << c.stored;
      EXPECT_EQ(loaded.error().code, CitiusErrorCode::UnexpectedResponse);
    }
  }
}

// Unlike the credentials, a missing field is allowed here and means false, in an empty object as
// in an empty array. An explicit null does not count as missing and fails.
TEST(CitiusSecrets, StoredPreferencesDecodeWithTheReadersTexts) {
  struct Case {
    std::string stored;
    std::optional<bool> fetch_unread;  // nullopt: fails with `error`
    std::string error;
  };
  const std::string p = "failed to parse stored preferences: ";
  const Case cases[] = {
      {R"({"fetchUnread":true})", true, ""},
      {R"({"fetchUnread":false,"other":1})", false, ""},
      {"{}", false, ""},
      {"[]", false, ""},
      {"[true]", true, ""},
      {"[true,false]", std::nullopt, p + "trailing characters at line 1 column 7"},
      {R"({"fetchUnread":null})", std::nullopt, p + "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"fetchUnread":"x"})", std::nullopt, p + "invalid type: string \"x\", expected a boolean at line 1 column 18"},
      {"5", std::nullopt, p + "invalid type: integer `5`, expected struct CitiusPreferences at line 1 column 1"},
  };
  for (const Case& c : cases) {
    MemorySecretStore store;
    store.put_raw(preferences_item(), c.stored);
    auto loaded = secrets::load_preferences(store);
    // This asks whether a value is expected, not whether it is true, so the rows that expect false
    // take the success branch too.
    if (c.fetch_unread) {
      ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error().message;
      EXPECT_EQ(loaded->fetch_unread, *c.fetch_unread) << c.stored;
    } else {
      ASSERT_FALSE(loaded) << c.stored;
      EXPECT_EQ(loaded.error().message, c.error) << c.stored;
    }
  }
}

// Clearing removes the credentials item alone; the preference saved before it still loads as true.
// Saving false afterwards writes the value out instead of dropping the item.
TEST(CitiusSecrets, PreferencesAreStoredExactlyAndSurviveClear) {
  MemorySecretStore store;
  ASSERT_TRUE(secrets::save_preferences(store, {true}));
  EXPECT_EQ(store.peek(preferences_item()), R"({"fetchUnread":true})");
  ASSERT_TRUE(secrets::save(store, {"ana", "pw"}));
  ASSERT_TRUE(secrets::clear(store));
  EXPECT_FALSE(store.peek(credentials_item()));
  auto prefs = secrets::load_preferences(store);
  ASSERT_TRUE(prefs);
  EXPECT_TRUE(prefs->fetch_unread);
  ASSERT_TRUE(secrets::save_preferences(store, {false}));
  EXPECT_EQ(store.peek(preferences_item()), R"({"fetchUnread":false})");
}

// The prefix names the operation the caller asked for, so the two loads report differently
// although both fail in the store's get.
TEST(CitiusSecrets, StoreFailuresCarryTheirPrefixes) {
  struct Case {
    MemorySecretStore::Op op;
    std::function<std::optional<kestrova::citius::CitiusError>(MemorySecretStore&)> call;
    std::string prefix;
  };
  // The calls succeed with different types, so each result is reduced to its error, or to nullopt
  // on success, to fit one table.
  auto err = [](auto result) -> std::optional<kestrova::citius::CitiusError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The arguments are values that save accepts; a refused pair would return before the store is
  // reached, and the injected failure would not show.
  const Case cases[] = {
      {MemorySecretStore::Op::get, [&](auto& s) { return err(secrets::load(s)); }, "failed to read credentials: "},
      {MemorySecretStore::Op::set, [&](auto& s) { return err(secrets::save(s, {"a", "b"})); },
       "failed to save credentials: "},
      {MemorySecretStore::Op::remove, [&](auto& s) { return err(secrets::clear(s)); }, "failed to clear credentials: "},
      {MemorySecretStore::Op::get, [&](auto& s) { return err(secrets::load_preferences(s)); },
       "failed to read preferences: "},
      {MemorySecretStore::Op::set, [&](auto& s) { return err(secrets::save_preferences(s, {true})); },
       "failed to save preferences: "},
  };
  for (const Case& c : cases) {
    MemorySecretStore store;
    // Each row has a new store, so a failure set for one operation does not carry over to the next
    // row.
    store.fail(c.op, Kind::locked);
    auto error = c.call(store);
    ASSERT_TRUE(error) << c.prefix;
    EXPECT_EQ(error->message, c.prefix + "injected failure");
    EXPECT_EQ(error->code, CitiusErrorCode::UnexpectedResponse);
  }

  // Data that is not UTF-8 is a read failure, not a parse failure.
  MemorySecretStore store;
  // The bytes FF and FE cannot occur in UTF-8. Just the prefix is compared here, as the rest of
  // the text is not what this case is about.
  store.put_raw(credentials_item(), "\xFF\xFE");
  auto loaded = secrets::load(store);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("failed to read credentials: ")) << loaded.error().message;
}

}  // namespace
