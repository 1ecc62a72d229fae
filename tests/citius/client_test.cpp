/*
 * Runs the client over HTTPS against a local fake platform and checks what it sends, what it
 * returns and which answers it refuses. Most tests follow one path: start the fake with the shared
 * test CA, register routes, build a client for it, make a request, then compare the result with
 * the requests the fake recorded. Cookies build up in a client from request to request, so cases
 * that must stay apart use a new client. Tests of status texts and log excerpts need no server.
 */
#include "src/citius/client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "tests/citius/platform.hpp"

namespace {

using namespace std::chrono_literals;
using kestrova::citius::CitiusClient;
using kestrova::citius::CitiusErrorCode;
using kestrova::citius::ClientSettings;
using kestrova::testing::CitiusFake;
using kestrova::testing::RecordedRequest;
using kestrova::testing::Reply;
using kestrova::testing::TestCa;

using citius_test::client_for;
using citius_test::test_ca;

TEST(CitiusClient, OnlyAnHttpsPlatformAddressIsAccepted) {
  for (const char* address : {"http://127.0.0.1:1", "ftp://x", "not a url", ""}) {
    ClientSettings settings;
    settings.base_url = address;
    auto client = CitiusClient::create(settings);
    ASSERT_FALSE(client) << address;
    EXPECT_EQ(client.error().code, CitiusErrorCode::Network);
    // Creation reports a bad address itself, before any request is made, under the same code as a
    // network failure.
    EXPECT_TRUE(client.error().message.starts_with("failed to create HTTP client: ")) << client.error().message;
  }
  // The default settings must pass the same check; a client that has not logged in has no session.
  auto product = CitiusClient::create();
  ASSERT_TRUE(product);
  EXPECT_TRUE(product->base_url().starts_with("https://"));
  EXPECT_FALSE(product->session_ok());
}

TEST(CitiusClient, ResolveUrl) {
  CitiusFake fake(test_ca());
  auto client = client_for(fake);
  const std::string base = fake.base_url();
  struct Case {
    std::string input;
    std::string expected;  // href, or the start of the error message
    bool ok;
  };
  // Input may be absolute, rooted or relative to the platform address, and existing escapes such
  // as %2D stay untouched. Failures carry the original input in the message, so a bad link found
  // in a page can be traced.
  const Case cases[] = {
      {"/habilus/myhabilus/Entrada.aspx", base + "/habilus/myhabilus/Entrada.aspx", true},
      {"https://other.example/x?y=1#f", "https://other.example/x?y=1#f", true},
      {"habilus/h.aspx?ID=P%2D1&UNO=S1", base + "/habilus/h.aspx?ID=P%2D1&UNO=S1", true},
      {"/a b\"c?w=a b\"<#frag", base + "/a%20b%22c?w=a%20b%22%3C#frag", true},
      {"/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f", base + "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f",
       true},
      {"/x\t\ny", base + "/xy", true},
      {"https://", "invalid URL https://: ", false},
      {"http://[::1", "invalid URL http://[::1: ", false},
  };
  for (const Case& c : cases) {
    auto url = client.resolve_url(c.input);
    if (c.ok) {
      ASSERT_TRUE(url) << c.input << ": " << url.error().message;
      EXPECT_EQ(url->href(), c.expected);
    } else {
      ASSERT_FALSE(url) << c.input;
      EXPECT_EQ(url.error().code, CitiusErrorCode::UnexpectedResponse);
      EXPECT_TRUE(url.error().message.starts_with(c.expected)) << url.error().message;
    }
  }
}

TEST(CitiusClient, RequestsCarryTheBrowserHeadersAndStatusIsNotJudged) {
  CitiusFake fake(test_ca());
  fake.server().route("GET", "/habilus/broken", Reply::text(500, "<h1>Erro</h1>", "text/html"));
  fake.server().route("GET", "/latin1",
                      Reply::text(200, "caf\xE9 \xC3\xA9", "text/html; charset=ISO-8859-1"));
  // The length is explicit because the text holds a NUL: eight characters, the NUL and \xFF make
  // 10, and a plain literal would stop at 8.
  fake.server().route("GET", "/doc", Reply::text(200, std::string("%PDF-1.4\0\xFF", 10), "application/pdf"));
  auto client = client_for(fake);

  auto broken = client.get_text("/habilus/broken");
  // A 500 answer is still a success here; callers have to look at status themselves.
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "<h1>Erro</h1>");
  EXPECT_EQ(broken->url, fake.base_url() + "/habilus/broken");

  auto latin = client.get_text("/latin1");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->body, "caf\xEF\xBF\xBD \xC3\xA9");  // decoded as UTF-8 whatever the declared charset

  auto bytes = client.get_bytes("/doc");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->bytes, std::string("%PDF-1.4\0\xFF", 10));
  EXPECT_EQ(bytes->status, 200);

  // Covers the page requests and the byte download alike, so both must send the same headers.
  for (const RecordedRequest& r : fake.requests()) {
    EXPECT_EQ(r.header("User-Agent"),
              "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(r.has_header("Accept"));
    EXPECT_FALSE(r.has_header("Referer"));
  }
}

TEST(CitiusClient, GzipBodiesAreDecoded) {
  // The test server compresses text answers for clients that accept gzip.
  CitiusFake fake(test_ca());
  // A long run of one letter compresses well, and comparing the whole body would expose compressed
  // or cut-off data.
  std::string page(20000, 'a');
  fake.server().route("GET", "/big", [&](const RecordedRequest&) { return Reply::text(200, page, "text/html"); });
  auto client = client_for(fake);
  auto answer = client.get_text("/big");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, page);
}

TEST(CitiusClient, PostFormEncodesFieldsInOrder) {
  CitiusFake fake(test_ca());
  fake.server().route("POST", "/form", Reply::text(200, "ok"));
  auto client = client_for(fake);
  // The fields are deliberately not in alphabetical order, and one is empty. Spaces become +, and
  // ~ and $ are escaped, while *, -, . and _ stay as they are.
  auto answer = client.post_form("/form", {{"b", "a b&c=d \xC3\xA9~"}, {"a", ""}, {"ctl00$x", "*-._"}});
  ASSERT_TRUE(answer);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "b=a+b%26c%3Dd+%C3%A9%7E&a=&ctl00%24x=*-._");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// A chain /hop/N -> /hop/N-1 -> ... -> /hop/0, each answer setting a cookie.
void route_chain(CitiusFake& fake, int status = 302) {
  fake.server().route("*", "/hop", [status](const RecordedRequest& r) {
    // The whole query is the number of hops left, and a missing query counts as 0.
    int n = std::stoi(r.query.value_or("0"));
    if (n == 0) return Reply::text(200, "end of chain");
    // Hop n sets a cookie named after n, so the names show which answers the client has already
    // processed.
    return Reply::redirect(status, "/hop?" + std::to_string(n - 1)).header("Set-Cookie", "c" + std::to_string(n) + "=v; path=/");
  });
}

TEST(CitiusClient, TenRedirectsAreFollowedWithCookiesAndRefererOnEveryHop) {
  CitiusFake fake(test_ca());
  route_chain(fake);
  auto client = client_for(fake);
  auto answer = client.get_text(fake.base_url() + "/hop?10#top");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "end of chain");
  EXPECT_EQ(answer->url, fake.base_url() + "/hop?0");

  auto seen = fake.requests();
  // The first request plus ten redirects.
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_FALSE(seen[0].has_header("Referer"));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Request i must name the page before it: for i = 1 that is /hop?10, without the #top of the
    // address first asked for. Its cookies run from c10 down to c(11 - i).
    EXPECT_EQ(seen[i].header("Referer"), fake.base_url() + "/hop?" + std::to_string(11 - i)) << i;
    // Every cookie set so far travels on this hop.
    for (std::size_t k = 0; k < i; ++k)
      EXPECT_EQ(CitiusFake::cookie(seen[i], "c" + std::to_string(10 - k)), "v") << i << " " << k;
  }
}

TEST(CitiusClient, RecordedHeadersAreTheValuesAsSent) {
  // Encoded text in a Referer or a cookie reaches the platform unchanged.
  CitiusFake fake(test_ca());
  fake.server().route("GET", "/start", Reply::redirect(302, "/end").header("Set-Cookie", "k=a%2Fb%20c; path=/"));
  fake.server().route("GET", "/end", Reply::text(200, "ok"));
  auto client = client_for(fake);
  ASSERT_TRUE(client.get_text("/start?ReturnUrl=%2fhabilus%2f"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The escapes must not be decoded or changed to upper case on the way out, nor in the Referer of
  // the next hop.
  EXPECT_EQ(seen[0].target, "/start?ReturnUrl=%2fhabilus%2f");
  EXPECT_EQ(seen[1].header("Referer"), fake.base_url() + "/start?ReturnUrl=%2fhabilus%2f");
  EXPECT_EQ(seen[1].header("Cookie"), "k=a%2Fb%20c");
}

TEST(CitiusClient, PagesTooLargeOrNestedTooDeepAreRefusedBeforeReading) {
  CitiusFake fake(test_ca());
  std::string deep;
  // The tags are never closed, so each one adds a level; the wide page has as many elements but
  // stays one level deep.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "<div>x</div>";
  fake.server().route("GET", "/habilus/myhabilus/h.aspx", [&](const RecordedRequest& r) {
    // One route serves both pages and picks by query.
    return Reply::text(200, r.query == std::optional<std::string>("deep") ? deep : wide, "text/html");
  });
  // One byte over the 16 MiB limit.
  fake.server().route("POST", "/habilus/Ajax/TreeElements.ashx",
                      [&](const RecordedRequest&) { return Reply::text(200, std::string(16 * 1024 * 1024 + 1, 'a'), "text/html"); });
  auto client = client_for(fake);

  auto refused = client.get_text("/habilus/myhabilus/h.aspx?deep");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(refused.error().message, "h.aspx answer refused: elements nested deeper than 512 levels");
  auto large = client.post_form("/habilus/Ajax/TreeElements.ashx", {});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "TreeElements.ashx answer refused: larger than 16 MiB");
  // Many elements side by side are an ordinary page.
  auto ordinary = client.get_text("/habilus/myhabilus/h.aspx?wide");
  ASSERT_TRUE(ordinary) << ordinary.error().message;
  // Document bytes are not pages.
  EXPECT_TRUE(client.get_bytes("/habilus/myhabilus/h.aspx?deep"));
}

TEST(CitiusClient, TheEleventhRedirectFails) {
  CitiusFake fake(test_ca());
  route_chain(fake);
  auto client = client_for(fake);
  auto answer = client.get_text("/hop?11");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(answer.error().message.starts_with("network error: ")) << answer.error().message;
  // Requests /hop?11 down to /hop?1 are sent; the redirect to /hop?0 would be the eleventh and is
  // not followed.
  EXPECT_EQ(fake.requests().size(), 11u);
}

TEST(CitiusClient, RedirectsRewriteMethodsAsBrowsersDo) {
  CitiusFake fake(test_ca());
  // The handler holds this by reference, so it can be filled in after the route is registered, as
  // long as that happens before the first request.
  std::string other;  // the same server under another origin
  fake.server().route("POST", "/to", [&](const RecordedRequest& r) {
    std::string where = r.query.value_or("");
    if (where == "302" || where == "303" || where == "301") return Reply::redirect(std::stoi(where), "/landing");
    if (where == "307") return Reply::redirect(307, "/landing");
    if (where == "308") return Reply::redirect(308, "/landing");
    if (where == "307-other") return Reply::redirect(307, other + "/landing");
    if (where == "302-other") return Reply::redirect(302, other + "/landing");
    if (where == "302-http") return Reply::redirect(302, "http://127.0.0.1:" + std::to_string(fake.server().port()) + "/landing");
    return Reply::text(400, "?");
  });
  fake.server().route("*", "/landing", [](const RecordedRequest& r) { return Reply::text(200, r.method + ":" + r.body); });
  other = fake.server().localhost_url("");
  auto client = client_for(fake);

  struct Case {
    const char* query;
    const char* result;  // body of the landing answer, or "" when refused
  };
  // 301, 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat it with the
  // form. A GET may therefore go to another origin, but 307-other would carry the form data there
  // and is refused. 302-http is refused because it leaves HTTPS.
  const Case cases[] = {
      {"301", "GET:"},        {"302", "GET:"}, {"303", "GET:"},       {"307", "POST:a=1"},
      {"308", "POST:a=1"},    {"302-other", "GET:"}, {"307-other", ""},  {"302-http", ""},
  };
  for (const Case& c : cases) {
    // Without this, the count of 1 below would include requests from earlier cases.
    fake.clear_requests();
    auto answer = client.post_form(std::string("/to?") + c.query, {{"a", "1"}});
    if (*c.result) {
      ASSERT_TRUE(answer) << c.query << ": " << answer.error().message;
      EXPECT_EQ(answer->body, c.result) << c.query;
    } else {
      ASSERT_FALSE(answer) << c.query;
      EXPECT_EQ(answer.error().code, CitiusErrorCode::Network);
      EXPECT_TRUE(answer.error().message.starts_with("network error: ")) << answer.error().message;
      EXPECT_EQ(fake.requests().size(), 1u) << "nothing may reach the other origin";
    }
  }
}

TEST(CitiusClient, AuthCookieCountsOnlyForTheBaseHostAndRootPath) {
  CitiusFake fake(test_ca());
  const std::string name(CitiusFake::auth_cookie);
  struct Case {
    std::string set_cookie;  // as the platform answers it on /habilus/myhabilus/login.aspx
    bool counts;
  };
  // The cookie counts when its path is exactly /, it has not expired and it belongs to the
  // platform's host. Without a path attribute it gets the folder of the answering page,
  // /habilus/myhabilus, and so fails. The last case names a domain the host does not belong to.
  const Case cases[] = {
      {name + "=v; path=/", true},
      {name + "=v; Path=/; Secure; HttpOnly", true},
      {name + "=v; path=/habilus", false},
      {name + "=v", false},  // default path: the page's folder
      {name + "=v; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT", false},
      {name + "=v; path=/; Max-Age=0", false},
      {"fe077b72-bbd0-83c4-e1fd-98dc675ff342=v; path=/", false},
      {name + "=v; path=/; domain=other.example", false},
  };
  for (const Case& c : cases) {
    fake.server().route("GET", "/habilus/myhabilus/set.aspx",
                        Reply::text(200, "ok").header("Set-Cookie", c.set_cookie));
    // A new client for each case, so a cookie accepted earlier cannot make a later case pass.
    auto client = client_for(fake);
    ASSERT_TRUE(client.get_text("/habilus/myhabilus/set.aspx"));
    EXPECT_EQ(client.has_auth_cookie(), c.counts) << c.set_cookie;
  }

  // Cookies a loopback platform cannot set: another host, already expired.
  auto client = client_for(fake);
  // The fields are tab-separated in the Netscape cookie file layout: domain, subdomain flag, path,
  // secure flag, expiry, name and value. Expiry 0 marks a session cookie, while 1000 is a moment
  // in 1970 and so already past.
  client.add_cookie_for_tests("other.example\tFALSE\t/\tFALSE\t0\t" + name + "\tv");
  client.add_cookie_for_tests("127.0.0.1\tFALSE\t/\tFALSE\t1000\t" + name + "\tv");
  EXPECT_FALSE(client.has_auth_cookie());
  client.add_cookie_for_tests("127.0.0.1\tFALSE\t/\tFALSE\t0\t" + name + "\tv");
  EXPECT_TRUE(client.has_auth_cookie());

  base::log::Capture log(base::log::Level::info);
  client.reset();
  EXPECT_FALSE(client.has_auth_cookie());
  client.log_page("probe", "meta", "<title>t</title>");
  // The page text is 7 + 1 + 8 = 16 bytes, and the empty jar after reset prints as (none).
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "probe: meta bytes=16 title=t login_page=false cookies=[(none)]"}));
}

TEST(CitiusClient, LogPageListsSortedCookieNamesAndNothingWhenInfoIsOff) {
  CitiusFake fake(test_ca());
  // The cookies arrive unsorted and one has a path that does not match /c, yet its name is still
  // listed.
  fake.server().route("GET", "/c", Reply::text(200, "ok")
                                       .header("Set-Cookie", "zeta=1; path=/")
                                       .header("Set-Cookie", "Alpha=2; path=/a")
                                       .header("Set-Cookie", "beta=3; path=/"));
  auto client = client_for(fake);
  ASSERT_TRUE(client.get_text("/c"));
  // A second beta on another host; the list must show the name once.
  client.add_cookie_for_tests("other.example\tFALSE\t/\tFALSE\t0\tbeta\tx");
  {
    // A warn capture leaves info disabled, so log_page must write nothing.
    base::log::Capture log(base::log::Level::warn);
    client.log_page("off", "m", "<title>x</title>");
    EXPECT_TRUE(log.records().empty());
  }
  base::log::Capture log(base::log::Level::info);
  // The title holds line breaks, a no-break space and double spaces, all of which must shrink to
  // single spaces. The two field names make this count as a login page. The logged size is that of
  // the raw body in bytes.
  const std::string body = "<html><title>\n  CITIUS\xC2\xA0 -  Entrada </title>txtUserName txtUserPass";
  client.log_page("page", "HTTP 200 OK url=u", body);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].target, "app_lib::citius::client");
  EXPECT_EQ(log.records()[0].message, "page: HTTP 200 OK url=u bytes=" + std::to_string(body.size()) +
                                          " title=CITIUS - Entrada login_page=true cookies=[Alpha, beta, zeta]");
}

TEST(CitiusClient, ResponseMetaAndStatusTexts) {
  using kestrova::citius::Exchange;
  struct Case {
    Exchange response;
    std::string expected;
  };
  // Header names match in any letter case, and the output order is fixed: content-type comes
  // before location even when it arrived after it. A value with characters outside ASCII is left
  // out, as the Server header of the 503 case shows, while a tab is kept.
  const Case cases[] = {
      {{"https://p/a", 200, {{"Content-Type", "text/html; charset=utf-8"}, {"Server", "IIS"}}, ""},
       "HTTP 200 OK url=https://p/a content-type=text/html; charset=utf-8 server=IIS"},
      {{"https://p/a", 302, {{"Location", "/b"}, {"content-type", "text/html"}}, ""},
       "HTTP 302 Found url=https://p/a content-type=text/html location=/b"},
      {{"https://p/a", 302, {{"Location", "/b"}}, ""}, "HTTP 302 Found url=https://p/a location=/b"},
      {{"https://p/a", 503, {{"CF-RAY", "8a\t1"}, {"Server", "caf\xC3\xA9"}}, ""},
       "HTTP 503 Service Unavailable url=https://p/a cf-ray=8a\t1"},
      {{"https://p/a", 299, {}, ""}, "HTTP 299 <unknown status code> url=https://p/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(kestrova::citius::response_meta(c.response), c.expected);
  EXPECT_EQ(kestrova::citius::status_with_reason(307), "307 Temporary Redirect");
}

TEST(CitiusClient, LogExcerptKeepsVisibleTextUpTo400Characters) {
  base::log::Capture log(base::log::Level::info);
  // Style and script contents are not visible text, whatever the case of the tag, so nothing
  // remains and the excerpt says (empty).
  kestrova::citius::log_excerpt("p", "<style>a{}</style><script>x()</script><SCRIPT>y</SCRIPT>");
  std::string words;
  for (int i = 0; i < 150; ++i) words += "\xC3\xA7\xC3\xA3 <b>x</b>";  // "çã x " repeated, 5 characters each
  kestrova::citius::log_excerpt("long", "<p>" + words + "</p>");
  kestrova::citius::log_excerpt("joined", "<table><tr><td>a</td><td>b</td></tr></table><p>c<i>d</i></p>");
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "p body: (empty)");
  // 400 characters / 5 per repeat = 80 repeats. Each repeat takes 7 bytes, so counting bytes would
  // cut the text far sooner. The space at the cut is kept.
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "\xC3\xA7\xC3\xA3 x ";
  EXPECT_EQ(messages[1], "long body: " + expected);
  // Every tag boundary separates words, even an inline one: c<i>d</i> becomes "c d".
  EXPECT_EQ(messages[2], "joined body: a b c d");
}

TEST(CitiusClient, TransportFailuresAreNetworkErrors) {
  CitiusFake fake(test_ca());
  fake.server().route("GET", "/hang", Reply::hanging());
  // The short timeout ends the request; the 20 second bound below leaves room for a slow machine
  // yet still catches a client that ignores the timeout.
  auto client = client_for(fake, 1s);
  auto start = std::chrono::steady_clock::now();
  auto hung = client.get_text("/hang");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(hung.error().message.starts_with("network error: ")) << hung.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  fake.server().release();

  // Nobody listens on the port any more.
  ClientSettings settings;
  {
    CitiusFake gone(test_ca());
    // The address outlives the fake, which stops at the end of this block.
    settings.base_url = gone.base_url();
  }
  settings.extra_roots_pem = test_ca().pem();
  auto closed = CitiusClient::create(settings);
  // Creating a client does not contact the platform, so the failure shows up at the first request.
  ASSERT_TRUE(closed);
  auto refused = closed->get_text("/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(refused.error().message.starts_with("network error: ")) << refused.error().message;

  // A certificate from a CA the client does not trust.
  settings.base_url = fake.base_url();
  // The server is still running and reachable, so the different CA is what makes this request
  // fail.
  settings.extra_roots_pem = TestCa::create("Another CA").pem();
  auto untrusting = CitiusClient::create(settings);
  ASSERT_TRUE(untrusting);
  auto tls = untrusting->get_text("/habilus/Erro.aspx");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().code, CitiusErrorCode::Network);
  EXPECT_TRUE(tls.error().message.starts_with("network error: ")) << tls.error().message;
}

}  // namespace
