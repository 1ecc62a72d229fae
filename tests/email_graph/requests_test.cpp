// Graph GETs, the token endpoint and the refresh, against the fake server.
#include "src/email/graph/requests.hpp"

#include <gtest/gtest.h>

#include "tests/email_graph/graph_fixture.hpp"

namespace kestrova::email::graph {
namespace {

using testing::GraphTest;
using testing::kNow;

// Checks how single requests behave on the wire: the headers sent, the retries after throttling,
// the links refused and the renewal of an expiring secret. The usual pattern is to queue the
// fake's answers first, make the calls, then count and inspect what the server saw. Waiting is
// recorded by the fixture rather than slept, and its clock stays at kNow, so waits and expiry
// times can be compared exactly.
class GraphRequests : public GraphTest {};

TEST_F(GraphRequests, SendsBearerAndImmutableIdsAndReadsJson) {
  auto me = graph_get(connection, "AT-1", graph("/me?$select=mail,userPrincipalName"));
  ASSERT_TRUE(me) << me.error();
  ASSERT_NE(me->find("mail"), nullptr);
  auto r = fake.requests().at(0);
  EXPECT_EQ(r.header("Authorization"), "Bearer AT-1");
  EXPECT_EQ(r.header("Prefer"), R"(IdType="ImmutableId")");
  EXPECT_EQ(r.target, "/v1.0/me?$select=mail,userPrincipalName");
  // A wrong token is Graph's 401, nothing more.
  EXPECT_EQ(graph_get(connection, "stale", graph("/me")).error(), "Microsoft Graph returned 401 Unauthorized");
  // TearDown expects an empty list of violations, and the stale token above was wrong on purpose.
  fake.clear_violations();
}

TEST_F(GraphRequests, ThrottlingIsRetriedThreeTimesAfterRetryAfter) {
  struct Case {
    std::vector<std::optional<std::string>> retry_after;  // one 429 per value
    std::vector<std::int64_t> waits;
    bool ok;
  };
  // A wait of 0 is not recorded as a sleep. In the last row three waits of 2 seconds are used up,
  // and the fourth 429 ends the call, so its "9" is never waited for.
  const std::vector<Case> cases = {
      {{"0"}, {}, true},
      {{"5", "+7", "120"}, {5, 7, 30}, true},
      {{std::nullopt, "1.5", "-1", "9"}, {2, 2, 2}, false},
  };
  for (const auto& c : cases) {
    // The fake and the recorded waits live through the whole loop, so both are emptied or the
    // counts of one case would run into the next.
    fake.server().clear_requests();
    waits.clear();
    for (const auto& v : c.retry_after) {
      std::vector<std::pair<std::string, std::string>> headers;
      // An absent value sends a 429 without the header, which is not the same as an empty header.
      if (v) headers.emplace_back("Retry-After", *v);
      fake.fail_next("/v1.0/me", 429, headers);
    }
    auto body = graph_bytes(connection, "AT-1", graph("/me"));
    EXPECT_EQ(body.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(body.error(), "Microsoft Graph returned 429 Too Many Requests");
      // One first attempt and three retries.
      EXPECT_EQ(fake.requests().size(), 4u);
    } else {
      // One request for each 429 and one that succeeds.
      EXPECT_EQ(fake.requests().size(), c.retry_after.size() + 1);
    }
    EXPECT_EQ(recorded_waits(), c.waits);
  }
}

TEST_F(GraphRequests, OtherStatusesFailAtOnce) {
  fake.fail_next("/v1.0/me", 503);
  EXPECT_EQ(graph_bytes(connection, "AT-1", graph("/me")).error(), "Microsoft Graph returned 503 Service Unavailable");
  fake.fail_next("/v1.0/me", 410);
  EXPECT_EQ(graph_get(connection, "AT-1", graph("/me")).error(), "Microsoft Graph returned 410 Gone");
  // One request for each call: 503 and 410 are not retried, and no wait is recorded.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(GraphRequests, EmptySuccessIsEmptyBytesButNoJson) {
  fake.fail_next("/v1.0/me", 204);
  auto bytes = graph_bytes(connection, "AT-1", graph("/me"));
  ASSERT_TRUE(bytes) << bytes.error();
  // A 204 is a success with no body. The JSON reader below gets the same empty text and fails on
  // it, so callers that expect no body need graph_bytes.
  EXPECT_EQ(*bytes, "");
  fake.fail_next("/v1.0/me", 204);
  EXPECT_EQ(graph_get(connection, "AT-1", graph("/me")).error(), "EOF while parsing a value at line 1 column 0");
}

TEST_F(GraphRequests, LinksOffTheGraphOriginAreRefusedUnsent) {
  const std::string port = std::to_string(fake.server().port());
  for (const std::string& url : std::vector<std::string>{"https://evil.test/v1.0/me", "http://127.0.0.1:" + port + "/v1.0/me",
                                "https://localhost:" + port + "/v1.0/me",
                                "https://u@127.0.0.1:" + port + "/v1.0/me", "https://127.0.0.1:1/v1.0/me",
                                "/v1.0/me", std::string("$skiptoken=1")}) {
    EXPECT_EQ(graph_bytes(connection, "AT-1", url).error(), "unexpected Microsoft Graph link") << url;
  }
  // Nothing was sent, so the access token did not leave with a refused link.
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(GraphRequests, TokenEndpointAnswers) {
  // The four answers are used in this order, one per call. A failed status hides the server's
  // description behind a fixed text, while a 200 that cannot be read has a text of its own.
  fake.queue_token(400, R"({"error":"invalid_grant","error_description":"AADSTS70000"})");
  fake.queue_token(429, "{}");
  fake.queue_token(200, R"({"access_token":"A","expires_in":"3600"})");
  fake.queue_token(200, R"({"access_token":"A","refresh_token":null,"expires_in":60})");
  EXPECT_EQ(token_request(connection, "x=1").error(), "Microsoft token request failed");
  EXPECT_EQ(token_request(connection, "x=1").error(), "Microsoft token request failed");
  EXPECT_EQ(token_request(connection, "x=1").error(), "error decoding response body");
  auto ok = token_request(connection, "a=%20b");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->refresh_token, std::nullopt);
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);  // the 429 was not retried
  // The form goes out as given; encoding it is the caller's task, and a second pass would have
  // turned "%20" into "%2520".
  EXPECT_EQ(seen[3].body, "a=%20b");
  EXPECT_EQ(seen[3].target, "/common/oauth2/v2.0/token");
}

TEST_F(GraphRequests, EnsureFreshRefreshesWithinAMinute) {
  const EmailSecret imap{EmailSecret::Imap{"u", "p", "h"}};
  EXPECT_EQ(ensure_fresh(connection, imap), imap);
  // 61 seconds left is more than a minute, so the secret comes back unchanged and no request is
  // made. At 60 seconds, below, it is refreshed.
  const EmailSecret later{EmailSecret::Graph{"RT-1", "old", kNow + 61}};
  EXPECT_EQ(ensure_fresh(connection, later), later);
  EXPECT_EQ(fake.requests().size(), 0u);

  auto fresh = ensure_fresh(connection, EmailSecret{EmailSecret::Graph{"RT 1", "old", kNow + 60}});
  ASSERT_TRUE(fresh) << fresh.error();
  // The new expiry counts from the clock, kNow + 3600, and the refresh token in the answer
  // replaces the old one.
  EXPECT_EQ(*fresh, (EmailSecret{EmailSecret::Graph{"RT-2", "AT-1", kNow + 3600}}));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].body, refresh_form(connection.settings, "RT 1"));

  // No refresh token in the answer keeps the old one; a lifetime of 0 is due again at once.
  fake.queue_token(200, R"({"access_token":"A2","expires_in":0})");
  auto kept = ensure_fresh(connection, EmailSecret{EmailSecret::Graph{"RT-keep", "old", kNow - 5}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (EmailSecret{EmailSecret::Graph{"RT-keep", "A2", kNow}}));
  fake.queue_token(400, "{}");
  // The secret kept above expires at kNow, so it is due. A failed refresh returns the error, not
  // the old secret.
  EXPECT_EQ(ensure_fresh(connection, *kept).error(), "Microsoft token request failed");
}

}  // namespace
}  // namespace kestrova::email::graph
