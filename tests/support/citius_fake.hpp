#pragma once
// A substitute courts' platform for tests: an HTTPS server on 127.0.0.1 that
// answers the login page (with or without a captcha), the login post (setting
// or withholding the authentication cookie), the start page "Entrada.aspx" and
// the error page, from small fixture pages.
//
//   auto ca = kestrova::testing::TestCa::create();
//   kestrova::testing::CitiusFake fake(ca);
//   fake.update([](auto& s) { s.captcha = true; });
//   ... client at fake.base_url(), trusting ca.pem() ...
//   fake.requests();                       // every request, in order
//   fake.protected_route("GET", "/habilus/myhabilus/dp.aspx", handler);
//
// Pages that need a session answer without one as the platform does: a 302
// to the login page (or, with `no_session = login_page`, the login page
// itself with status 200). Further pages for other tests are added with
// protected_route or through server().
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/fake_https_server.hpp"

namespace kestrova::testing {

class CitiusFake {
public:
  static constexpr std::string_view login_path = "/habilus/myhabilus/login.aspx";
  static constexpr std::string_view login_target = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
  static constexpr std::string_view entrada_path = "/habilus/myhabilus/Entrada.aspx";
  static constexpr std::string_view erro_path = "/habilus/Erro.aspx";
  static constexpr std::string_view auth_cookie = "FE077B72-BBD0-83c4-E1FD-98DC675FF342";
  static constexpr std::string_view session_cookie = "ASP.NET_SessionId";
  static constexpr std::string_view viewstate = "/wEPDwUKLTE2MzA0";
  static constexpr std::string_view viewstate_generator = "C2EE9ABB";
  static constexpr std::string_view event_validation = "/wEdAAT9k2";

  // How a successful login sets the authentication cookie.
  enum class AuthCookie {
    root_path,     // Path=/
    other_path,    // Path=/habilus
    default_path,  // no Path attribute: the login page's folder
    none,          // not set at all
  };
  enum class NoSession { redirect_to_login, login_page };

  struct Settings {
    std::string username = "ana.costa";
    std::string password = "s3gr3d0 & ç=x";
    bool captcha = false;             // the login page asks for a captcha
    bool captcha_on_refusal = false;  // a refused login answers with a captcha
    // The text of the error element on a refused login; none: no element.
    std::optional<std::string> refusal_error = "Utilizador ou palavra-passe inválidos.";
    AuthCookie cookie = AuthCookie::root_path;
    bool login_redirects = true;  // success: 302 to Entrada.aspx; else 200 and a page
    bool viewstate = true;        // the login page carries __VIEWSTATE
    int login_page_status = 200;
    NoSession no_session = NoSession::redirect_to_login;
  };

  explicit CitiusFake(const TestCa& ca);
  CitiusFake(const CitiusFake&) = delete;
  CitiusFake& operator=(const CitiusFake&) = delete;

  std::string base_url() const { return server_.origin(); }
  FakeHttpsServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

  void update(const std::function<void(Settings&)>& change);
  Settings settings() const;

  // Every authentication cookie issued so far stops counting.
  void expire_sessions();
  // The values of every cookie the fake has set, for tests that make sure
  // none of them leaks.
  std::vector<std::string> issued_cookie_values() const;

  // A route that answers only with a live session.
  void protected_route(std::string method, std::string path, Handler handler);
  bool has_session(const RecordedRequest& request) const;

  // Fixture pages.
  static std::string login_page(bool captcha, bool viewstate, const std::optional<std::string>& error);
  static std::string entrada_page();
  static std::string erro_page();

  // A request's cookie by name, from its Cookie header.
  static std::optional<std::string> cookie(const RecordedRequest& request, std::string_view name);
  // A form body's fields in order, decoded.
  static std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body);

private:
  Reply login_get(const RecordedRequest& request);
  Reply login_post(const RecordedRequest& request);
  Reply without_session() const;
  std::string issue(std::string_view prefix);

  FakeHttpsServer server_;
  mutable std::mutex mutex_;
  Settings settings_;
  std::set<std::string> live_sessions_;
  std::vector<std::string> issued_;
  std::size_t counter_ = 0;
};

}  // namespace kestrova::testing
