/*
 * Checks two ways of reading URLs and the encoders beside them. The parser normalises its input
 * the way browsers do and returns either a URL object or an error text; resolve builds on a parsed
 * base and gives the same kind of result. The raw functions work on the text as written, so letter
 * case and empty parts still matter there. The encoding tests cover which characters each set
 * escapes and how form fields are joined.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace url = base::url;

namespace {

TEST(Url, ParsesAndSerialisesAbsoluteUrls) {
  struct Case {
    const char* input;
    const char* href;
  };
  for (auto c : {
           Case{"https://Example.COM", "https://example.com/"},
           Case{"https://example.com:443/a", "https://example.com/a"},
           Case{"http://example.com:80/", "http://example.com/"},
           Case{"https://example.com:8443/a?b#c", "https://example.com:8443/a?b#c"},
           Case{"HTTPS://h/", "https://h/"},
           Case{"  https://h/x \n", "https://h/x"},
           Case{"https://h/a\tb\nc\rd", "https://h/abcd"},
           Case{"https:\\\\h\\a\\b", "https://h/a/b"},
           Case{"https:///h/x", "https://h/x"},
           Case{"https://h/a b\"c<d>e`f{g}h^", "https://h/a%20b%22c%3Cd%3Ee%60f%7Bg%7Dh%5E"},
           Case{"https://h/?a b\"c'd<e>", "https://h/?a%20b%22c%27d%3Ce%3E"},
           Case{"https://h/#a b\"c<d>`", "https://h/#a%20b%22c%3Cd%3E%60"},
           Case{"https://h/%2fhabilus%2f", "https://h/%2fhabilus%2f"},
           Case{"https://h/ã", "https://h/%C3%A3"},
           Case{"https://h/a/./b/../c", "https://h/a/c"},
           Case{"https://h/a/%2E%2e/b", "https://h/b"},
           Case{"https://h/a/..", "https://h/"},
           Case{"https://h/a/.", "https://h/a/"},
           Case{"https://h?", "https://h/?"},
           Case{"https://h#", "https://h/#"},
           Case{"https://u:p@h/", "https://u:p@h/"},
           Case{"https://a@b@h/", "https://a%40b@h/"},
           Case{"https://127.1/", "https://127.0.0.1/"},
           Case{"https://0x7f.0.0.1/", "https://127.0.0.1/"},
           Case{"https://1.2.3/", "https://1.2.0.3/"},
           Case{"https://0xfffffffffffffffffffz/", "https://0xfffffffffffffffffffz/"},
           Case{"https://%41pi.example/", "https://api.example/"},
           Case{"file:///home/a%20b/c d", "file:///home/a%20b/c%20d"},
           Case{"https://[0:0::1]:8080/", "https://[::1]:8080/"},
           Case{"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
           Case{"https://bücher.example/", "https://xn--bcher-kva.example/"},
           Case{"https://h:/", "https://h/"},
           Case{"kestrova://open/x?y", "kestrova://open/x?y"},
           Case{"mailto:a@b.pt", "mailto:a@b.pt"},
       }) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    // Stops the test before an error result is dereferenced.
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->href(), c.href);
  }
}

TEST(Url, RefusesBrokenUrlsWithTheParsersText) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Ports must fit in 16 bits, so 99999 fails just as a non-digit does. A host whose last label is
  // numeric is read as IPv4, which is why foo.0x10 is reported as a bad address and not as a name.
  for (auto c : {
           Case{"/relative", "relative URL without a base"},
           Case{"", "relative URL without a base"},
           Case{"https://", "empty host"},
           Case{"https://u@/", "empty host"},
           Case{"https://h:99999/", "invalid port number"},
           Case{"https://h:8a/", "invalid port number"},
           Case{"https://[::1/", "invalid IPv6 address"},
           Case{"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
           Case{"https://1.2.3.256/", "invalid IPv4 address"},
           Case{"https://h<x>/", "invalid domain character"},
           Case{"https://99999999999999999999/", "invalid IPv4 address"},
           Case{"https://foo.0x10/", "invalid IPv4 address"},
           Case{"https://a b/", "invalid domain character"},
       }) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    ASSERT_FALSE(u) << u->href();
    EXPECT_EQ(u.error().message, c.message);
  }
}

TEST(Url, ResolvesRelativeReferences) {
  // The base has a file name, a query and a fragment, so each case shows which of them survives.
  auto base = url::parse("https://tribunal.example/habilus/myhabilus/Login.aspx?x=1#top").value();
  struct Case {
    const char* reference;
    const char* href;
  };
  // A relative path replaces Login.aspx, and surplus ../ steps stop at the root. A lone query
  // keeps the path, a lone fragment keeps path and query, and an empty reference drops just the
  // fragment. A matching scheme without slashes is still relative. &amp; stays as it is, because
  // the reference is taken as URL text and not as HTML.
  for (auto c : {
           Case{"/habilus/myhabilus/Entrada.aspx", "https://tribunal.example/habilus/myhabilus/Entrada.aspx"},
           Case{"Entrada.aspx", "https://tribunal.example/habilus/myhabilus/Entrada.aspx"},
           Case{"../Ajax/TreeElements.ashx", "https://tribunal.example/habilus/Ajax/TreeElements.ashx"},
           Case{"../../../../x", "https://tribunal.example/x"},
           Case{"./", "https://tribunal.example/habilus/myhabilus/"},
           Case{"?q=2", "https://tribunal.example/habilus/myhabilus/Login.aspx?q=2"},
           Case{"#frag", "https://tribunal.example/habilus/myhabilus/Login.aspx?x=1#frag"},
           Case{"", "https://tribunal.example/habilus/myhabilus/Login.aspx?x=1"},
           Case{"//other.example/p", "https://other.example/p"},
           Case{"\\\\other.example\\p", "https://other.example/p"},
           Case{"https:Entrada.aspx", "https://tribunal.example/habilus/myhabilus/Entrada.aspx"},
           Case{"http://plain.example/", "http://plain.example/"},
           Case{"/a b?c d#e f", "https://tribunal.example/a%20b?c%20d#e%20f"},
           Case{"dp.aspx?w=AbC&amp;x=1", "https://tribunal.example/habilus/myhabilus/dp.aspx?w=AbC&amp;x=1"},
           Case{"\t/x\n", "https://tribunal.example/x"},
       }) {
    SCOPED_TRACE(c.reference);
    auto u = url::resolve(base, c.reference);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->href(), c.href);
  }
  // Two slashes announce a new host, so the base's host is not used to fill the gap.
  EXPECT_EQ(url::resolve(base, "//").error().message, "empty host");
}

TEST(Url, OriginAndRequestTarget) {
  auto u = url::parse("https://User:pw@Api.Example:8443/desktop/v1/path?document=a#f").value();
  // The origin leaves out the user info and uses the lower-cased host.
  EXPECT_EQ(u.origin().serialize(), "https://api.example:8443");
  EXPECT_EQ(u.path_and_query(), "/desktop/v1/path?document=a");
  EXPECT_EQ(u.port_or_default(), 8443);
  EXPECT_EQ(url::parse("https://h/").value().port_or_default(), 443);
  // A custom scheme has an opaque origin: it serialises as null and does not even equal the origin
  // of the same text parsed again.
  EXPECT_EQ(url::parse("kestrova://x").value().origin().serialize(), "null");
  EXPECT_FALSE(url::parse("kestrova://x").value().origin() == url::parse("kestrova://x").value().origin());
}

TEST(UrlRaw, SplitKeepsTheTextAsWritten) {
  // The trailing ?# gives a query and a fragment that are present but empty, which differs from
  // the absent ones in the next URL.
  auto p = url::split_raw("HTTPS://user:pw@Host:8443/a/b?#");
  EXPECT_EQ(p.scheme, "HTTPS");
  EXPECT_EQ(p.userinfo, "user:pw");
  EXPECT_EQ(p.host, "Host");
  EXPECT_EQ(p.port, "8443");
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.query, "");
  EXPECT_EQ(p.fragment, "");
  auto q = url::split_raw("https://h/p");
  EXPECT_FALSE(q.query);
  EXPECT_FALSE(q.fragment);
  EXPECT_FALSE(q.userinfo);
  auto r = url::split_raw("/only/path?x");
  EXPECT_FALSE(r.scheme);
  EXPECT_FALSE(r.authority);
  EXPECT_EQ(r.path, "/only/path");
}

TEST(UrlRaw, PlainHttpsCheck) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The check is stricter than the parser: an upper-case scheme, a missing host, any user info
  // (even an empty :@) and any fragment (even an empty one) fail, while an empty query passes.
  for (auto c : {
           Case{"https://api.example", true},
           Case{"https://api.example/desktop?x=1", true},
           Case{"https://api.example/?", true},
           Case{"https://api.example/#", false},
           Case{"https://api.example#x", false},
           Case{"https://u@api.example", false},
           Case{"https://:@api.example", false},
           Case{"HTTPS://api.example", false},
           Case{"http://api.example", false},
           Case{"https:///x", false},
           Case{"https:api.example", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url::is_plain_https(c.text), c.ok);
  }
}

TEST(UrlEncoding, PercentEncodeSetsUseUpperCaseHex) {
  struct Case {
    url::EncodeSet set;
    const char* input;
    const char* output;
  };
  using S = url::EncodeSet;
  // The sets differ in small ways: SpecialQuery escapes the apostrophe but Query does not, and
  // Form escapes ~ but keeps *, where Unreserved does the opposite. A space becomes %20 even for
  // Form; the plus sign comes from form_encode. Bytes outside ASCII are escaped one by one.
  for (auto c : {
           Case{S::Path, "a b/c?d#e", "a%20b/c%3Fd%23e"},
           Case{S::Query, "a b&c='d'", "a%20b&c='d'"},
           Case{S::SpecialQuery, "a b&c='d'", "a%20b&c=%27d%27"},
           Case{S::Fragment, "a b#c", "a%20b#c"},
           Case{S::Userinfo, "u:p@h/", "u%3Ap%40h%2F"},
           Case{S::Component, "AAk/x=+y&z 100%", "AAk%2Fx%3D%2By%26z%20100%25"},
           Case{S::Component, "receivedDateTime desc", "receivedDateTime%20desc"},
           Case{S::Path, "\xC3\xA3\x7F\x01", "%C3%A3%7F%01"},
           Case{S::Form, "a-b_c.d*e~f g", "a-b_c.d*e%7Ef%20g"},
           Case{S::Unreserved, "receivedDateTime lt 2025-07-01T00:00:00Z", "receivedDateTime%20lt%202025-07-01T00%3A00%3A00Z"},
           Case{S::Unreserved, "a-b_c.d~e*f+g/%", "a-b_c.d~e%2Af%2Bg%2F%25"},
       }) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(url::percent_encode(c.input, c.set), c.output);
  }
}

TEST(UrlEncoding, FormEncodingAndDecoding) {
  // An empty value still gets its equals sign, and pairs keep the order they were given in.
  EXPECT_EQ(url::form_encode({{"name", "a b&c=d"}, {"empty", ""}, {"ç", "€"}}),
            "name=a+b%26c%3Dd&empty=&%C3%A7=%E2%82%AC");
  EXPECT_EQ(url::form_encode(std::vector<std::pair<std::string, std::string>>{}), "");
  // Escapes decode with hex digits of either case; malformed or cut-off ones such as %zz and %4
  // are copied through.
  EXPECT_EQ(url::percent_decode("a%2fb%2F%C3%A3%zz%4"), "a/b/\xC3\xA3%zz%4");
  EXPECT_EQ(url::percent_decode("100%"), "100%");
}

}  // namespace
