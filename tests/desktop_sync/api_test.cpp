// The bridge's API client against the fake API server.
#include "src/desktop_sync/api.hpp"

#include <gtest/gtest.h>

#include "tests/support/api_fake.hpp"
#include "tests/support/silent_listener.hpp"

namespace kestrova::desktop_sync::api {
namespace {

using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiFake;
using namespace std::chrono_literals;

// Exercises the client's create, enroll, session and revoke calls, along with the session JSON and
// the error texts. Most tests script an answer on a fake server, make one call and then inspect
// both the result and the request the server recorded. The three network calls share one path and
// differ by method: POST enrols, GET checks and DELETE revokes. Failures are compared as Error
// values, so the kind of error and any status number must both match.
const char* kTenant = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const char* kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSessionPath = "/desktop/v1/session";

class ApiTest : public ::testing::Test {
 protected:
  // Passes the fake server's own CA to the client, since its certificate does not chain to a
  // public root.
  Options options() const {
    Options o;
    o.extra_roots_pem = server.ca_pem();
    return o;
  }
  // Each call makes a new client, so nothing carries over between requests. The result is
  // dereferenced unchecked, which relies on the server's origin being an acceptable base.
  Api api() const { return *Api::create(server.origin(), options()); }
  // The credential "tok-1" is what later checks look for in the Authorization header, and the two
  // ids are what the session check compares with the answer.
  Session session() const {
    return {"tok-1", *base::Uuid::parse(kTenant), *base::Uuid::parse(kUser), server.origin()};
  }
  // GoogleTest creates a new fixture for each test, so scripted answers and recorded requests
  // never leak from one test to another.
  ApiFake server;
};

// Status errors carry the number and its reason phrase. A number without a known phrase, such as
// 599, still gives a full text with a placeholder.
TEST(ApiError, Texts) {
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {Error::session_expired(), "Kestrova file session expired"},
      {Error::http_status(404), "Kestrova file service returned 404 Not Found"},
      {Error::http_status(409), "Kestrova file service returned 409 Conflict"},
      {Error::http_status(500), "Kestrova file service returned 500 Internal Server Error"},
      {Error::http_status(302), "Kestrova file service returned 302 Found"},
      {Error::http_status(599), "Kestrova file service returned 599 <unknown status code>"},
      {Error::unreachable(), "Could not reach the Kestrova file service"},
      {Error::invalid_data(), "The Kestrova file service returned invalid data"},
      {Error::local("macOS File Provider is unavailable"), "Local file provider: macOS File Provider is unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ApiCreate, ChecksTheBase) {
  // A base must be https with a host, an optional port and at most "/" as its path. The origin is
  // normalised: the host is lower-cased and port 443 dropped. A bare "?" or "#" is refused even
  // though nothing follows it.
  const struct {
    const char* base;
    const char* origin;  // null: refused with InvalidData
  } cases[] = {
      {"https://api.example", "https://api.example"},
      {"https://api.example/", "https://api.example"},
      {"https://api.example:443/", "https://api.example"},
      {"https://api.example:8443", "https://api.example:8443"},
      {"https://API.Example/", "https://api.example"},
      {"https://api.example/?", nullptr},
      {"https://api.example/#", nullptr},
      {"https://api.example/?a=1", nullptr},
      {"https://user@api.example/", nullptr},
      {"https://user:pw@api.example/", nullptr},
      {"https://api.example/api", nullptr},
      {"http://api.example/", nullptr},
      {"api.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto api = Api::create(c.base);
    if (c.origin) {
      ASSERT_TRUE(api);
      EXPECT_EQ(api->origin(), c.origin);
      // The route is built on the normalised origin, so a base ending in "/" does not produce a
      // double slash.
      EXPECT_EQ(api->route("/desktop/v1/session"), std::string(c.origin) + "/desktop/v1/session");
    } else {
      ASSERT_FALSE(api);
      EXPECT_EQ(api.error(), Error::invalid_data());
    }
  }
}

TEST(SessionJson, WritesInFixedOrderAndReadsStrictly) {
  // The tenant id is given in upper case and the credential contains a quote, so the next check
  // covers both lower-casing and escaping.
  Session s{"c\"1", *base::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), *base::Uuid::parse(kUser),
            "https://a:1"};
  EXPECT_EQ(write_session(s), std::string(R"({"credential":"c\"1","tenantId":")") + kTenant +
                                  R"(","userId":")" + kUser + R"(","origin":"https://a:1"})");
  // The reader accepts any key order, upper-case ids and unknown keys such as "extra", and still
  // yields a session equal to the one written.
  auto back = read_session(R"({"origin":"https://a:1","tenantId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","userId":")" +
                           std::string(kUser) + R"(","credential":"c\"1","extra":[1]})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  const std::string ids = std::string(R"("tenantId":")") + kTenant + R"(","userId":")" + kUser + "\"";
  // A missing origin is not an error and reads as an empty string, unlike a missing credential or
  // id.
  EXPECT_EQ(read_session("{\"credential\":\"c\"," + ids + "}")->origin, "");
  // In order: nothing at all, no credential, a credential of the wrong type, a repeated key, text
  // after the object, an origin of the wrong type and a malformed id.
  for (const std::string& bad : {std::string("{}"), "{" + ids + "}", "{\"credential\":1," + ids + "}",
                                "{\"credential\":\"c\",\"credential\":\"d\"," + ids + "}",
                                "{\"credential\":\"c\"," + ids + "} x", "{\"credential\":\"c\"," + ids +
                                ",\"origin\":3}", std::string("{\"credential\":\"c\",\"tenantId\":\"x\",\"userId\":\"") +
                                kUser + "\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(read_session(bad).error(), Error::invalid_data());
  }
}

TEST_F(ApiTest, EnrollSendsCodeAndVerifierWithoutCredentialAndTakesTheBaseOrigin) {
  // The answer deliberately names a different origin and an unknown key. The session must take its
  // origin from the client's base and ignore both.
  server.script(kSessionPath, ApiAnswer::json(std::string(R"({"credential":"c1","tenantId":")") + kTenant +
                                              R"(","userId":")" + kUser + R"(","origin":"https://elsewhere","x":1})"));
  auto session = api().enroll("the code", "ab12");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->credential, "c1");
  EXPECT_EQ(session->origin, server.origin());
  auto seen = server.requests(kSessionPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The body is compared as exact text, so key order and spacing count.
  EXPECT_EQ(seen[0].body, R"({"code":"the code","verifier":"ab12"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // There is no credential before enrolment, so the request must not carry one in either header.
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_FALSE(seen[0].has_header("Cookie"));
}

TEST_F(ApiTest, EnrollAnswers) {
  const std::string ids = std::string(R"("tenantId":")") + kTenant + R"(","userId":")" + kUser + "\"";
  // 401 and 403 both become an expired session, while 500 keeps its number. A 200 answer with a
  // missing credential, a repeated key or unreadable JSON is invalid data.
  const struct {
    ApiAnswer answer;
    Error error;
  } cases[] = {
      {ApiAnswer::json("{" + ids + "}"), Error::invalid_data()},
      {ApiAnswer::json(R"({"credential":"a","credential":"b",)" + ids + "}"), Error::invalid_data()},
      {ApiAnswer::json("not json"), Error::invalid_data()},
      {ApiAnswer::json("{}", 401), Error::session_expired()},
      {ApiAnswer::json("{}", 403), Error::session_expired()},
      {ApiAnswer::json("{}", 500), Error::http_status(500)},
  };
  for (const auto& c : cases) {
    server.script(kSessionPath, c.answer);
    auto r = api().enroll("c", "v");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.answer.body;
  }
}

TEST_F(ApiTest, SessionCheck) {
  const std::string same = std::string(R"({"tenantId":")") + kTenant + R"(","userId":")" + kUser + "\"}";
  // Ids are compared by value, so upper-case text still matches. A well-formed answer for another
  // user counts as an expired session, but one that lacks the user id is invalid data. In the
  // stalled row the status has already arrived when the body stops, so it is reported as invalid
  // data and not as unreachable.
  const struct {
    ApiAnswer answer;
    std::optional<Error> error;
  } cases[] = {
      {ApiAnswer::json(same), std::nullopt},
      {ApiAnswer::json(R"({"tenantId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","userId":"0F8FAD5B-D9CB-469F-A165-70867728950E","more":true})"),
       std::nullopt},
      {ApiAnswer::json(std::string(R"({"tenantId":")") + kTenant + R"(","userId":"00000000-0000-0000-0000-000000000001"})"),
       Error::session_expired()},
      {ApiAnswer::json("{}", 403), Error::session_expired()},
      {ApiAnswer::json("{}", 404), Error::http_status(404)},
      {ApiAnswer::json("{}", 599), Error::http_status(599)},
      {ApiAnswer{302, "", {{"Location", "/elsewhere"}}, ApiAnswer::Fault::none, {}}, Error::http_status(302)},
      {ApiAnswer{200, same + std::string(200, ' '), {}, ApiAnswer::Fault::stall_mid_body, {}}, Error::invalid_data()},
      {ApiAnswer::json(R"({"tenantId":")" + std::string(kTenant) + "\"}"), Error::invalid_data()},
  };
  Options quick = options();
  // Limits how long the row with the stalled body can hold up the test.
  quick.session_timeout = 1500ms;
  auto client = *Api::create(server.origin(), quick);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    // Requests accumulate on the server, so without this the count of one below would fail from
    // the second row on.
    server.clear_requests();
    server.script(kSessionPath, c.answer);
    auto r = client.session(session());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
    // Asks for requests on every path, not just kSessionPath, so that a visit to "/elsewhere"
    // would be counted too.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);  // a redirect is not followed
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, kSessionPath);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_TRUE(seen[0].body.empty());
  }
}

TEST_F(ApiTest, RevokeSucceedsOnAny2xxWithoutReadingTheBody) {
  // The HTML body would fail as JSON, so its success shows that the status alone decides.
  const struct {
    ApiAnswer answer;
    bool ok;
  } cases[] = {
      {ApiAnswer{204, "", {}, ApiAnswer::Fault::none, {}}, true},
      {ApiAnswer::json("<html>bye"), true},
      {ApiAnswer::json("{}", 401), false},
      {ApiAnswer::json("{}", 500), false},
  };
  for (const auto& c : cases) {
    server.script(kSessionPath, c.answer);
    EXPECT_EQ(api().revoke(session()).has_value(), c.ok) << c.answer.status;
  }
  // Requests are not cleared between rows, so this covers the failed revocations as well as the
  // successful ones.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  }
}

TEST(ApiUnreachable, NoAnswerWithinTheTimeOut) {
  kestrova::testing::SilentListener silent;
  Options o;
  // The check and the revocation have separate time limits, so both are shortened to keep the test
  // quick.
  o.session_timeout = 300ms;
  o.revoke_timeout = 300ms;
  auto api = *Api::create("https://127.0.0.1:" + std::to_string(silent.port()), o);
  // Default ids are enough here, because no answer ever arrives to compare them with.
  Session s{"c", base::Uuid(), base::Uuid(), api.origin()};
  EXPECT_EQ(api.session(s).error(), Error::unreachable());
  EXPECT_EQ(api.revoke(s).error(), Error::unreachable());
  EXPECT_EQ(api.enroll("c", "v").error(), Error::unreachable());
}

}  // namespace
}  // namespace kestrova::desktop_sync::api
