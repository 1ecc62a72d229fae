/*
 * Imitates a web portal with a login form, cookie sessions and a page behind the login. Fetching
 * the form hands out a session cookie, and posting the right credentials issues an auth value that
 * is remembered as live and sent back as a cookie. The protected page is shown only to requests
 * carrying a live value. Tests change the settings between requests to vary status, page parts,
 * cookie path and refusals. Settings, live sessions and issued values share one mutex.
 */
#include "tests/support/citius_fake.hpp"

#include <fmt/format.h>

#include "base/html.hpp"
#include "base/url.hpp"

namespace kestrova::testing {

namespace {

std::string escaped(std::string_view text) { return base::html::escape_text(text); }

Reply html(int status, std::string body) { return Reply::text(status, std::move(body), "text/html; charset=utf-8"); }

}  // namespace

CitiusFake::CitiusFake(const TestCa& ca) : server_(ca) {
  server_.route("GET", std::string(login_path), [this](const RecordedRequest& r) { return login_get(r); });
  server_.route("POST", std::string(login_path), [this](const RecordedRequest& r) { return login_post(r); });
  protected_route("GET", std::string(entrada_path), [](const RecordedRequest&) { return html(200, entrada_page()); });
  server_.route("GET", std::string(erro_path), [](const RecordedRequest&) { return html(200, erro_page()); });
}

// The callback runs with mutex_ held, so it must only touch the Settings it is given; calling
// settings() from it would deadlock.
void CitiusFake::update(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
}

// Returns a copy, so a handler works on one consistent state even if a test changes the settings
// meanwhile.
CitiusFake::Settings CitiusFake::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void CitiusFake::expire_sessions() {
  std::lock_guard lock(mutex_);
  // Only the live set is emptied. Issued values stay listed, and clients keep cookies that no
  // longer work.
  live_sessions_.clear();
}

std::vector<std::string> CitiusFake::issued_cookie_values() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::string CitiusFake::issue(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  // One counter serves both prefixes, so no value repeats: a first visit gives "sid0001Q7x9Zk2"
  // and the login after it "auth0002Q7x9Zk2".
  std::string value = fmt::format("{}{:04}Q7x9Zk2", prefix, ++counter_);
  issued_.push_back(value);
  return value;
}

bool CitiusFake::has_session(const RecordedRequest& request) const {
  auto value = cookie(request, auth_cookie);
  std::lock_guard lock(mutex_);
  return value && live_sessions_.contains(*value);
}

void CitiusFake::protected_route(std::string method, std::string path, Handler handler) {
  server_.route(std::move(method), std::move(path), [this, handler](const RecordedRequest& r) {
    // The session is checked on each request, so expiring the sessions takes effect at once
    // without changing the routes.
    return has_session(r) ? handler(r) : without_session();
  });
}

// A missing session shows either as the login form with status 200 or as a redirect to it, so a
// client cannot rely on the status alone.
Reply CitiusFake::without_session() const {
  if (settings().no_session == NoSession::login_page) return html(200, login_page(false, true, std::nullopt));
  return Reply::redirect(302, "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2fmyhabilus%2fEntrada.aspx");
}

Reply CitiusFake::login_get(const RecordedRequest& request) {
  Settings s = settings();
  Reply reply = html(s.login_page_status, login_page(s.captcha, s.viewstate, std::nullopt));
  // A client that already sends the session cookie keeps it; only a first visit gets a new one.
  if (!cookie(request, session_cookie))
    reply.header("Set-Cookie", std::string(session_cookie) + "=" + issue("sid") + "; path=/; HttpOnly");
  return reply;
}

Reply CitiusFake::login_post(const RecordedRequest& request) {
  Settings s = settings();
  std::string user, pass;
  // Only these two fields are looked at. If a name appears twice, the last value wins.
  for (auto& [name, value] : form_fields(request.body)) {
    if (name == "txtUserName") user = value;
    if (name == "txtUserPass") pass = value;
  }
  // A refusal is also a 200 page and sets no cookie. The captcha may appear only now, through its
  // own setting.
  if (user != s.username || pass != s.password)
    return html(200, login_page(s.captcha_on_refusal, true, s.refusal_error));

  // issue takes mutex_ itself, so it has to run before the lock below.
  std::string value = issue("auth");
  {
    std::lock_guard lock(mutex_);
    live_sessions_.insert(value);
  }
  Reply reply = s.login_redirects ? Reply::redirect(302, std::string(entrada_path))
                                  : html(200, "<html><head><title>CITIUS</title></head><body>Bem-vindo</body></html>");
  std::string set = std::string(auth_cookie) + "=" + value;
  // The value is live in every case; the setting decides only how the client learns of it. Without
  // a path attribute the client derives the path from the request URL, and with none the login
  // looks successful but later requests carry no session.
  switch (s.cookie) {
    case AuthCookie::root_path: reply.header("Set-Cookie", set + "; path=/; HttpOnly"); break;
    case AuthCookie::other_path: reply.header("Set-Cookie", set + "; path=/habilus; HttpOnly"); break;
    case AuthCookie::default_path: reply.header("Set-Cookie", set + "; HttpOnly"); break;
    case AuthCookie::none: break;
  }
  return reply;
}

std::string CitiusFake::login_page(bool captcha, bool viewstate_input, const std::optional<std::string>& error) {
  std::string page =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">\n"
      "<html><head><title>CITIUS - Autentica\xC3\xA7\xC3\xA3o</title></head><body>\n"
      "<form method=\"post\" action=\"login.aspx?ReturnUrl=%2fhabilus%2f\" id=\"form1\">\n";
  if (viewstate_input)
    page += fmt::format("<input type=\"hidden\" name=\"__VIEWSTATE\" id=\"__VIEWSTATE\" value=\"{}\">\n", viewstate);
  page += fmt::format(
      "<input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"{}\">\n"
      "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"{}\">\n"
      "<label>Utilizador</label><input name=\"txtUserName\" type=\"text\" id=\"txtUserName\">\n"
      "<label>Palavra-passe</label><input name=\"txtUserPass\" type=\"password\" id=\"txtUserPass\">\n",
      viewstate_generator, event_validation);
  if (captcha)
    page +=
        "<img id=\"imgCaptcha\" src=\"/habilus/myhabilus/Captcha.ashx\">"
        "<input name=\"txtCaptcha\" type=\"text\">\n";
  page += "<input type=\"image\" name=\"ImBtnLogin\" src=\"img/entrar.gif\">\n";
  // The error element is present even without an error, just empty, so its presence alone does not
  // mean a refusal.
  page += "<span id=\"lblError\" class=\"erro\">" + (error ? escaped(*error) : std::string()) + "</span>\n";
  page += "<script>document.getElementById('txtUserName').focus();</script>\n</form></body></html>\n";
  return page;
}

std::string CitiusFake::entrada_page() {
  return "<html><head><title>CITIUS - \xC3\x81rea Reservada</title>"
         "<style>body { font: 12px sans-serif; }</style></head>"
         "<body><div id=\"menu\"><a href=\"myhabilus.aspx\">Processos</a></div>"
         "<h1>Bem-vindo, Dr.\xC2\xAA Ana Costa</h1></body></html>";
}

std::string CitiusFake::erro_page() {
  return "<html><head><title>CITIUS - Erro inesperado</title></head>"
         "<body><p>N\xC3\xA3o foi poss\xC3\xADvel processar o pedido.</p></body></html>";
}

std::optional<std::string> CitiusFake::cookie(const RecordedRequest& request, std::string_view name) {
  auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    // The whole name must match, and only the first "=" splits, so a value may contain more of
    // them. In "a=1; b=x=y" the cookie b is "x=y".
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> CitiusFake::form_fields(std::string_view body) {
  auto decode = [](std::string_view text) {
    // Pluses become spaces before the percent decoding, so an encoded "%2B" still comes out as a
    // real plus. In the other order it would turn into a space.
    std::string plus(text);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return base::url::percent_decode(plus);
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    std::size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    std::size_t eq = pair.find('=');
    // A field without "=" is kept with an empty value: "a=1&b" gives a with "1" and b with "".
    if (eq == std::string_view::npos)
      out.emplace_back(decode(pair), "");
    else
      out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace kestrova::testing
