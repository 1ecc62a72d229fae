// The stateless pieces: the callback's query reader, the encodings, the
// listing URLs, the token answer and folder item readers, the folder choices
// and the Retry-After rule.
#include "src/email/graph/helpers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "src/email/graph/requests.hpp"
#include "src/email/graph/sign_in.hpp"

namespace kestrova::email::graph {
namespace {

// Checks the functions that work on plain values, so no fake server, connection or clock is
// involved. Most tests are tables of input and expected output in which the odd rows matter most:
// each pins one edge of a parsing or encoding rule. The encoding tests support the URL and form
// tests further down, whose expected strings are written out in full and so fix the parameter
// order too. Failures are compared by their text, because callers hand that text on.
TEST(GraphHelpers, QueryParamReadsOnlyTheRequestLine) {
  struct Case {
    std::string request;
    std::optional<std::string> expected;
  };
  // The name must match exactly, case included, and its first occurrence wins. "page=" gives an
  // empty value while a bare "page" counts as absent. Decoding turns "+" into a blank and "%2B"
  // into "+", leaves a broken escape such as "%zz" as it is, and replaces a byte that is not UTF-8
  // with U+FFFD, the three bytes EF BF BD.
  const std::vector<Case> cases = {
      {"GET /callback?page=2&sort=new HTTP/1.1\r\nHost: x\r\n\r\n", "2"},
      {"GET /callback?sort=new&page=a%2Bb+c%21 HTTP/1.1", "a+b c!"},
      {"GET /callback?pages=1&page=2 HTTP/1.1", "2"},
      {"GET /callback?page=1&page=2 HTTP/1.1", "1"},
      {"GET /callback?Page=2 HTTP/1.1", std::nullopt},
      {"GET /callback?page HTTP/1.1", std::nullopt},
      {"GET /callback?page= HTTP/1.1", ""},
      {"GET /callback?sort=new HTTP/1.1", std::nullopt},
      {"GET /callback HTTP/1.1", std::nullopt},
      {"", std::nullopt},
      {"GET  /callback?page=1 HTTP/1.1", std::nullopt},  // two blanks: empty target
      {"GET /callback?page=%zz HTTP/1.1", "%zz"},
      {"GET /callback?page=%FF HTTP/1.1", "\xEF\xBF\xBD"},
      {"POST /other?page=7", "7"},  // neither method nor path matter here
      {"GET /callback HTTP/1.1\r\nX: /a?page=3\r\n\r\npage=4", std::nullopt},
  };
  // The request is printed on a mismatch, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(query_param(c.request, "page"), c.expected) << c.request;
}

TEST(GraphHelpers, EncodingsKeepOnlyUnreservedBytes) {
  // Encoding works byte by byte, so the two UTF-8 bytes of one letter become two escapes, and a
  // blank becomes %20 rather than "+".
  EXPECT_EQ(urlencoding("a b/\xC3\xBC~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(urlencoding(""), "");
  // Path segments also keep "=", which ends Graph's base64 ids.
  EXPECT_EQ(path_segment("AAMkAG-_x=="), "AAMkAG-_x==");
  // Dots are unreserved and stay, but the slashes, "?" and "#" are escaped, so the text remains a
  // single segment and cannot start a query or fragment.
  EXPECT_EQ(path_segment("../a/b?c#d"), "..%2Fa%2Fb%3Fc%23d");
}

TEST(GraphHelpers, ListingUrls) {
  const std::string base = "https://g.test/v1.0";
  // An absent, an empty and a blank start date all mean the same: no filter in the URL.
  for (std::optional<std::string> since : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("  ")})
    EXPECT_EQ(initial_delta_url(base, "F1", since),
              "https://g.test/v1.0/me/mailFolders/F1/messages/delta?$select=id,receivedDateTime");
  // The date is trimmed and widened to midnight UTC. The bound is "ge", so a message received
  // exactly at midnight is included.
  EXPECT_EQ(initial_delta_url(base, "F1", " 2024-01-31 "),
            "https://g.test/v1.0/me/mailFolders/F1/messages/delta?$select=id,receivedDateTime"
            "&$filter=receivedDateTime%20ge%202024-01-31T00%3A00%3A00Z");
  // The upper bound is "lt", so a message received at exactly that time is left out. The blank in
  // "receivedDateTime desc" stays unescaped, unlike those in the filter.
  EXPECT_EQ(backfill_url(base, "F1", "2024-05-01T10:00:00Z", std::nullopt, 40),
            "https://g.test/v1.0/me/mailFolders/F1/messages?$orderby=receivedDateTime desc&$top=40"
            "&$filter=receivedDateTime%20lt%202024-05-01T10%3A00%3A00Z");
  // With a start date both bounds are joined by "and": strictly before the first time, at or after
  // midnight of the second.
  EXPECT_EQ(backfill_url(base, "F1", "2024-05-01T10:00:00Z", "2024-01-01", 25),
            "https://g.test/v1.0/me/mailFolders/F1/messages?$orderby=receivedDateTime desc&$top=25"
            "&$filter=receivedDateTime%20lt%202024-05-01T10%3A00%3A00Z"
            "%20and%20receivedDateTime%20ge%202024-01-01T00%3A00%3A00Z");
}

TEST(GraphHelpers, TokenResponseReading) {
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> refresh;
    std::int64_t expires_in = 0;
  };
  // An array is read by position as access token, refresh token and lifetime, and must have all
  // three. The lifetime must be written as an integer that fits 64 bits signed: "3600", 3599.0 and
  // 3.6e3 are refused, as is 9223372036854775808, one past the maximum. Zero and negative
  // lifetimes pass. Unknown keys are skipped, but a repeated known key or text after the value is
  // an error.
  const std::vector<Case> cases = {
      {R"({"access_token":"A","refresh_token":"R","expires_in":3600})", true, "R", 3600},
      {R"({"token_type":"Bearer","scope":"x","ext_expires_in":1,"access_token":"A","expires_in":-5})", true,
       std::nullopt, -5},
      {R"({"access_token":"A","refresh_token":null,"expires_in":0})", true, std::nullopt, 0},
      {R"(["A",null,7])", true, std::nullopt, 7},
      {R"({"access_token":"A","expires_in":"3600"})", false, std::nullopt, 0},
      {R"({"access_token":"A","expires_in":3599.0})", false, std::nullopt, 0},
      {R"({"access_token":"A","expires_in":3.6e3})", false, std::nullopt, 0},
      {R"({"access_token":"A","expires_in":9223372036854775808})", false, std::nullopt, 0},
      {R"({"access_token":5,"expires_in":1})", false, std::nullopt, 0},
      {R"({"expires_in":1})", false, std::nullopt, 0},
      {R"({"access_token":"A","access_token":"B","expires_in":1})", false, std::nullopt, 0},
      {R"({"access_token":"A","expires_in":1} x)", false, std::nullopt, 0},
      {R"(["A",null])", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto t = read_token_response(c.body);
    // This must stop the test on a mismatch, because the lines below use the token or the error
    // according to what was expected.
    ASSERT_EQ(t.has_value(), c.ok) << c.body;
    if (!t) {
      // The reader's text never quotes the body, which holds tokens.
      EXPECT_EQ(t.error().find("\"A\""), std::string::npos) << t.error();
      continue;
    }
    EXPECT_EQ(t->access_token, "A");
    EXPECT_EQ(t->refresh_token, c.refresh);
    EXPECT_EQ(t->expires_in, c.expires_in);
  }
}

TEST(GraphHelpers, SecretFromTokenSaturates) {
  // The expiry is the current time plus the lifetime, 100 + 3600 = 3700, and a missing refresh
  // token is stored as an empty string.
  auto s = secret_from_token({"A", std::nullopt, 3600}, 100);
  EXPECT_EQ(s, (EmailSecret{EmailSecret::Graph{"", "A", 3700}}));
  // Adding 100 to the largest 64-bit value would overflow, so the sum stops at the maximum.
  auto far = secret_from_token({"A", "R", std::numeric_limits<std::int64_t>::max()}, 100);
  EXPECT_EQ(std::get<EmailSecret::Graph>(far.value).expires_at, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(access_of(s), "A");
  EXPECT_EQ(access_of(EmailSecret{EmailSecret::Imap{"u", "p", "h"}}),
            std::unexpected(std::string("mailbox is not a Microsoft 365 account")));
}

TEST(GraphHelpers, FolderItemReading) {
  // Bad JSON would be a mistake in the test and is reported here, whereas a decoding error is what
  // the cases look for and is returned as text.
  auto read = [](std::string_view text) -> std::expected<GraphFolderJson, std::string> {
    auto doc = base::json::parse(text);
    EXPECT_TRUE(doc.has_value());
    auto f = base::json::decode_value<GraphFolderJson>(doc->root);
    if (!f) return std::unexpected(f.error().text());
    return *f;
  };
  // A null well-known name reads as none, and the unknown childFolderCount is ignored.
  auto inbox = read(R"({"id":"F1","displayName":"Inbox","wellKnownName":null,"childFolderCount":2})");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->id, "F1");
  EXPECT_EQ(inbox->well_known_name, std::nullopt);
  auto array = read(R"(["F2","Sent","sentitems"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->well_known_name, "sentitems");
  EXPECT_EQ(read(R"({"id":"F1"})").error(), "missing field `displayName`");
  // In array form the well-known name cannot be left off, even though it may be null in the object
  // form.
  EXPECT_EQ(read(R"(["F1","x"])").error(), "invalid length 2, expected struct GraphFolderJson with 3 elements");
  // Only the start of the message is compared.
  EXPECT_EQ(read("5").error().rfind("invalid type: integer", 0), 0u);
}

TEST(GraphHelpers, FolderChoicesUseTheDisplayNameAndWellKnownNames) {
  const std::vector<GraphFolder> folders = {
      {"1", "Inbox", "Inbox", "inbox"},
      {"2", "Inbox/Clients", "Clients", std::nullopt},
      {"3", "Lixo", "Lixo", "JunkEmail"},
      {"4", "Removidos", "Removidos", "DELETEDITEMS"},
      {"5", "Deleted Items", "Deleted Items", std::nullopt},
      {"6", "Arquivo", "Arquivo", "junk"},
  };
  const auto offers = folder_offers(folders);
  ASSERT_EQ(offers.size(), folders.size());
  std::vector<bool> checked;
  for (const auto& o : offers) checked.push_back(o.checked_by_default);
  // Left unchecked are folders 3 and 4, by well-known name in whatever case, and folder 5, by
  // display name alone because it has no well-known name. Folder 6 stays checked: "junk" is not
  // one of the names looked for.
  EXPECT_EQ(checked, (std::vector<bool>{true, true, false, false, false, true}));
  EXPECT_EQ(offers[1].id, "2");
  // The name offered is the full path, although the choice above rests on the display name.
  EXPECT_EQ(offers[1].name, "Inbox/Clients");
}

TEST(GraphHelpers, RetryAfterAndStatusTexts) {
  // Only digits with an optional leading "+" count, capped at 30 seconds, so "120" gives 30.
  // Anything else gives the default of 2, including a date, a negative or fractional number, a
  // leading blank, and a number too large to read, which is not capped to 30.
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> waits = {
      {"5", 5},   {"+7", 7}, {"120", 30}, {"0", 0},  {"-1", 2}, {"1.5", 2},
      {" 5", 2},  {"", 2},   {"Wed, 21 Oct 2026 07:28:00 GMT", 2}, {std::nullopt, 2},
      {"99999999999999999999999", 2}, {"5\x80", 2}, {"+", 2}};
  for (const auto& [value, seconds] : waits) EXPECT_EQ(retry_after_seconds(value), seconds) << value.value_or("absent");
  EXPECT_EQ(graph_status_text(401), "Microsoft Graph returned 401 Unauthorized");
  EXPECT_EQ(graph_status_text(429), "Microsoft Graph returned 429 Too Many Requests");
  EXPECT_EQ(graph_status_text(599), "Microsoft Graph returned 599 <unknown status code>");
}

TEST(GraphHelpers, FormsAndAuthorizeUrl) {
  const auto s = Settings::for_servers("https://id.test", "https://g.test/v1.0", "0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b");
  // The scope is built on the origin of the Graph base, so the "/v1.0" path does not appear in it.
  EXPECT_EQ(s.scope, "https://g.test/Mail.Read offline_access");
  EXPECT_EQ(refresh_form(s, "r/1 2"),
            "client_id=0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b&grant_type=refresh_token&refresh_token=r%2F1%202"
            "&scope=https%3A%2F%2Fg.test%2FMail.Read%20offline_access");
  // Unlike the refresh form, the code form has no scope; it carries the redirect address and the
  // verifier instead.
  EXPECT_EQ(code_form(s, "a b/c", "http://127.0.0.1:5/callback", "V"),
            "client_id=0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b&grant_type=authorization_code&code=a%20b%2Fc"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&code_verifier=V");
  EXPECT_EQ(authorize_url(s, "http://127.0.0.1:5/callback", "CH", "ST"),
            "https://id.test/common/oauth2/v2.0/authorize?client_id=0b7e5a7c-3f1d-4c6e-9a52-1f0c2d3e4a5b"
            "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&response_mode=query"
            "&scope=https%3A%2F%2Fg.test%2FMail.Read%20offline_access&code_challenge=CH"
            "&code_challenge_method=S256&prompt=select_account&state=ST");
  // RFC 7636's example pair.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto bytes = rand_bytes(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  // Zero bytes is a valid request with an empty result, not an error.
  EXPECT_EQ(rand_bytes(0)->size(), 0u);
}

}  // namespace
}  // namespace kestrova::email::graph
