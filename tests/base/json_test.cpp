#include "base/json.hpp"

#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <cmath>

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


namespace rec {

// A union tagged by "kind"; its texts never quote input (secrets).
struct EmailSecret {
  std::string kind, username, password, host, refresh_token, access_token;
  std::int64_t expires_at = 0;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, EmailSecret& s) {
  auto t = d.internally_tagged(v, "kind", {"imap", "graph"}, "internally tagged enum EmailSecret");
  if (!t) return std::unexpected(t.error());
  auto fields = d.pinned_at_end(v);
  if (t->variant == 0) {
    s.kind = "imap";
    return fields.record(t->content, "struct variant EmailSecret::Imap")
        .field("username", s.username).field("password", s.password).field("host", s.host).finish();
  }
  s.kind = "graph";
  return fields.record(t->content, "struct variant EmailSecret::Graph")
      .field("refresh_token", s.refresh_token).field("access_token", s.access_token)
      .field("expires_at", s.expires_at).finish();
}

struct GraphFolder {
  std::string id, display_name;
  std::optional<std::string> well_known_name;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, GraphFolder& f) {
  return d.record(v, "struct GraphFolderJson")
      .field("id", f.id).field("displayName", f.display_name).field("wellKnownName", f.well_known_name).finish();
}

struct RecoveryIdentity {
  std::string origin;
  base::Uuid tenant, user;
};
bj::Status json_decode(const bj::Decoder& d, const bj::Value& v, RecoveryIdentity& r) {
  return d.record(v, "struct RecoveryIdentity")
      .field("origin", r.origin).field("tenantId", r.tenant).field("userId", r.user).finish();
}

}  // namespace rec

// How a text is read: from stored text (positions) or from a value the page
// sent (none); quiet readers never quote input.
enum class Path { text, value, text_quiet, value_quiet, syntax };

template <class T>
std::string decode_error(Path path, std::string_view input) {
  std::expected<T, bj::Error> r;
  switch (path) {
    case Path::text: r = bj::decode_text<T>(input); break;
    case Path::text_quiet: r = bj::decode_text<T>(input, bj::Quote::none); break;
    case Path::value: r = bj::decode_value<T>(nlohmann::ordered_json::parse(input)); break;
    case Path::value_quiet: r = bj::decode_value<T>(nlohmann::ordered_json::parse(input), bj::Quote::none); break;
    case Path::syntax: {
      auto doc = bj::parse(input);
      return doc ? std::string("(parsed)") : doc.error().text();
    }
  }
  return r ? std::string("(decoded)") : r.error().text();
}

enum class Target { credentials, preferences, sync_options, flag, email_secret, graph_folder, identity, any };

std::string decode_error(Target target, Path path, std::string_view input) {
  switch (target) {
    case Target::credentials: return decode_error<rec::Credentials>(path, input);
    case Target::preferences: return decode_error<rec::Preferences>(path, input);
    case Target::sync_options: return decode_error<rec::SyncOptions>(path, input);
    case Target::flag: return decode_error<bool>(path, input);
    case Target::email_secret: return decode_error<rec::EmailSecret>(path, input);
    case Target::graph_folder: return decode_error<rec::GraphFolder>(path, input);
    case Target::identity: return decode_error<rec::RecoveryIdentity>(path, input);
    case Target::any: return decode_error<nlohmann::ordered_json>(path, input);
  }
  return {};
}

// Every reader text the application shows, with its position where it has one.
TEST(JsonReader, EveryApplicationText) {
  struct Case { Target target; Path path; std::string_view input; std::string_view text; };
  using enum Target;
  using P = Path;
  const Case cases[] = {
      // Stored courts' platform records (text, byte columns).
      {credentials, P::text, R"({"username":"a"})", "missing field `password` at line 1 column 16"},
      {credentials, P::text, R"({})", "missing field `username` at line 1 column 2"},
      {credentials, P::text, R"(["a"])", "invalid length 1, expected struct CitiusCredentials with 2 elements at line 1 column 5"},
      {credentials, P::text, R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {credentials, P::text, R"("x")", R"(invalid type: string "x", expected struct CitiusCredentials at line 1 column 3)"},
      {credentials, P::text, R"(null)", "invalid type: null, expected struct CitiusCredentials at line 1 column 4"},
      {credentials, P::text, R"({"username":"a","username":"c","password":"b"})", "duplicate field `username` at line 1 column 26"},
      {credentials, P::text, R"({"username":"é","password":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {credentials, P::text, "", "EOF while parsing a value at line 1 column 0"},
      {credentials, P::text, "{\"username\":\"a\",\n \"password\":true}", "invalid type: boolean `true`, expected a string at line 2 column 16"},
      {credentials, P::text, R"({"username":"a","password":"b"} x)", "trailing characters at line 1 column 33"},
      {credentials, P::text, R"({"username":"a"} x)", "missing field `password` at line 1 column 16"},  // the value first
      {preferences, P::text, R"({"fetchUnread":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {preferences, P::text, R"({"fetchUnread":"x"})", R"(invalid type: string "x", expected a boolean at line 1 column 18)"},
      {preferences, P::text, R"({"fetchUnread":"a\"b\\"})", R"(invalid type: string "a\"b\\", expected a boolean at line 1 column 23)"},
      {preferences, P::text, R"([true,false])", "trailing characters at line 1 column 7"},
      {preferences, P::text, R"(5)", "invalid type: integer `5`, expected struct CitiusPreferences at line 1 column 1"},
      // Command arguments (values, no position).
      {flag, P::value, "null", "invalid type: null, expected a boolean"},
      {sync_options, P::value, R"("x")", R"(invalid type: string "x", expected struct SyncOptions)"},
      {sync_options, P::value, R"([true])", "invalid length 1, expected struct SyncOptions with 2 elements"},
      {sync_options, P::value, R"([true,[],1])", "invalid length 3, expected fewer elements in array"},
      {sync_options, P::value, R"([true,[["a","n"]]])", "invalid length 2, expected struct SyncCaseOptions with 3 elements"},
      {sync_options, P::value, R"({"fetchUnread":true,"cases":["x"]})", R"(invalid type: string "x", expected struct SyncCaseOptions)"},
      {sync_options, P::value, R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n"}]})", "missing field `knownReferences`"},
      {sync_options, P::value, R"({"cases":[]})", "missing field `fetchUnread`"},
      {sync_options, P::value, R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n","knownReferences":null}]})",
       "invalid type: null, expected a sequence"},
      {sync_options, P::value, R"({"fetchUnread":true,"cases":[{"caseId":"a","courtCaseNumber":"n","knownReferences":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {sync_options, P::value, R"({"fetchUnread":true,"cases":{}})", "invalid type: map, expected a sequence"},
      {sync_options, P::value, R"({"cases":5})", "invalid type: integer `5`, expected a sequence"},
      {sync_options, P::value, R"(5)", "invalid type: integer `5`, expected struct SyncOptions"},
      {sync_options, P::value, R"(-5)", "invalid type: integer `-5`, expected struct SyncOptions"},
      {sync_options, P::value, R"(1.5)", "invalid type: floating point `1.5`, expected struct SyncOptions"},
      {sync_options, P::value, R"(true)", "invalid type: boolean `true`, expected struct SyncOptions"},
      {sync_options, P::value, R"([true,[[]]])", "invalid length 0, expected struct SyncCaseOptions with 3 elements"},
      {identity, P::value, R"("x")", R"(invalid type: string "x", expected struct RecoveryIdentity)"},
      {identity, P::value, R"({"origin":"o","tenantId":5})", "invalid type: integer `5`, expected a UUID string"},
      {identity, P::value, R"({"origin":"o","tenantId":"nope"})",
       "invalid length: expected 32 hexadecimal digits, or 36 characters with hyphens, found 4"},
      {identity, P::value, R"({"origin":"o","tenantId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "missing field `userId`"},
      // Stored mailbox secrets (text, never quoting input).
      {email_secret, P::text_quiet, "5", "invalid type: integer, expected internally tagged enum EmailSecret at line 1 column 1"},
      {email_secret, P::text_quiet, R"("hunter2")", "invalid type: string, expected internally tagged enum EmailSecret at line 1 column 9"},
      {email_secret, P::text_quiet, R"({"username":"uu","password":"pp","host":"hhh"})", "missing field `kind` at line 1 column 46"},
      {email_secret, P::text_quiet, R"({"kind":"imap","kind":"imap","username":"u"})", "duplicate field `kind` at line 1 column 21"},
      {email_secret, P::text_quiet, R"({"kind":5})", "invalid type: integer, expected variant identifier at line 1 column 9"},
      {email_secret, P::text_quiet, R"({"kind":"IMAP"})", "unknown variant, expected `imap` or `graph` at line 1 column 14"},
      {email_secret, P::text_quiet, R"({"kind":"imap","username":"u","password":"p"})", "missing field `host` at line 1 column 45"},
      {email_secret, P::text_quiet, R"({"host":"h","kind":"imap","username":"u","password":"p","host":"h"})",
       "duplicate field `host` at line 1 column 67"},
      {email_secret, P::text_quiet, R"({"kind":"imap","username":"u","password":5,"host":"h"})",
       "invalid type: integer, expected a string at line 1 column 54"},
      {email_secret, P::text_quiet, R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":"5"})",
       "invalid type: string, expected i64 at line 1 column 72"},
      {email_secret, P::text_quiet, R"({"kind":"graph","refresh_token":"r","access_token":"a","expires_at":1.5})",
       "invalid type: floating point, expected i64 at line 1 column 72"},
      {email_secret, P::text_quiet, R"(["imap","u","p"])", "invalid length 2, expected struct variant EmailSecret::Imap with 3 elements at line 1 column 16"},
      {email_secret, P::text_quiet, R"(["imap","u","p","h","x"])", "invalid length 4, expected fewer elements in array at line 1 column 24"},
      {email_secret, P::text_quiet, R"(["graph"])", "invalid length 0, expected struct variant EmailSecret::Graph with 3 elements at line 1 column 9"},
      {email_secret, P::text_quiet, R"({"kind":"imap","username":"u","password":"p","host":"h"} x)", "trailing characters at line 1 column 58"},
      {email_secret, P::text_quiet, "x", "expected value at line 1 column 1"},
      {email_secret, P::text_quiet, R"({"kind":"imap")", "EOF while parsing an object at line 1 column 14"},
      // Graph folder records (values) and bodies (text).
      {graph_folder, P::value_quiet, R"(["a","b"])", "invalid length 2, expected struct GraphFolderJson with 3 elements"},
      {graph_folder, P::value_quiet, R"(["a","b",null,1])", "invalid length 4, expected fewer elements in array"},
      {graph_folder, P::value_quiet, R"(5)", "invalid type: integer, expected struct GraphFolderJson"},
      {graph_folder, P::value_quiet, R"({"id":"a"})", "missing field `displayName`"},
      {graph_folder, P::value_quiet, R"({"id":"a","displayName":"b","wellKnownName":3})", "invalid type: integer, expected a string"},
      {any, P::text, "", "EOF while parsing a value at line 1 column 0"},
      // Syntax.
      {any, P::syntax, "   ", "EOF while parsing a value at line 1 column 3"},
      {any, P::syntax, "{", "EOF while parsing an object at line 1 column 1"},
      {any, P::syntax, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {any, P::syntax, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {any, P::syntax, R"({1:2})", "key must be a string at line 1 column 2"},
      {any, P::syntax, R"({"a":1,})", "trailing comma at line 1 column 8"},
      {any, P::syntax, R"([1,])", "trailing comma at line 1 column 4"},
      {any, P::syntax, R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {any, P::syntax, R"([1)", "EOF while parsing a list at line 1 column 2"},
      {any, P::syntax, R"({"a" 1})", "expected `:` at line 1 column 6"},
      {any, P::syntax, R"({} x)", "trailing characters at line 1 column 4"},
      {any, P::syntax, "{}\n\n  ]", "trailing characters at line 3 column 3"},
      {any, P::syntax, "x", "expected value at line 1 column 1"},
      {any, P::syntax, "nul", "EOF while parsing a value at line 1 column 3"},
      {any, P::syntax, "nulx", "expected ident at line 1 column 4"},
      {any, P::syntax, "01", "invalid number at line 1 column 2"},
      {any, P::syntax, "-", "EOF while parsing a value at line 1 column 1"},
      {any, P::syntax, "-a", "invalid number at line 1 column 2"},
      {any, P::syntax, "1.", "EOF while parsing a value at line 1 column 2"},
      {any, P::syntax, "1e400", "number out of range at line 1 column 5"},
      {any, P::syntax, R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {any, P::syntax, "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {any, P::syntax, R"("\x")", "invalid escape at line 1 column 3"},
      {any, P::syntax, R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {any, P::syntax, "\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.target, c.path, c.input), c.text) << c.input;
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
  // A parsed Value keeps repeated keys, so the value path refuses them too.
  auto twice = bj::decode_value<rec::Credentials>(bj::parse(R"({"username":"a","password":"b","username":"c"})")->root);
  EXPECT_EQ(twice.error().text(), "duplicate field `username`");

  auto o = bj::decode_value<rec::SyncOptions>(nlohmann::ordered_json::parse(R"([true,[["a","n",[]]]])"));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->fetch_unread);
  ASSERT_EQ(o->cases.size(), 1u);
  EXPECT_EQ(o->cases[0].court_case_number, "n");
  EXPECT_TRUE(o->cases[0].known_references.empty());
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
  for (const auto& c : cases) EXPECT_EQ(decode_error<std::uint32_t>(Path::value, c.input), c.text) << c.input;
  EXPECT_EQ(decode_error<std::int64_t>(Path::value, "-9223372036854775808"), "(decoded)");
  EXPECT_EQ(decode_error<std::int64_t>(Path::value, "9223372036854775808"),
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

// Page arguments arrive already parsed, with no depth limit of their own.
TEST(JsonDecoder, DeeplyNestedValuesAreRefusedNotACrash) {
  auto nested = [](int depth) {
    return nlohmann::ordered_json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  const auto deep = nested(100000);
  EXPECT_EQ(bj::decode_value<rec::SyncOptions>(deep).error().text(), "recursion limit exceeded");
  EXPECT_EQ(bj::decode_value<nlohmann::ordered_json>(deep).error().text(), "recursion limit exceeded");
  // A converted copy keeps the type and stops at the limit.
  bj::Value cut = bj::from_ordered_json(deep);
  EXPECT_TRUE(cut.is_array());
  // The same limit as the text reader's: 127 levels decode, 128 do not.
  EXPECT_TRUE(bj::decode_value<nlohmann::ordered_json>(nested(127)));
  EXPECT_FALSE(bj::decode_value<nlohmann::ordered_json>(nested(128)));
  EXPECT_TRUE(bj::parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(bj::parse(std::string(128, '[') + std::string(128, ']')));
}

std::string nested_array(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Only what a decoder reads is judged: an unknown key's value is skipped
// whatever valid JSON it holds; the limit and the end-of-input texts are the
// reader's own.
TEST(JsonReader, SkipsUnreadValuesAndJudgesReadOnes) {
  struct Case { Target target; std::string input; std::string_view text; };
  using enum Target;
  const auto with_extra = [](std::string extra) { return R"({"extra":)" + extra + R"(,"username":"a","password":"b"})"; };
  const Case cases[] = {
      {credentials, with_extra("1e400"), "(decoded)"},
      {credentials, with_extra(R"("\ud83d")"), "(decoded)"},
      {credentials, with_extra(R"(["\udc00x",{"k":"\ud83d\u0041"}])"), "(decoded)"},
      {credentials, with_extra(nested_array(200)), "(decoded)"},
      {credentials, with_extra(nested_array(100000)), "(decoded)"},
      {credentials, with_extra("[" + nested_array(300) + ",{\"a\":[1e999]}]"), "(decoded)"},
      {credentials, R"(["a","b",1e400])", "trailing characters at line 1 column 10"},
      // Skipped values must still be JSON.
      {credentials, with_extra("[1,]"), "trailing comma at line 1 column 13"},
      {credentials, with_extra(std::string(300, '[') + "1}"), "expected `,` or `]` at line 1 column 311"},
      {credentials, with_extra(std::string(300, '[') + "1,}"), "expected value at line 1 column 312"},
      {credentials, with_extra(R"("a\x")"), "invalid escape at line 1 column 13"},
      // Read values are judged.
      {credentials, R"({"username":1e400,"password":"b"})", "number out of range at line 1 column 17"},
      {credentials, R"({"username":"\ud83d","password":"b"})", "lone leading surrogate in hex escape at line 1 column 19"},
      {credentials, R"({"username":"a","password":"\udc00"})", "invalid unicode code point at line 1 column 34"},
      {credentials, R"({"\ud83d":1,"username":"a","password":"b"})", "lone leading surrogate in hex escape at line 1 column 8"},
      {any, nested_array(127), "(decoded)"},
      {any, nested_array(128), "recursion limit exceeded at line 1 column 128"},
      {any, nested_array(100000), "recursion limit exceeded at line 1 column 128"},
      {any, R"({"a":[)" + nested_array(126) + "]}", "recursion limit exceeded at line 1 column 132"},
      {sync_options, R"({"fetchUnread":true,"cases":[[1e400,"n",[]]]})", "number out of range at line 1 column 35"},
      // End of input.
      {any, "[", "EOF while parsing a list at line 1 column 1"},
      {any, "[ ", "EOF while parsing a list at line 1 column 2"},
      {any, R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {any, R"([1,)", "EOF while parsing a value at line 1 column 3"},
      {credentials, with_extra("[").substr(0, 10), "EOF while parsing a list at line 1 column 10"},
      {credentials, R"({"extra":[[1,)", "EOF while parsing a value at line 1 column 13"},
      {credentials, R"({"extra":[{"a":1,)", "EOF while parsing a value at line 1 column 17"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.target, Path::text, c.input), c.text) << c.input.substr(0, 80);
  }
  // Reading the whole text judges everything, at once.
  EXPECT_EQ(decode_error(any, Path::syntax, with_extra("1e400")), "number out of range at line 1 column 14");
  EXPECT_EQ(decode_error(any, Path::syntax, nested_array(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonOutline, NestingAndMembersFromTextAlone) {
  EXPECT_EQ(bj::nesting_of("1"), 0u);
  EXPECT_EQ(bj::nesting_of(R"({"a":[1,{"b":"[[[{"}]]})"), 3u);
  EXPECT_EQ(bj::nesting_of(R"("\"[[")"), 0u);
  EXPECT_EQ(bj::nesting_of(std::string(100000, '[')), bj::max_nesting);
  EXPECT_EQ(bj::nesting_of("] [[ ]"), 2u);

  std::vector<std::string> seen;
  // key=value/nesting, then k when the key is verbatim and s when the value
  // is a verbatim string.
  auto visit = [&](const bj::MemberText& m) {
    seen.push_back(std::string(m.key) + "=" + std::string(m.value) + "/" + std::to_string(m.nesting) +
                   (m.plain_key ? "k" : "") + (m.plain_string ? "s" : ""));
  };
  EXPECT_TRUE(bj::for_each_member(R"( {"id":7, "a\"b":[[1],"]"] ,"s":"x,}","t":"\u00e9","u":"Ã©","v":""} )",
                                  visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"id=7/0k", R"(a\"b=[[1],"]"]/2)", R"(s="x,}"/0ks)", R"(t="\u00e9"/0k)",
                                            "u=\"Ã©\"/0k", "v=\"\"/0ks"}));
  seen.clear();
  EXPECT_FALSE(bj::for_each_member(R"({"id":1,"args":[[)", visit));
  EXPECT_EQ(seen, (std::vector<std::string>{"id=1/0k"}));
  EXPECT_FALSE(bj::for_each_member("[1]", visit));
  EXPECT_FALSE(bj::for_each_member("{} x", visit));

  // Members read on their own: what the parser makes of them.
  EXPECT_EQ(bj::read_member_key("cmd"), "cmd");
  EXPECT_EQ(bj::read_member_key(R"(\u0063md)"), "cmd");
  EXPECT_EQ(bj::read_member_key("bad \xff"), std::nullopt);
  for (const char* value : {"0", "7", "18446744073709551615", "012", "-3", "1.5", "1e3", "[1,\"a\"]", "\"\\n\"",
                            "tru", "", "1x"}) {
    auto got = bj::read_member_value(value);
    auto parsed = nlohmann::ordered_json::parse(value, nullptr, false);
    if (parsed.is_discarded()) {
      EXPECT_EQ(got, std::nullopt) << value;
    } else {
      ASSERT_TRUE(got) << value;
      EXPECT_EQ(got->type(), parsed.type()) << value;
      EXPECT_EQ(*got, parsed) << value;
    }
  }

  EXPECT_EQ(bj::read_ordered_json(nested_array(127))->dump().size(), 254u);
  EXPECT_EQ(bj::read_ordered_json(nested_array(128)).error(), bj::ReadFault::too_deep);
  EXPECT_EQ(bj::read_ordered_json("{\"a\":\"\xff\"}").error(), bj::ReadFault::not_json);
}

// Valid JSON never fails for being too small: it rounds as the number type
// does (towards zero or a subnormal); only too large fails.
TEST(JsonReader, TinyNumbersRoundInsteadOfFailing) {
  auto doc = bj::parse("[1e-400,-0.5e-336,4e-320,1e308]");
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& a = doc->root.array;
  EXPECT_EQ(a[0].floating, 0.0);
  EXPECT_EQ(a[1].floating, 0.0);
  EXPECT_TRUE(std::signbit(a[1].floating));
  EXPECT_EQ(a[2].floating, 4e-320);
  EXPECT_EQ(a[3].floating, 1e308);
  EXPECT_EQ(bj::parse("[-1e309]").error().text(), "number out of range at line 1 column 7");
}
