#include "framework/url_pattern.hpp"

#include <gtest/gtest.h>

namespace fw {
namespace {

struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
};

class UrlPatternMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(UrlPatternMatch, AcceptsOrRefusesTheAddress) {
  const auto& c = GetParam();
  auto pattern = UrlPattern::parse(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches) << c.pattern << " vs " << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, UrlPatternMatch,
    testing::Values(
        // The origin alone and the origin with "/*" accept every path, query
        // and fragment of that origin.
        MatchCase{"https://app.example", "https://app.example/", true},
        MatchCase{"https://app.example", "https://app.example/casos/7?x=1#top", true},
        MatchCase{"https://app.example", "https://app.example", true},
        MatchCase{"https://app.example/", "https://app.example/deep/path?q", true},
        MatchCase{"https://app.example/*", "https://app.example/casos/7?x=1#top", true},
        MatchCase{"https://app.example/*", "https://app.example/", true},
        // The default port only, however written.
        MatchCase{"https://app.example", "https://app.example:443/a", true},
        MatchCase{"https://app.example", "https://app.example:8443/a", false},
        MatchCase{"https://app.example:443", "https://app.example/a", true},
        // Scheme, host and explicit port are exact.
        MatchCase{"https://app.example", "http://app.example/", false},
        MatchCase{"https://app.example", "https://sub.app.example/", false},
        MatchCase{"https://app.example", "https://app.example.evil/", false},
        MatchCase{"https://app.example", "https://evil.example\\@app.example/", false},
        MatchCase{"https://app.example", "https://APP.example/", true},
        MatchCase{"http://localhost:3001", "http://localhost:3001/any?q#f", true},
        MatchCase{"http://localhost:3001/*", "http://localhost:3001/", true},
        MatchCase{"http://localhost:3001", "http://localhost:3002/", false},
        MatchCase{"http://localhost:3001", "http://localhost/", false},
        MatchCase{"http://localhost:3001", "http://127.0.0.1:3001/", false},
        // An explicit path, query or fragment is kept.
        MatchCase{"https://a.example/docs/*", "https://a.example/docs/x", true},
        MatchCase{"https://a.example/docs/*", "https://a.example/other", false},
        MatchCase{"https://a.example/p?x=1", "https://a.example/p?x=2", false},
        MatchCase{"https://a.example/p?x=1", "https://a.example/p?x=1#any", true},
        MatchCase{"https://*.example", "https://a.example/", true},
        // An address that does not parse matches nothing.
        MatchCase{"https://app.example", "not a url", false},
        MatchCase{"https://app.example", "https://app.example:99999/", false}));

TEST(UrlPattern, RefusesSyntaxItDoesNotImplement) {
  for (const char* text : {
           "https://app.example/:id",       // named part
           "https://app.example/(.*)",      // regular expression group
           "https://app.example/{a}?",      // group with modifier
           "https://app.example/a+",        // modifier
           "https://user@app.example",      // user info
           "https://app.example:port",      // port that is not digits
           "https://app.example:99999999999999999999",  // port beyond any integer
           "https://[::1]:3001",            // IPv6 host
           "https://",                      // no host
           "app.example/*",                 // no scheme
           "mailto:*",                      // no authority
           "https://app.example/a b",       // blank
       }) {
    auto parsed = UrlPattern::parse(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
    }
  }
}

}  // namespace
}  // namespace fw
