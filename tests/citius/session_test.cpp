// The login session against the substitute platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/log.hpp"
#include "src/citius/client.hpp"
#include "tests/citius/platform.hpp"
#include "tests/support/secret_store_memory.hpp"

namespace {

using namespace std::chrono_literals;
using kestrova::citius::CitiusClient;
using kestrova::citius::CitiusCredentials;
using kestrova::citius::CitiusErrorCode;
using kestrova::testing::CitiusFake;
using kestrova::testing::RecordedRequest;
using kestrova::testing::Reply;
using AuthCookie = CitiusFake::AuthCookie;

using citius_test::test_ca;

// Gives each test its own platform and a client with five seconds of allowed inactivity, not yet
// logged in. fake is declared first because the client is built from its address.
class Session : public ::testing::Test {
protected:
  Session() : fake(test_ca()), client(citius_test::client_for(fake, 5s)) {}

  // Read from the platform's current settings, so the pair is the one it accepts at the time of
  // the call.
  CitiusCredentials right() const {
    auto s = fake.settings();
    return {s.username, s.password};
  }

  // "METHOD target" of every request the platform saw.
  std::vector<std::string> trail() const {
    // The target is used with its query string, because a login started by the client and one
    // reached by redirect differ only in ReturnUrl.
    std::vector<std::string> out;
    for (const RecordedRequest& r : fake.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  CitiusFake fake;
  CitiusClient client;
};

// The escapes are in lower case, as the client is expected to send them; the comparisons are
// literal, so %2F would not match.
const std::string login_get = "GET /habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
const std::string login_post = "POST /habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
const std::string entrada_get = "GET /habilus/myhabilus/Entrada.aspx";

// A first login takes three requests: the login page is fetched for its hidden fields and cookie,
// the form is posted, and the redirect of the answer leads to the start page.
TEST_F(Session, FreshLoginPostsTheNineFieldsAndSetsTheSession) {
  ASSERT_TRUE(client.ensure_session_with(right()));
  EXPECT_TRUE(client.session_ok());
  EXPECT_TRUE(client.has_auth_cookie());
  // The login answer's redirect to the start page is followed.
  EXPECT_EQ(trail(), (std::vector<std::string>{login_get, login_post, entrada_get}));

  // Request 1 is the post, between the GET of the login page and the redirected hop.
  auto post = fake.requests()[1];
  // The hidden values come from the login page and are form-encoded on the way back: a slash
  // becomes %2F, a blank a plus sign, an ampersand %26, an equals sign %3D, and a letter outside
  // ASCII one escape for each of its UTF-8 bytes. The order of the fields is part of the
  // comparison.
  EXPECT_EQ(post.body,
            "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=%2FwEPDwUKLTE2MzA0&__VIEWSTATEGENERATOR=C2EE9ABB"
            "&__EVENTVALIDATION=%2FwEdAAT9k2&txtUserName=ana.costa&txtUserPass=s3gr3d0+%26+%C3%A7%3Dx"
            "&ImBtnLogin.x=32&ImBtnLogin.y=29");
  EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
  // The session cookie of the login page went back with the post.
  EXPECT_TRUE(CitiusFake::cookie(post, CitiusFake::session_cookie));
  // The redirected hop names the login URL with its escapes as sent.
  EXPECT_EQ(fake.requests()[2].header("Referer"), fake.base_url() + "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f");
}

// The page served here has an empty __VIEWSTATE and lacks the other hidden fields. An empty view
// state is enough to go on, whereas LoginFailures shows that an absent one stops the login; the
// absent fields are still posted, with empty values.
TEST_F(Session, EmptyHiddenFieldsArePostedAsNameEquals) {
  fake.server().route("GET", std::string(CitiusFake::login_path), [](const RecordedRequest&) {
    return Reply::text(200, "<input name=__VIEWSTATE value=''><input name=txtUserName><input name=txtUserPass>",
                       "text/html");
  });
  // The login itself is expected to fail; what counts is the form that was posted before that.
  ASSERT_FALSE(client.ensure_session_with({"a b", "x"}));
  auto post = fake.requests()[1];
  EXPECT_TRUE(post.body.starts_with(
      "__EVENTTARGET=&__EVENTARGUMENT=&__VIEWSTATE=&__VIEWSTATEGENERATOR=&__EVENTVALIDATION=&txtUserName=a+b&"))
      << post.body;
  EXPECT_TRUE(post.body.ends_with("&ImBtnLogin.x=32&ImBtnLogin.y=29"));
}

// With a session on record and its cookie in the jar, one GET of the start page decides whether
// the session can be kept, and no login page is fetched.
TEST_F(Session, LiveSessionIsReusedAfterOneStartPageCheck) {
  ASSERT_TRUE(client.ensure_session_with(right()));
  fake.clear_requests();
  ASSERT_TRUE(client.ensure_session_with(right()));
  EXPECT_EQ(trail(), (std::vector<std::string>{entrada_get}));
  EXPECT_TRUE(client.session_ok());
}

// The cookie line follows the tab-separated Netscape format, whose fifth field is the expiry time:
// 1 is one second after the epoch, long past.
TEST_F(Session, WithoutTheCookieInTheJarTheLoginStartsAtOnce) {
  ASSERT_TRUE(client.ensure_session_with(right()));
  // An already expired copy replaces the cookie, so the jar no longer holds it.
  client.add_cookie_for_tests("127.0.0.1\tFALSE\t/\tFALSE\t1\t" + std::string(CitiusFake::auth_cookie) + "\tgone");
  // The session flag and the cookie jar are separate states. The flag is still set here while the
  // cookie is gone, and that alone has to skip the start page check, which could not succeed.
  ASSERT_TRUE(client.session_ok());
  ASSERT_FALSE(client.has_auth_cookie());
  fake.clear_requests();
  ASSERT_TRUE(client.ensure_session_with(right()));
  EXPECT_EQ(trail(), (std::vector<std::string>{login_get, login_post, entrada_get}));
}

// The check is redirected to the login page with a ReturnUrl of its own. That page is not used for
// the login: the client fetches the login page again at its usual address and then posts, which
// makes five requests in all.
TEST_F(Session, ExpiredSessionIsLoggedInAgainOnce) {
  ASSERT_TRUE(client.ensure_session_with(right()));
  fake.expire_sessions();
  fake.clear_requests();
  ASSERT_TRUE(client.ensure_session_with(right()));
  EXPECT_EQ(trail(), (std::vector<std::string>{
                         entrada_get,
                         "GET /habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx",
                         login_get, login_post, entrada_get}));
  EXPECT_TRUE(client.session_ok());

  // A failed login after the failed check is the result; there is no second attempt.
  fake.expire_sessions();
  fake.clear_requests();
  auto refused = client.ensure_session_with({"ana.costa", "wrong"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CitiusErrorCode::InvalidCredentials);
  // The failed login also takes back the session flag that the earlier login had set.
  EXPECT_FALSE(client.session_ok());
  // The list is kept in a variable because begin and end must belong to the same vector; two calls
  // of trail() would give two.
  auto seen = trail();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), login_post), 1);
}

// A start page that does not answer says nothing about the session, so the client logs in anew
// instead of reporting the timeout. A client with one second of allowed inactivity keeps the wait
// short.
TEST_F(Session, ACheckThatFailsInTransportAlsoLeadsToALogin) {
  auto impatient = citius_test::client_for(fake, 1s);
  ASSERT_TRUE(impatient.ensure_session_with(right()));
  fake.clear_requests();
  std::atomic<int> entrada_calls = 0;
  // The route is replaced after the first login, so the counter starts with the check: call 1
  // hangs, and call 2, the redirect after the new login, gets the real page.
  fake.protected_route("GET", std::string(CitiusFake::entrada_path), [&](const RecordedRequest&) {
    return ++entrada_calls == 1 ? Reply::hanging() : Reply::text(200, CitiusFake::entrada_page(), "text/html");
  });
  auto after = impatient.ensure_session_with(right());
  // Released before the assertion, which would leave the test at once on failure and skip this
  // call.
  fake.server().release();
  ASSERT_TRUE(after) << after.error().message;
  // The unanswered check appears once: it is not repeated before the login begins.
  EXPECT_EQ(trail(), (std::vector<std::string>{entrada_get, login_get, login_post, entrada_get}));
}

// Each row sets up one way for a login to fail and states the code, the exact text and whether the
// form was posted at all, which tells a stop at the login page from a refusal afterwards.
TEST_F(Session, LoginFailures) {
  struct Case {
    const char* name;
    std::function<void(CitiusFake::Settings&)> setup;
    CitiusCredentials credentials;  // empty username: the right ones
    CitiusErrorCode code;
    std::string message;  // "$" stands for the platform's base URL
    bool posted;
  };
  // In the row for the cookie without a path, the redirect to the start page ends in HTTP 200 and
  // the login still counts as failed, so a page that loads is no proof of a session. The last row
  // also asks for a captcha: the view state is examined first, and its error wins.
  const Case cases[] = {
      {"captcha on the login page", [](auto& s) { s.captcha = true; }, {}, CitiusErrorCode::CaptchaRequired,
       "CITIUS requires a CAPTCHA; automated login is not possible", false},
      {"captcha after the post", [](auto& s) { s.captcha_on_refusal = true; }, {"ana.costa", "wrong"},
       CitiusErrorCode::CaptchaRequired, "CITIUS requires a CAPTCHA; automated login is not possible", true},
      {"refused, error element", [](auto&) {}, {"ana.costa", "wrong"}, CitiusErrorCode::InvalidCredentials,
       "Utilizador ou palavra-passe inv\xC3\xA1lidos.", true},
      {"refused, no error element", [](auto& s) { s.refusal_error.reset(); }, {"ana.costa", "wrong"},
       CitiusErrorCode::InvalidCredentials, "invalid username or password", true},
      {"cookie on another path", [](auto& s) { s.cookie = AuthCookie::other_path; s.login_redirects = false; }, {},
       CitiusErrorCode::InvalidCredentials,
       "login did not issue auth cookie (HTTP 200 OK, url $/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f)", true},
      {"cookie without a path", [](auto& s) { s.cookie = AuthCookie::default_path; }, {},
       CitiusErrorCode::InvalidCredentials,
       "login did not issue auth cookie (HTTP 200 OK, url $/habilus/myhabilus/Entrada.aspx)", true},
      {"no cookie", [](auto& s) { s.cookie = AuthCookie::none; s.login_redirects = false; }, {},
       CitiusErrorCode::InvalidCredentials,
       "login did not issue auth cookie (HTTP 200 OK, url $/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f)", true},
      {"login page unavailable", [](auto& s) { s.login_page_status = 503; }, {}, CitiusErrorCode::UnexpectedResponse,
       "login page returned HTTP 503 Service Unavailable", false},
      {"no view state", [](auto& s) { s.viewstate = false; s.captcha = true; }, {},
       CitiusErrorCode::UnexpectedResponse, "login page missing __VIEWSTATE", false},
  };
  // Every row gets its own platform and client, so no cookie, session or setting is left over from
  // the row before.
  for (const Case& c : cases) {
    CitiusFake local(test_ca());
    local.update(c.setup);
    auto fresh = citius_test::client_for(local);
    auto s = local.settings();
    // An empty user name in the table stands for the pair this platform accepts, which is read
    // after the setup has been applied.
    CitiusCredentials credentials = c.credentials.username.empty() ? CitiusCredentials{s.username, s.password}
                                                                   : c.credentials;
    auto result = fresh.ensure_session_with(credentials);
    ASSERT_FALSE(result) << c.name;
    std::string expected = c.message;
    // The address differs from one platform to the next, so the placeholder is filled in once this
    // one is running. Texts without it stay as they are.
    if (auto at = expected.find('$'); at != std::string::npos) expected.replace(at, 1, local.base_url());
    EXPECT_EQ(result.error().message, expected) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_FALSE(fresh.session_ok()) << c.name;
    bool posted = false;
    for (auto& r : local.requests()) posted = posted || r.method == "POST";
    EXPECT_EQ(posted, c.posted) << c.name;
    // Whatever the cause, the password that was tried must not turn up in the text given to the
    // caller.
    EXPECT_EQ(result.error().message.find(credentials.password), std::string::npos) << c.name;
  }
}

// Calls the check by itself, without the login that ensure_session_with would put behind it, so
// its own errors can be seen.
TEST_F(Session, StartPageCheckFailures) {
  ASSERT_TRUE(client.ensure_session_with(right()));
  struct Case {
    const char* name;
    kestrova::testing::Handler entrada;
    CitiusErrorCode code;
    std::string message;
  };
  const std::string base = fake.base_url();
  // The login is recognised by its form in a 200 answer and also by the address a redirect leads
  // to, even with a capital L and in another directory. For other failures the text names the
  // address where the redirects ended, as in the last row, not the one first asked for.
  const Case cases[] = {
      {"login form at the start page",
       [](const RecordedRequest&) { return Reply::text(200, CitiusFake::login_page(false, true, {}), "text/html"); },
       CitiusErrorCode::InvalidCredentials, "session is not authenticated (redirected to login)"},
      {"redirected to Login.aspx",
       [](const RecordedRequest&) { return Reply::redirect(302, "/habilus/Login.aspx?x=1"); },
       CitiusErrorCode::InvalidCredentials, "session is not authenticated (redirected to login)"},
      {"server error", [](const RecordedRequest&) { return Reply::text(500, "oops"); },
       CitiusErrorCode::UnexpectedResponse,
       "Entrada.aspx check failed (HTTP 500 Internal Server Error, url " + base + "/habilus/myhabilus/Entrada.aspx)"},
      {"elsewhere", [](const RecordedRequest&) { return Reply::redirect(302, "/habilus/inicio.aspx"); },
       CitiusErrorCode::UnexpectedResponse,
       "Entrada.aspx check failed (HTTP 404 Not Found, url " + base + "/habilus/inicio.aspx)"},
  };
  for (const Case& c : cases) {
    // The new handler replaces that of the row before, while the session from the start of the
    // test stays in use.
    fake.protected_route("GET", std::string(CitiusFake::entrada_path), c.entrada);
    auto checked = client.verify_entrada();
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name;
    EXPECT_EQ(checked.error().message, c.message) << c.name;
    EXPECT_TRUE(client.session_ok()) << "a check changes nothing: " << c.name;
  }
}

// Without stored credentials the test of the connection ends before anything is sent.
TEST_F(Session, ConnectionTest) {
  kestrova::testing::MemorySecretStore store;
  auto unset = client.test_connection(store);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code, CitiusErrorCode::NotConfigured);
  EXPECT_EQ(unset.error().message, "CITIUS credentials are not configured");
  EXPECT_TRUE(fake.requests().empty());

  ASSERT_TRUE(kestrova::citius::secrets::save(store, right()));
  ASSERT_TRUE(client.test_connection(store));
  // The start page is fetched twice: once as the redirect that ends the login and once as the
  // check that test_connection adds.
  EXPECT_EQ(trail(), (std::vector<std::string>{login_get, login_post, entrada_get, entrada_get}));

  fake.clear_requests();
  ASSERT_TRUE(client.test_connection(store));
  // With a live session, the first GET decides whether it can be reused and the second is the
  // test's own check. ensure_session, called below, does without the second.
  EXPECT_EQ(trail(), (std::vector<std::string>{entrada_get, entrada_get}));

  fake.clear_requests();
  ASSERT_TRUE(client.ensure_session(store));
  EXPECT_EQ(trail(), (std::vector<std::string>{entrada_get}));
}

// Records at trace level, so the details of the lower levels are searched too. One login succeeds
// and one is refused with a page that repeats the password, which covers both courses of the
// conversation.
TEST_F(Session, TheConversationLogHoldsNoSecrets) {
  base::log::Capture log(base::log::Level::trace);
  ASSERT_TRUE(client.test_connection_with(right()));
  fake.expire_sessions();
  fake.update([](auto& s) { s.refusal_error = "Palavra-passe wr0ng-p@ss errada"; });
  auto refused = client.ensure_session_with({"ana.costa", "wr0ng-p@ss"});
  ASSERT_FALSE(refused);
  // The password is masked in the error handed to the caller as well, not just in the log.
  EXPECT_EQ(refused.error().message, "Palavra-passe *** errada");

  std::vector<std::string> secrets = fake.issued_cookie_values();
  // Makes sure there are cookie values to look for; with an empty list the search below would pass
  // without checking them.
  ASSERT_GE(secrets.size(), 3u);
  secrets.push_back(right().password);
  secrets.push_back("wr0ng-p@ss");
  secrets.push_back(std::string(CitiusFake::viewstate));
  secrets.push_back(std::string(CitiusFake::event_validation));
  auto records = log.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records)
    for (const auto& secret : secrets)
      EXPECT_EQ(record.message.find(secret), std::string::npos) << secret << " in: " << record.message;

  // The conversation itself is there, at info level.
  std::vector<std::string> info;
  // Records are picked by their target, so messages from other parts of the program do not shift
  // the positions used below.
  for (const auto& record : records)
    if (record.target == "app_lib::citius::client") info.push_back(record.message);
  // Index 7 is the highest one read below, so at least eight messages are needed.
  ASSERT_GE(info.size(), 8u);
  const std::string base = fake.base_url();
  EXPECT_EQ(info[0], "GET " + base + std::string(CitiusFake::login_target));
  EXPECT_TRUE(info[1].starts_with("login page: HTTP 200 OK url=" + base + std::string(CitiusFake::login_target) +
                                  " content-type=text/html; charset=utf-8 bytes="))
      << info[1];
  EXPECT_TRUE(info[1].ends_with(" title=CITIUS - Autentica\xC3\xA7\xC3\xA3o login_page=true cookies=[ASP.NET_SessionId]"))
      << info[1];
  // The values are logged by length alone. The lengths are those of the decoded values, so the
  // leading slash counts as one character although it is posted as %2F.
  EXPECT_EQ(info[2], "login form: captcha=false viewstate_len=16 event_validation_len=10");
  EXPECT_EQ(info[3], "POST " + base + std::string(CitiusFake::login_target));
  EXPECT_TRUE(info[4].starts_with("login response: HTTP 200 OK url=" + base + "/habilus/myhabilus/Entrada.aspx"))
      << info[4];
  // Cookies appear by name, without their values.
  EXPECT_TRUE(info[4].ends_with("login_page=false cookies=[ASP.NET_SessionId, FE077B72-BBD0-83c4-E1FD-98DC675FF342]"))
      << info[4];
  EXPECT_EQ(info[5], "GET " + base + "/habilus/myhabilus/Entrada.aspx");
  EXPECT_EQ(info[7], "Entrada.aspx check ok");
}

// Hiding a password by searching for it as typed fails once the page text has been cut, trimmed or
// had its white space collapsed. Each row brings about one of these changes.
TEST_F(Session, AnEchoedPasswordIsHiddenInEveryFormThePageShowsIt) {
  base::log::Capture log(base::log::Level::info);
  auto excerpt_of_refusal = [&] {
    // The prefix is 21 characters long, and what follows it is the excerpt. The first matching
    // message is returned, which is why the log is cleared before each row.
    for (const auto& message : log.messages())
      if (message.starts_with("login response body: ")) return message.substr(21);
    return std::string();
  };
  // Where a refusal text starts, in characters, in the logged excerpt of the answer.
  fake.update([](auto& s) { s.refusal_error = "MARK"; });
  ASSERT_FALSE(client.ensure_session_with({"ana.costa", "wrong"}));
  const std::string before = excerpt_of_refusal().substr(0, excerpt_of_refusal().find("MARK"));
  // Counts characters, not bytes: a UTF-8 continuation byte has 10 as its top two bits and is
  // skipped.
  const std::size_t start = std::count_if(before.begin(), before.end(), [](char c) { return (c & 0xC0) != 0x80; });
  // Keeps 396 - start well above zero; the type is unsigned, so a larger start would wrap round to
  // a huge filler length.
  ASSERT_LT(start, 300u);

  struct Case {
    const char* name;
    std::string password;
    std::string refusal;            // the page's error text, echoing the password
    std::vector<std::string> seen;  // what must appear nowhere
    std::string message;            // the refused login's text
  };
  // In the first row the filler ends at character 396 and the blank is character 397, so the first
  // three characters of the password fill places 398 to 400 and the rest is cut off. The whole
  // password is then nowhere in the excerpt, and its beginning would stay visible if the masking
  // came after the cut.
  const Case cases[] = {
      {"cut by the excerpt's 400 characters", "Qz9Kp7Wx", std::string(396 - start, 'x') + " Qz9Kp7Wx", {"Qz9"},
       std::string(396 - start, 'x') + " ***"},
      {"white space collapsed", "Qz9  Kp7", "senha Qz9  Kp7 errada", {"Qz9 Kp7", "Qz9  Kp7"}, "senha *** errada"},
      {"trimmed at the end of the text", "Qz9Kp7 ", "senha Qz9Kp7 ", {"Qz9Kp7"}, "senha ***"},
  };
  for (const Case& c : cases) {
    // Drops the messages of the previous row, including the probe with MARK, so that the excerpt
    // found below belongs to this login.
    log.clear();
    fake.update([&](auto& s) { s.refusal_error = c.refusal; });
    auto refused = client.ensure_session_with({"ana.costa", c.password});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    // Shows that an excerpt was logged at all; without one, finding no password in it would prove
    // nothing.
    ASSERT_FALSE(excerpt_of_refusal().empty()) << c.name;
    // Searches all captured messages, not just the excerpt, since the refusal text could be logged
    // elsewhere too.
    for (const auto& record : log.messages())
      for (const auto& secret : c.seen) EXPECT_EQ(record.find(secret), std::string::npos) << c.name << ": " << record;
  }
}

}  // namespace
