// One origin everywhere: each probe address gives the URL parser's origin,
// and the local-content rule, the URL patterns and the access check over the
// real configuration all decide by that origin.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/url.hpp"
#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "framework/url_pattern.hpp"
#include "tests/config/built_context.hpp"

namespace {

struct Probe {
  std::string url;
  std::string origin;  // serialised; "null" when opaque
  bool local;          // local content (the frontend's origin or the content address)
  bool admitted;       // "email_sync" from the main window
};

std::string web_app() { return "https://" + std::string(config::build::web_app_host); }
std::string dev() { return std::string(config::build::dev_origin); }

std::vector<Probe> probes() {
  const std::string host(config::build::web_app_host);
  // The first letter of the host as a percent escape.
  const std::string escaped = fmt::format("%{:02X}{}", static_cast<unsigned char>(host[0]), host.substr(1));
  return {
      // Where the old framework parser already agreed.
      {web_app() + "/", web_app(), true, true},
      {"HTTPS://" + host + ":443/casos?x#y", web_app(), true, true},
      {"https://user:pw@" + host + "/", web_app(), true, true},
      {"https://" + host + ":8443/", web_app() + ":8443", false, false},
      {"http://" + host + "/", "http://" + host, false, false},
      {dev() + "/any", dev(), false, true},
      {"fwapp://localhost/index.html", "null", true, true},
      // Where it did not; the outcome changes only where the origin is
      // really the web application's.
      {"https://" + escaped + "/", web_app(), true, true},
      {"https:" + host, web_app(), true, true},
      {"https://0x7f.1:3001/", "https://127.0.0.1:3001", false, false},
      {"http://127.1:3001/", "http://127.0.0.1:3001", false, false},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example", false, false},
      {"http://[0:0::1]:3001/", "http://[::1]:3001", false, false},
  };
}

class OriginProbe : public ::testing::Test {
 protected:
  const fw::Context* ctx_ = &config_test::built_context();
};

TEST_F(OriginProbe, EveryCheckDecidesByTheParsersOrigin) {
  ASSERT_EQ(dev(), "http://localhost:3001") << "the table assumes the default development origin";
  const fw::LocalContentRule rule(ctx_->frontend_url, {});
  const auto web_app_pattern = fw::UrlPattern::parse(web_app() + "/*").value();
  const auto dev_pattern = fw::UrlPattern::parse(dev() + "/*").value();
  for (const Probe& p : probes()) {
    auto url = base::url::parse(p.url);
    ASSERT_TRUE(url) << p.url << ": " << url.error().message;
    const base::url::Origin origin = url->origin();
    EXPECT_EQ(origin.serialize(), p.origin) << p.url;
    EXPECT_EQ(web_app_pattern.matches(p.url), origin == ctx_->frontend_url.origin()) << p.url;
    EXPECT_EQ(dev_pattern.matches(p.url), origin == ctx_->development_url.origin()) << p.url;
    const fw::Caller caller = rule.classify(p.url);
    EXPECT_EQ(caller.local, p.local) << p.url;
    EXPECT_EQ(ctx_->authority->check("email_sync", "main", "main", caller).has_value(), p.admitted) << p.url;
  }
}

}  // namespace
