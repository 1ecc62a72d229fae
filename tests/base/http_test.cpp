/*
 * Exercises the HTTPS client against a local server whose certificate comes from a CA made for the
 * test. The fixture's client() adds that CA to the trusted roots; tests of refusal build a Client
 * directly and leave it out or give another. Replies are either bound to a method and path or
 * queued in order, and the server records what reached it, so tests check both the caller's result
 * and the request as sent. Later tests look at the built-in roots without a server.
 */
#include "base/http.hpp"
#include "base/http_roots.hpp"
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tests/support/fake_https_server.hpp"
#include "tests/support/silent_listener.hpp"
#include "tests/support/test_ca.hpp"

using namespace std::chrono_literals;
using base::http::Client;
using base::http::ClientOptions;
using base::http::CookieJar;
using base::http::ErrorKind;
using base::http::ExtraRoots;
using base::http::Request;
using base::http::Trust;
using kestrova::testing::FakeHttpsServer;
using kestrova::testing::Reply;
using kestrova::testing::TestCa;

namespace {

// The CA has to be declared before the server, because members are built in that order and the
// server is made from it. Each test gets a fresh pair, so routes and counts do not carry over.
struct HttpTest : ::testing::Test {
  TestCa ca = TestCa::create();
  FakeHttpsServer server{ca};

  // Options vary by test while the test CA is always added.
  Client client(ClientOptions options = {}) { return Client(std::move(options), ExtraRoots{ca.pem()}); }
};

// A temporary file removed at the end of the test.
struct TempFile {
  std::string path;
  int fd = -1;
  TempFile() {
    // mkstemp writes the chosen name into this array, so it must be writable, and returns the file
    // already open.
    char name[] = "/tmp/kestrova-http-XXXXXX";
    fd = ::mkstemp(name);
    path = name;
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string read_all() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // pread takes its own offset, so the whole file is read even when a write has left the file
    // position at the end.
    while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, size_t(n));
      off += n;
    }
    return out;
  }
};

TEST_F(HttpTest, TestRootsAreTrustedOnlyWhenGiven) {
  server.route("GET", "/ok", Reply::text(200, "fine"));
  struct Case {
    const char* name;
    Trust trust;
    bool give_test_ca;
    bool ok;
  };
  // The first two rows show that the test CA is not trusted by itself. Without them the last two
  // could pass with a client that accepts any certificate.
  for (auto c : {Case{"system trust alone", Trust::System, false, false},
                 Case{"built-in roots alone", Trust::BuiltIn, false, false},
                 Case{"system trust + test CA", Trust::System, true, true},
                 Case{"built-in roots + test CA", Trust::BuiltIn, true, true}}) {
    SCOPED_TRACE(c.name);
    // Both branches use the same trust setting, so the added CA is the one difference between a
    // failing and a passing row.
    Client cl = c.give_test_ca ? client({.trust = c.trust}) : Client({.trust = c.trust});
    auto r = cl.send(Request::get(server.url("/ok")));
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "fine");
    } else {
      ASSERT_FALSE(r);
      // The kind matters as well as the failure: a refused certificate must not look like an
      // unreachable server.
      EXPECT_EQ(r.error().kind, ErrorKind::Certificate) << r.error().message;
    }
  }
}

TEST_F(HttpTest, TrustIsNeverTakenFromTheEnvironment) {
  TempFile pem;
  std::string ca_pem = ca.pem();
  ASSERT_EQ(::write(pem.fd, ca_pem.data(), ca_pem.size()), ssize_t(ca_pem.size()));
  const char* names[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"};
  // The two file variables point at the very CA that signed the server's certificate. If the
  // client obeyed either of them, the requests below would succeed.
  for (auto* n : names) ::setenv(n, n == std::string("SSL_CERT_DIR") ? "/tmp" : pem.path.c_str(), 1);
  for (auto trust : {Trust::System, Trust::BuiltIn}) {
    auto r = Client({.trust = trust}).send(Request::get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Certificate);
  }
  for (auto* n : names) ::unsetenv(n);
}

TEST_F(HttpTest, ProxyVariablesAreIgnored) {
  server.enqueue(Reply::text(200, "direct"));
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Port 1 on this machine stands for a proxy that does not answer, so a client that used it would
  // fail instead of getting "direct".
  for (auto* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  auto r = client().send(Request::get(server.url("/")));
  // Cleared before the checks, because a failed ASSERT returns at once and would leave the
  // variables set for later tests in this process.
  for (auto* n : names) ::unsetenv(n);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

TEST_F(HttpTest, AnotherCaIsRefused) {
  TestCa other = TestCa::create("Another Test CA");
  Client cl({}, ExtraRoots{other.pem()});
  auto r = cl.send(Request::get(server.url("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Certificate);
  // The handshake ends before any request is written, so the server has nothing to record.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, CertificateForAnotherNameIsRefused) {
  // The issuer is trusted here, so the name is the one thing wrong with this certificate. The loop
  // tries an address and a host name because the two are matched against different entries of a
  // certificate.
  FakeHttpsServer elsewhere(ca.issue({"other.example"}, {}));
  Client cl({}, ExtraRoots{ca.pem()});
  for (auto* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = cl.send(Request::get("https://" + std::string(host) + ":" + std::to_string(elsewhere.port()) + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Certificate) << r.error().message;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(HttpTest, HostNameAndIpAreBothCovered) {
  server.enqueue(Reply::text(200, "by name"));
  // Queued replies are used up in order, so the body tells which request got which answer.
  server.enqueue(Reply::text(200, "by address"));
  auto cl = client();
  auto by_name = cl.send(Request::get(server.localhost_url("/")));
  ASSERT_TRUE(by_name) << by_name.error().message;
  EXPECT_EQ(by_name->body, "by name");
  auto by_ip = cl.send(Request::get(server.url("/")));
  ASSERT_TRUE(by_ip) << by_ip.error().message;
  EXPECT_EQ(by_ip->body, "by address");
}

TEST_F(HttpTest, RedirectIsReturnedNotFollowed) {
  server.route("POST", "/login", Reply::redirect(302, "/home").header("Set-Cookie", "s=1; Path=/"));
  server.route("GET", "/home", Reply::text(200, "home"));
  auto r = client().send(Request::post(server.url("/login")).form({{"a", "b"}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/home");
  EXPECT_EQ(r->url, server.url("/login"));
  // One request means /home was never fetched. The caller receives the 302 with its location and
  // decides what to do next.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpTest, CookiesAreKeptPerHostInASharedJar) {
  auto jar = CookieJar::create();
  server.route("GET", "/set", Reply::redirect(302, "/next").header("Set-Cookie", "sid=v1; Path=/; Secure; HttpOnly"));
  // No Path is given, so the cookie belongs to the folder of the request, /deep, and is not sent
  // to /echo.
  server.route("GET", "/deep/set", Reply::text(200, "").header("Set-Cookie", "deep=v2"));
  server.route("GET", "/echo", [](const kestrova::testing::RecordedRequest& r) {
    return Reply::text(200, r.header("Cookie").value_or("(none)"));
  });
  auto first = client({.cookies = jar});
  auto second = client({.cookies = jar});  // another client on the same jar

  ASSERT_TRUE(first.send(Request::get(server.url("/set"))));  // stored from a redirect answer
  ASSERT_TRUE(first.send(Request::get(server.url("/deep/set"))));

  auto same_host = second.send(Request::get(server.url("/echo")));
  ASSERT_TRUE(same_host);
  EXPECT_EQ(same_host->body, "sid=v1");  // "deep" has the default path /deep
  auto other_host = second.send(Request::get(server.localhost_url("/echo")));
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->body, "(none)");

  auto all = jar->list();
  ASSERT_EQ(all.size(), 2u);
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(all[0].name, "deep");
  EXPECT_EQ(all[0].path, "/deep/");  // the default path keeps its final "/"
  EXPECT_EQ(all[1].name, "sid");
  EXPECT_EQ(all[1].domain, "127.0.0.1");
  // The cookie came without a Domain, so it is bound to this exact host.
  EXPECT_FALSE(all[1].include_subdomains);
  EXPECT_TRUE(all[1].secure);
  EXPECT_TRUE(all[1].http_only);
  // Zero means no expiry date was given: the cookie lasts for the session.
  EXPECT_EQ(all[1].expires, 0);

  auto root = base::url::parse(server.url("/")).value();
  auto deep = base::url::parse(server.url("/deep/page")).value();
  // The root page gets "sid" alone, while a page below /deep gets both cookies.
  EXPECT_EQ(jar->for_url(root).size(), 1u);
  EXPECT_EQ(jar->for_url(deep).size(), 2u);
  EXPECT_TRUE(jar->for_url(base::url::parse(server.localhost_url("/")).value()).empty());

  jar->clear();
  EXPECT_TRUE(jar->list().empty());
  // Clearing through the jar also takes effect for clients made earlier, as they use the jar
  // itself and not a snapshot.
  auto after = first.send(Request::get(server.url("/echo")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "(none)");
}

TEST_F(HttpTest, OneClientAndJarServeManyThreadsAtOnce) {
  auto jar = CookieJar::create();
  server.route("GET", "/set", [](const kestrova::testing::RecordedRequest& r) {
    // The query serves as both name and value: "?12" sets the cookie "c12=12".
    auto q = r.query.value_or("");
    return Reply::text(200, "").header("Set-Cookie", "c" + q + "=" + q + "; Path=/");
  });
  auto cl = client({.cookies = jar});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread t sends t*10+i, for example 70 to 73 for the last thread, so no two cookies share a
      // name. A count below 32 in the jar would mean that a store was lost. Listing between
      // requests makes readers meet writers.
      for (int i = 0; i < 4; ++i) {
        if (cl.send(Request::get(server.url("/set?" + std::to_string(t * 10 + i))))) ++ok;
        jar->list();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(jar->list().size(), 32u);
}

TEST_F(HttpTest, JarListsNoExpiredCookieAndTakesAddedLines) {
  auto jar = CookieJar::create();
  // The tab-separated fields are domain, subdomains, path, secure, expiry, name and value. Expiry
  // 0 marks a session cookie, which is why this one is kept.
  jar->add("127.0.0.1\tFALSE\t/\tFALSE\t0\tkept\t1");
  jar->add("127.0.0.1\tFALSE\t/\tFALSE\t1000\told\t1");  // expired in 1970
  jar->add("Set-Cookie: other=2; Domain=example.test; Path=/");
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& c : jar->list()) out.push_back(c.name);
    // Sorted, so the test does not depend on the jar's own order.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"kept", "other"}));
  server.route("GET", "/echo", [](const kestrova::testing::RecordedRequest& r) {
    return Reply::text(200, r.header("Cookie").value_or("(none)"));
  });
  auto r = client({.cookies = jar}).send(Request::get(server.url("/echo")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "kept=1");
}

TEST_F(HttpTest, WithoutAJarCookiesAreNeitherStoredNorSent) {
  server.route("GET", "/set", Reply::text(200, "").header("Set-Cookie", "sid=1; Path=/"));
  auto cl = client();
  ASSERT_TRUE(cl.send(Request::get(server.url("/set"))));
  // The answer to this path does not matter; the request is made to see which headers it carries.
  ASSERT_TRUE(cl.send(Request::get(server.url("/again"))));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].has_header("Cookie"));
}

TEST_F(HttpTest, TimeOutsFireOnAServerThatStopsAnswering) {
  struct Case {
    const char* name;
    Reply reply;
    base::http::Timeouts timeouts;
  };
  Reply stalled = Reply::text(200, std::string(1000, 'x'));
  // The reply announces 1000 characters and stops after ten. The wait then begins in the middle of
  // the body, not before the first byte.
  stalled.stall_after = 10;
  for (auto& c : {Case{"no answer, whole-request limit", Reply::hanging(), {.total = 700ms}},
                  Case{"no answer, inactivity limit", Reply::hanging(), {.inactivity = 1s}},
                  Case{"body stops, inactivity limit", stalled, {.inactivity = 1s}}}) {
    SCOPED_TRACE(c.name);
    // The path stays the same while each case puts its own reply behind it.
    server.route("GET", "/slow", c.reply);
    auto start = std::chrono::steady_clock::now();
    auto r = client({.timeouts = c.timeouts}).send(Request::get(server.url("/slow")));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
    // The limits are one second at most. Ten seconds leave room for a slow machine and still catch
    // a client that waits without end.
    EXPECT_LT(took, 10s);
  }
}

TEST(HttpTimeOut, ConnectTimeOutCoversTheTlsHandshake) {
  kestrova::testing::SilentListener silent;  // takes the connection, never answers the handshake
  // The TCP connection succeeds, so a limit on that step alone would never fire here. No roots are
  // passed because no certificate is ever shown.
  Client cl({.timeouts = {.connect = 700ms}});
  auto start = std::chrono::steady_clock::now();
  auto r = cl.send(Request::get("https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpTest, PerRequestTimeOutReplacesTheClients) {
  server.route("GET", "/slow", Reply::hanging());
  auto cl = client({.timeouts = {.total = 60s}});
  auto start = std::chrono::steady_clock::now();
  // The client's own 60 seconds would break the ten-second bound below, so passing it proves that
  // the request's 500 ms were used.
  auto r = cl.send(Request::get(server.url("/slow")).timeouts({.total = 500ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpTest, SensitiveHeaderNeverReachesTheLog) {
  // The capture starts before the first request and at the most talkative level, so anything
  // written at a lower level is seen too.
  base::log::Capture capture(base::log::Level::trace);
  server.enqueue(Reply::text(200, "ok").header("Set-Cookie", "sid=c00kie-value; Path=/"));
  server.enqueue(Reply::text(200, "ok"));
  auto jar = CookieJar::create();
  auto cl = client({.cookies = jar});
  auto r = cl.send(Request::post(server.url("/me?token=q1"))
                       .sensitive_header("Authorization", "Bearer s3cr3t-value")
                       .header("Prefer", "IdType=\"ImmutableId\"")
                       .form({{"password", "hunter2"}}));
  ASSERT_TRUE(r);
  ASSERT_TRUE(cl.send(Request::get(server.url("/again"))));
  // Checks that the cookie really travelled. If it had not been sent, its absence from the log
  // would prove nothing.
  EXPECT_EQ(server.requests().at(1).header("Cookie"), "sid=c00kie-value");
  std::string log;
  for (auto& rec : capture.records()) log += rec.target + " " + rec.message + "\n";
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer s3cr3t-value");
  // Header names and harmless values are still logged. This also shows that the capture works,
  // without which the searches for secrets would pass on an empty log.
  EXPECT_NE(log.find("Authorization"), std::string::npos) << log;
  EXPECT_NE(log.find("IdType"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("q1"), std::string::npos) << log;  // queries stay out too
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("c00kie"), std::string::npos) << log;
}

// Headers that always carry credentials stay out of the log even when a
// caller forgot to mark them.
TEST_F(HttpTest, CredentialHeadersNeverReachTheLogUnmarked) {
  base::log::Capture capture(base::log::Level::trace);
  server.enqueue(Reply::text(200, "ok"));
  // The first name is in lower case on purpose: credential headers must be recognised whatever
  // their case.
  auto r = client().send(Request::get(server.url("/"))
                             .header("authorization", "Bearer t0ken-a")
                             .header("Proxy-Authorization", "Basic t0ken-b")
                             .header("Cookie", "sid=t0ken-c")
                             .header("X-Trace", "visible"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.requests().at(0).header("Cookie"), "sid=t0ken-c");
  std::string log;
  for (auto& rec : capture.records()) log += rec.message + "\n";
  EXPECT_EQ(log.find("t0ken"), std::string::npos) << log;
  EXPECT_NE(log.find("Cookie"), std::string::npos) << log;
  // The counterpart to the secrets: an ordinary header keeps its value in the log.
  EXPECT_NE(log.find("visible"), std::string::npos) << log;
}

TEST_F(HttpTest, RequestIsSentAsBuilt) {
  server.enqueue(Reply::json(201, R"({"id":1})"));
  auto r = client({.user_agent = "Agent/1.0", .default_accept = false})
               .send(Request::post(server.url("/a%2Fb/c d?x=%20y&z"))
                         .form({{"name", "a b&c=d"}, {"empty", ""}, {"nã", "é"}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  // The escape already present stays as it is, neither decoded to a slash nor escaped again to
  // "%252F". The raw space has to be escaped.
  EXPECT_EQ(seen.path, "/a%2Fb/c%20d");
  // The query is passed on as written, including the "z" that has no value.
  EXPECT_EQ(seen.query, "x=%20y&z");
  // Form fields have rules of their own: a space becomes "+", "&" and "=" inside values are
  // escaped, an empty value keeps its "=", and other letters are escaped as UTF-8 bytes.
  EXPECT_EQ(seen.body, "name=a+b%26c%3Dd&empty=&n%C3%A3=%C3%A9");
  EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.header("User-Agent"), "Agent/1.0");
  // The client above was made with default_accept off, so no Accept header may be added on its
  // behalf.
  EXPECT_FALSE(seen.has_header("Accept"));
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST_F(HttpTest, DefaultsSendOnlyAccept) {
  server.enqueue(Reply::text(200, ""));
  // With default options the client adds an Accept header but does not announce an agent name or
  // compression.
  ASSERT_TRUE(client().send(Request::get(server.url("/"))));
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("Accept"), "*/*");
  EXPECT_FALSE(seen.has_header("User-Agent"));
  EXPECT_FALSE(seen.has_header("Accept-Encoding"));
  EXPECT_FALSE(seen.has_header("Cookie"));
}

TEST_F(HttpTest, GzipBodiesAreDecoded) {
  std::string text(5000, 'k');
  server.route("GET", "/page", Reply::text(200, text, "text/html"));
  auto r = client({.accept_gzip = true}).send(Request::get(server.url("/page")));
  ASSERT_TRUE(r) << r.error().message;
  // The option has to show in the request as well, since a server may compress just what the
  // client says it accepts.
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r->body, text);
}

TEST_F(HttpTest, FileUploadSendsExactlyTheRecordedSize) {
  TempFile f;
  ASSERT_EQ(::write(f.fd, "hello", 5), 5);
  server.route("PUT", "/upload", Reply::text(200, ""));
  auto cl = client();
  // The size is given beside the descriptor so that it can be compared with the file before
  // anything is sent.
  auto r = cl.send(Request::put(server.url("/upload")).upload_file(f.fd, 5, "application/pdf").header("If-Match", "\"r1\""));
  ASSERT_TRUE(r) << r.error().message;
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.header("Content-Length"), "5");
  EXPECT_EQ(seen.header("Content-Type"), "application/pdf");
  EXPECT_EQ(seen.header("If-Match"), "\"r1\"");
  // The length is known in advance, so the body goes out with Content-Length and not in chunks.
  EXPECT_FALSE(seen.has_header("Transfer-Encoding"));

  // The file changed size since it was recorded: nothing is sent.
  auto changed = cl.send(Request::put(server.url("/upload")).upload_file(f.fd, 4));
  ASSERT_FALSE(changed);
  // Five bytes in the file against four promised. The error comes before the transfer, so the
  // count below still shows the first upload alone.
  EXPECT_EQ(changed.error().kind, ErrorKind::Body);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpTest, DownloadStreamsTheBodyToAFile) {
  std::string content;
  // The letters repeat every 26 characters, so a lost or swapped block would normally break the
  // pattern, which a single repeated letter would hide.
  for (int i = 0; i < 20000; ++i) content += char('a' + i % 26);
  server.route("GET", "/file", Reply::text(200, content, "application/octet-stream"));
  TempFile f;
  auto r = client().download(Request::get(server.url("/file")), f.fd);
  ASSERT_TRUE(r) << r.error().message;
  // The bytes go to the descriptor and are not kept in memory as well; the response reports just
  // their number.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->body_size, content.size());
  EXPECT_EQ(f.read_all(), content);
}

TEST_F(HttpTest, UnsafeRequestsAreRefusedBeforeSending) {
  auto cl = client();
  struct Case {
    const char* name;
    Request request;
  };
  // Each row breaks one rule. The line break in a value would start a second header, and
  // Content-Length and connection belong to the client, which frames the message itself. A builder
  // call does not fail: the error comes from send.
  for (auto& c : {Case{"plain http", Request::get("http://127.0.0.1:" + std::to_string(server.port()) + "/")},
                  Case{"not a URL", Request::get("not a url")},
                  Case{"CR LF in a value", Request::get(server.url("/")).header("X-A", "1\r\nX-B: 2")},
                  Case{"bad header name", Request::get(server.url("/")).header("X A", "1")},
                  Case{"bad method", Request("GE T", server.url("/"))},
                  Case{"framing header", Request::put(server.url("/")).header("Content-Length", "3").body("abc")},
                  Case{"hop-by-hop header", Request::get(server.url("/")).header("connection", "close")}}) {
    SCOPED_TRACE(c.name);
    auto r = cl.send(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
  }
  // Zero requests prove that the check runs before sending and not after the server has answered.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, ProgressIsReportedAndCanCancel) {
  std::string content(300000, 'p');
  server.route("GET", "/big", Reply::text(200, content, "application/octet-stream"));
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  auto r = client().send(Request::get(server.url("/big")).progress([&](const base::http::Progress& p) {
    // The variables keep the values of the last call, which has to report the complete body.
    last = p.received;
    total = p.receive_total;
    return true;
  }));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(last, content.size());
  EXPECT_EQ(total, content.size());

  auto cancelled = client().send(Request::get(server.url("/big")).progress([](const base::http::Progress& p) {
    // Returns true while nothing has arrived and false from the first received byte on, so the
    // transfer is stopped once it is under way.
    return p.received == 0;
  }));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
}

TEST_F(HttpTest, ConnectionRefusedIsAConnectError) {
  int port = server.port();
  auto cl = client();
  {
    // A port nobody listens on: take one from a server that is gone.
    TestCa ca2 = TestCa::create();
    // Held by a pointer inside the block so that the server is gone at its end and the port is
    // closed before the request is made.
    auto gone = std::make_unique<FakeHttpsServer>(ca2);
    port = gone->port();
  }
  auto r = cl.send(Request::get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Connect) << r.error().message;
}

TEST(HttpBuiltinRoots, HoldThePublicBundle) {
  auto pem = base::http::builtin_roots_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  // A lower bound and not an exact size, so a changed set of roots does not break the test.
  EXPECT_GT(pem.size(), 10000u);
}

// The built-in roots are the public ones Debian ships, whatever CAs the
// build machine's administrator added to its own trust.
TEST(HttpBuiltinRoots, LeaveOutLocallyAddedAuthorities) {
  // Certificates are compared in their binary form, because the same one can be wrapped or
  // commented differently as PEM text.
  auto der_of = [](std::string_view pem) {
    std::vector<std::string> out;
    // The BIO reads straight from the caller's bytes without a copy, so they must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      unsigned char* der = nullptr;
      // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to release
      // it with OPENSSL_free.
      int n = i2d_X509(cert, &der);
      out.emplace_back(reinterpret_cast<char*>(der), size_t(n));
      OPENSSL_free(der);
      X509_free(cert);
    }
    BIO_free(bio);
    // The loop ends when no further certificate is found, which leaves an entry in OpenSSL's error
    // queue. Left there, it could be taken for the failure of a later call.
    ERR_clear_error();
    return out;
  };
  auto builtin = der_of(base::http::builtin_roots_pem());
  // Without this check an empty list would let every comparison below pass.
  ASSERT_GT(builtin.size(), 50u);
  std::error_code ec;
  // With an error code the iterator does not throw when the folder is missing. The loop then has
  // no entries and the test passes, as nothing was added locally.
  for (auto& entry : std::filesystem::recursive_directory_iterator("/usr/local/share/ca-certificates", ec)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& der : der_of(pem))
      EXPECT_EQ(std::count(builtin.begin(), builtin.end(), der), 0) << entry.path();
  }
}

TEST(HttpBuiltinRoots, StoreForDirectTlsUsers) {
  TestCa ca = TestCa::create();
  auto leaf = ca.issue();
  // Takes over the store and frees it after a single check, so each call needs a new one. The
  // context is freed first because it refers to the store.
  auto verifies = [&](X509_STORE* store) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // No intermediate certificates are passed, so the issuer of the leaf has to be in the store
    // itself.
    X509_STORE_CTX_init(ctx, store, leaf.cert(), nullptr);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  };
  X509_STORE* builtin = base::http::new_builtin_store();
  ASSERT_NE(builtin, nullptr);
  // The control: the leaf fails against the public roots alone, so the success further down is
  // owed to the added CA.
  EXPECT_FALSE(verifies(builtin));
  X509_STORE* with_test_ca = base::http::new_builtin_store(ca.pem());
  ASSERT_NE(with_test_ca, nullptr);
  EXPECT_TRUE(verifies(with_test_ca));
  // Extra text without a certificate gives null rather than a store that quietly lacks the root
  // the caller asked for.
  EXPECT_EQ(base::http::new_builtin_store("no certificate here"), nullptr);
}

TEST(HttpReasonPhrase, StandardTable) {
  EXPECT_EQ(base::http::reason_phrase(200), "OK");
  EXPECT_EQ(base::http::reason_phrase(302), "Found");
  // A code without a standard phrase gives an empty text, not an error.
  EXPECT_EQ(base::http::reason_phrase(599), "");
}

}  // namespace
