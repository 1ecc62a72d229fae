#include "base/json.hpp"

#include <gtest/gtest.h>

namespace bj = base::json;

namespace rec {

struct Credentials {
  std::string username;
  std::string password;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, Credentials& c) {
  return d.record(v, "struct CitiusCredentials").field("username", c.username).field("password", c.password).finish();
}

struct Preferences {
  bool fetch_unread = false;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, Preferences& p) {
  return d.record(v, "struct CitiusPreferences").field("fetchUnread", p.fetch_unread, bj::Presence::defaulted).finish();
}

struct CaseOptions {
  std::string case_id;
  std::string court_case_number;
  std::vector<std::string> known_references;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, CaseOptions& c) {
  return d.record(v, "struct SyncCaseOptions")
      .field("caseId", c.case_id)
      .field("courtCaseNumber", c.court_case_number)
      .field("knownReferences", c.known_references)
      .finish();
}

struct SyncOptions {
  bool fetch_unread = false;
  std::vector<CaseOptions> cases;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, SyncOptions& o) {
  return d.record(v, "struct SyncOptions").field("fetchUnread", o.fetch_unread).field("cases", o.cases).finish();
}

}  // namespace rec

template <class T>
std::string text_error(std::string_view text) {
  auto r = bj::decode_text<T>(text);
  return r ? std::string("(decoded)") : r.error().text();
}

template <class T>
std::string value_error(std::string_view text) {
  auto r = bj::decode_value<T>(nlohmann::ordered_json::parse(text));
  return r ? std::string("(decoded)") : r.error().text();
}

TEST(JsonRecord, StoredRecordTextsCarryBytePositions) {
  struct Case { std::string_view input; std::string_view text; };
  const Case credentials[] = {
      {R"({"username":"a"})", "missing field `password` at line 1 column 16"},
      {R"({})", "missing field `username` at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct CitiusCredentials with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"("x")", R"(invalid type: string "x", expected struct CitiusCredentials at line 1 column 3)"},
      {R"(null)", "invalid type: null, expected struct CitiusCredentials at line 1 column 4"},
      {R"({"username":"a","username":"c","password":"b"})", "duplicate field `username` at line 1 column 26"},
      {R"({"username":"é","password":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"username\":\"a\",\n \"password\":true}", "invalid type: boolean `true`, expected a string at line 2 column 16"},
  };
  for (const auto& c : credentials) EXPECT_EQ(text_error<rec::Credentials>(c.input), c.text) << c.input;

  const Case preferences[] = {
      {R"({"fetchUnread":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"fetchUnread":"x"})", R"(invalid type: string "x", expected a boolean at line 1 column 18)"},
      {R"({"fetchUnread":"a\"b\\"})", R"(invalid type: string "a\"b\\", expected a boolean at line 1 column 23)"},
      {R"([true,false])", "trailing characters at line 1 column 7"},
  };
  for (const auto& c : preferences) EXPECT_EQ(text_error<rec::Preferences>(c.input), c.text) << c.input;
}

TEST(JsonRecord, DecodesBothFormsAndDefaults) {
  auto c = bj::decode_text<rec::Credentials>(R"({"password":"p","extra":[1,{}],"username":"u"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->username, "u");
  EXPECT_EQ(c->password, "p");
  auto a = bj::decode_text<rec::Credentials>(R"(["u","p"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->password, "p");
  for (auto [text, want] : {std::pair{"{}", false}, {"[]", false}, {"[true]", true}, {R"({"fetchUnread":true})", true}}) {
    auto p = bj::decode_text<rec::Preferences>(text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->fetch_unread, want) << text;
  }
  auto o = bj::decode_value<rec::SyncOptions>(nlohmann::ordered_json::parse(R"([true,[["a","n",[]]]])"));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->fetch_unread);
  ASSERT_EQ(o->cases.size(), 1u);
  EXPECT_EQ(o->cases[0].court_case_number, "n");
  EXPECT_TRUE(o->cases[0].known_references.empty());
}

TEST(JsonRecord, ArgumentTextsHaveNoPosition) {
  struct Case { std::string_view input; std::string_view text; };
  const Case cases[] = {
      {R"([true])", "invalid length 1, expected struct SyncOptions with 2 elements"},
      {R"([true,[],1])", "invalid length 3, expected fewer elements in array"},
      {R"([true,[["a","n"]]])", "invalid length 2, expected struct SyncCaseOptions with 3 elements"},
      {R"({"fetchUnread":true,"cases":["x"]})", R"(invalid type: string "x", expected struct SyncCaseOptions)"},
      {R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n"}]})", "missing field `knownReferences`"},
      {R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n","knownReferences":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n","knownReferences":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"fetchUnread":true,"cases":{}})", "invalid type: map, expected a sequence"},
      {R"({"cases":5})", "invalid type: integer `5`, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct SyncOptions"},
      {R"(-5)", "invalid type: integer `-5`, expected struct SyncOptions"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct SyncOptions"},
      {R"("x")", R"(invalid type: string "x", expected struct SyncOptions)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<rec::SyncOptions>(c.input), c.text) << c.input;
}

TEST(JsonReader, SyntaxTextsAndPositions) {
  struct Case { std::string_view input; std::string_view text; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"([1,])", "trailing comma at line 1 column 4"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"([1)", "EOF while parsing a list at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = bj::parse(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

TEST(JsonReader, ValuesAndDuplicateKeys) {
  auto doc = bj::parse(R"( {"b":[1,-2,3.5,"\u00e9\ud83d\ude00\/",true,null],"a":{},"b":18446744073709551615} )");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root.object.size(), 3u);  // repeated key kept for the decoder to judge
  EXPECT_EQ(bj::to_ordered_json(doc->root).dump(),
            R"({"b":18446744073709551615,"a":{}})");
  EXPECT_EQ(bj::to_ordered_json(doc->root.object[0].value).dump(), "[1,-2,3.5,\"é😀/\",true,null]");

  bj::ParseOptions strict;
  strict.reject_duplicate_keys = true;
  auto dup = bj::parse(R"({"x":{"k":1,"k":2}})", strict);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `k` at line 1 column 15");
  EXPECT_TRUE(bj::parse(R"({"k":{"k":1},"j":{"k":2}})", strict));

  std::string deep(200, '[');
  EXPECT_EQ(bj::parse(deep).error().message, "recursion limit exceeded");
}

TEST(JsonDecoder, QuietTextsNeverQuoteInput) {
  auto doc = bj::parse(R"({"kind":"secretish","n":"hunter2","b":true})");
  ASSERT_TRUE(doc);
  auto d = bj::Decoder(*doc).quoting(bj::Quote::none);
  EXPECT_EQ(d.invalid_type(*doc->root.find("n"), "i64").text(), "invalid type: string, expected i64 at line 1 column 33");
  EXPECT_EQ(d.variant(*doc->root.find("kind"), {"imap", "graph"}).error().text(),
            "unknown variant, expected `imap` or `graph` at line 1 column 19");
  EXPECT_EQ(d.decode<std::string>(*doc->root.find("b")).error().message, "invalid type: boolean, expected a string");
  auto end = d.pinned_at_end(doc->root);
  EXPECT_EQ(end.missing_field(*doc->root.find("b"), "host").text(), "missing field `host` at line 1 column 43");

  auto loud = bj::Decoder(*doc);
  EXPECT_EQ(loud.variant(*doc->root.find("kind"), {"imap", "graph", "x"}).error().message,
            "unknown variant `secretish`, expected one of `imap`, `graph`, `x`");
  EXPECT_EQ(*loud.variant(bj::from_ordered_json("graph"), {"imap", "graph"}), 1u);
}

TEST(JsonDecoder, IntegersAndUnknownFields) {
  struct Case { std::string_view input; std::string_view text; };
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u32"},
      {"4294967295", "(decoded)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<std::uint32_t>(c.input), c.text) << c.input;
  EXPECT_EQ(value_error<std::int64_t>("-9223372036854775808"), "(decoded)");
  EXPECT_EQ(value_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");

  struct Strict {
    std::string a;
    std::optional<std::string> b;
  };
  auto decode = [](std::string_view text) {
    auto doc = bj::parse(text);
    Strict s;
    auto r = bj::Decoder(*doc).record(doc->root, "struct Strict").field("a", s.a).field("b", s.b)
                 .deny_unknown_fields().object_only().finish();
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(decode(R"({"a":"x"})"), "ok");
  EXPECT_EQ(decode(R"({"a":"x","b":null})"), "ok");
  EXPECT_EQ(decode(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(decode(R"(["x"])"), "invalid type: sequence, expected struct Strict at line 1 column 0");
}

TEST(JsonWriter, CompactKeepsOrderSortedEscapesSolidus) {
  nlohmann::ordered_json j;
  j["type"] = "movement";
  j["caseId"] = "c1";
  j["isUnread"] = false;
  j["n"] = nullptr;
  EXPECT_EQ(bj::write_compact(j), R"({"type":"movement","caseId":"c1","isUnread":false,"n":null})");

  nlohmann::ordered_json r;
  r["target"] = {{"parent", "a/b"}, {"name", "x"}};
  r["operation"] = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
  r["attempts"] = 2;
  r["origin"] = "https://h.example/p";
  EXPECT_EQ(bj::write_sorted(r),
            R"({"attempts":2,"operation":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","origin":"https:\/\/h.example\/p",)"
            R"("target":{"name":"x","parent":"a\/b"}})");
  // Escapes, non-ASCII kept as UTF-8, and invalid bytes replaced rather than thrown.
  EXPECT_EQ(bj::write_compact(nlohmann::ordered_json("é\"\n\x01")), "\"é\\\"\\n\\u0001\"");
  EXPECT_EQ(bj::write_compact(nlohmann::ordered_json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}
