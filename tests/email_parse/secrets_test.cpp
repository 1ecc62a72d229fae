/*
 * Pins down the JSON text of a mailbox secret in both directions. Writing is compared with exact
 * strings; reading goes through tables of texts, each with the secret or the error text it must
 * give. The error texts are part of the contract, including their columns, and must not contain
 * the password.
 */
#include "src/email/secrets.hpp"

#include <gtest/gtest.h>

using kestrova::email::EmailSecret;
namespace secrets = kestrova::email::secrets;

TEST(EmailSecretJson, WrittenCompactInKeyOrder) {
  // The quote and the backslash in the password must come out escaped, or the text could not be
  // read back.
  EXPECT_EQ(secrets::to_json({EmailSecret::Imap{"ana", "p\"w\\", "imap.x.pt:993"}}),
            R"({"kind":"imap","username":"ana","password":"p\"w\\","host":"imap.x.pt:993"})");
  EXPECT_EQ(secrets::to_json({EmailSecret::Graph{"", "a", -5}}),
            R"({"kind":"graph","refresh_token":"","access_token":"a","expires_at":-5})");
}

TEST(EmailSecretJson, ReadsWhatItWritesAndMore) {
  struct Case { const char* text; EmailSecret want; };
  // An object may have its keys in any order and may carry unknown ones, such as refresh_token in
  // an imap secret. An array is read by position: the kind first, then the fields in the order
  // they are written. expires_at accepts the full signed 64-bit range.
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
  // The column is where the reader stopped: a missing field shows only at the closing brace, so
  // the text without kind reports column 48, its full length. For arrays the length leaves out the
  // kind, so two values after "imap" are length 2. An unknown kind is reported without repeating
  // it.
  const Case cases[] = {
      {"42", "invalid type: integer, expected internally tagged enum EmailSecret at line 1 column 2"},
      {R"({"username":"u","password":"hunter2","host":"h"})", "missing field `kind` at line 1 column 48"},
      {R"({"kind":"imap","kind":"imap","username":"u","password":"p","host":"h"})",
       "duplicate field `kind` at line 1 column 21"},
      {R"({"kind":"IMAP","username":"u","password":"p","host":"h"})",
       "unknown variant, expected `imap` or `graph` at line 1 column 14"},
      {R"({"kind":"imap","username":"u","password":"hunter2"})", "missing field `host` at line 1 column 51"},
      {R"({"kind":"imap","username":"u","password":7,"host":"h"})",
       "invalid type: integer, expected a string at line 1 column 42"},
      {R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1.5})",
       "invalid type: floating point, expected i64 at line 1 column 71"},
      {R"(["imap","u","hunter2"])", "invalid length 2, expected struct variant EmailSecret::Imap with 3 elements at line 1 column 22"},
      {R"({"kind":"imap","username":"u","password":"p","host":"h"} x)", "trailing characters at line 1 column 58"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = secrets::from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
    // Checked for each case, although only some contain this password, so a new case with it is
    // covered too.
    EXPECT_EQ(got.error().find("hunter2"), std::string::npos);
  }
}
