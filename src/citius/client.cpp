/*
 * Logs in to the CITIUS site, keeps the session in a cookie jar and fetches pages as text or
 * bytes. Requests pass through exchange(), which follows redirects itself under strict rules; page
 * texts are then checked for size and nesting before they are decoded or parsed. ensure_session()
 * loads the credentials and reuses a session only after the start page confirms it, otherwise
 * login() fetches the form and posts it back. The jar is shared with the HTTP client, so cookies
 * set by answers are visible here. Log and error texts made during login have the password masked.
 */
#include "src/citius/client.hpp"

#include <algorithm>

#include "base/html.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "src/citius/html.hpp"

#ifndef KESTROVA_CITIUS_BASE_URL
// A build may define another address beforehand; CitiusClient::create() still refuses one that is
// not https.
#define KESTROVA_CITIUS_BASE_URL "https://www.citius.mj.pt"
#endif

namespace kestrova::citius {

std::string_view default_base_url() { return KESTROVA_CITIUS_BASE_URL; }

namespace {

using Code = CitiusErrorCode;
using base::log::Level;

// Other 3xx answers, such as 304, are not followed and reach the caller as they are.
bool is_followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

CitiusError network_failure(std::string_view url, std::string_view reason) {
  return CitiusError::create(Code::Network, "network error: request to " + std::string(url) + " failed: " +
                                                std::string(reason));
}

// Guards the log line: a header value with a control character or a non-ASCII byte is left out of
// it. The unsigned parameter matters, as bytes from 0x80 up could otherwise compare as negative
// numbers.
bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Page text may echo what was typed; the password never reaches a log or an
// error text. A page shows it trimmed (element texts) or with its runs of
// white space collapsed (titles, excerpts), so those forms are hidden too.
std::string masked(std::string text, std::string_view secret) {
  const std::string forms[] = {std::string(secret), std::string(base::text::trim(secret)),
                               html::normalize_whitespace(secret)};
  for (const std::string& form : forms) {
    // An empty form would match at every position and the loop below would never end. It also
    // makes an empty secret mean "nothing to mask".
    if (form.empty()) continue;
    std::size_t pos = 0;
    while ((pos = text.find(form, pos)) != std::string::npos) {
      text.replace(pos, form.size(), "***");
      // Continues behind the inserted stars. With the secret "*", "a*b" becomes "a***b" and the
      // search resumes at "b"; otherwise it would match its own stars forever.
      pos += 3;
    }
  }
  return text;
}

// Cuts after count code points, never inside a UTF-8 sequence. Bytes of the form 10xxxxxx continue
// a character and are not counted: for "ação" and 2, the cut falls at byte 3, where the third
// character starts, and gives "aç".
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

void log_excerpt_masked(std::string_view label, std::string_view body, std::string_view secret) {
  // Checked first, so that no page is parsed for a line that would not be written.
  if (!base::log::enabled(Level::info, log_target)) return;
  // Style and script blocks are removed before parsing, since their contents would otherwise count
  // as page text and use up the excerpt.
  std::string stripped = html::strip_tag_block(html::strip_tag_block(body, "style"), "script");
  auto document = base::html::Document::parse(stripped);
  // Hidden before the cut, so that no start of the password survives at the end.
  std::string text = masked(html::normalize_whitespace(base::html::joined_text(document.document(), " ")), secret);
  std::string excerpt = first_characters(text, 400);
  base::log::info(log_target, "{} body: {}", label, excerpt.empty() ? "(empty)" : excerpt);
}

}  // namespace

// Returns the first match when a header is repeated, and nullopt when there is none.
std::optional<std::string> Exchange::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (base::text::equals_ignore_ascii_case(n, name)) return v;
  return std::nullopt;
}

CitiusError map_network(std::string_view url, const base::http::Error& error) {
  return network_failure(url, error.message);
}

// Gives "404 Not Found" for a known code and puts "<unknown status code>" after the number for one
// without a phrase.
std::string status_with_reason(std::uint16_t status) {
  std::string_view reason = base::http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? "<unknown status code>" : std::string(reason));
}

std::string response_meta(const Exchange& response) {
  std::string out = "HTTP " + status_with_reason(response.status) + " url=" + response.url;
  // A fixed list of names, so Set-Cookie and its values stay out of the log. Absent headers are
  // simply left out.
  for (const char* name : {"content-type", "server", "location", "cf-ray"}) {
    auto value = response.header(name);
    if (value && is_plain_header_text(*value)) out += " " + std::string(name) + "=" + *value;
  }
  return out;
}

// For pages fetched when no password is at hand: the empty secret turns masking off. During a
// login log_excerpt_masked() has to be used directly.
void log_excerpt(std::string_view label, std::string_view body) { log_excerpt_masked(label, body, {}); }

Result<void> check_page_cost(std::string_view page, std::string_view body) {
  // The size comes first because it bounds the work of the nesting scan after it. Both limits are
  // inclusive: a body of exactly the maximum size passes.
  if (body.size() > max_page_bytes)
    return fail(Code::UnexpectedResponse, std::string(page) + " answer refused: larger than 16 MiB");
  if (base::html::nests_deeper_than(body, max_page_depth))
    return fail(Code::UnexpectedResponse,
                std::string(page) + " answer refused: elements nested deeper than 512 levels");
  return {};
}

std::string page_path(std::string_view page, std::string_view id, std::optional<std::string_view> uno) {
  using base::url::EncodeSet;
  // Encoding keeps the id within its own parameter: "1&UNO=2" becomes "1%26UNO%3D2" and cannot add
  // a second one. An absent uno leaves the parameter out, while an empty one still writes "&UNO=".
  std::string path = "/habilus/myhabilus/" + std::string(page) + "?ID=" + base::url::percent_encode(id, EncodeSet::Alphanumeric);
  if (uno) path += "&UNO=" + base::url::percent_encode(*uno, EncodeSet::Alphanumeric);
  return path;
}

Result<void> require_2xx(std::string_view name, const TextResponse& response) {
  // The address in the error is the one that finally answered, after redirects, which may differ
  // from the one requested. A 3xx that was not followed fails here too.
  if (is_2xx(response.status)) return {};
  return fail(Code::UnexpectedResponse,
              std::string(name) + " returned HTTP " + std::to_string(response.status) + " at " + response.url);
}

namespace {

// The page's name for texts: the last segment of the URL's path.
std::string page_name(std::string_view url) {
  auto parsed = base::url::parse(url);
  std::string_view path = parsed ? std::string_view(parsed->path) : url;
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(url) : std::string(name);
}

}  // namespace

Result<TextResponse> CitiusClient::text_of(Exchange answer) {
  // Runs on the raw bytes, before decoding copies them and before any parser sees them. The status
  // is not judged here; callers that need a 2xx use require_2xx().
  if (auto cost = check_page_cost(page_name(answer.url), answer.body); !cost) return std::unexpected(cost.error());
  return TextResponse{std::move(answer.url), base::text::utf8_lossy(answer.body), answer.status};
}

// ---- creation and requests -----------------------------------------------------------

Result<CitiusClient> CitiusClient::create() { return create(ClientSettings{}); }

Result<CitiusClient> CitiusClient::create(ClientSettings settings) {
  // The credentials travel to this address: nothing but https is accepted.
  auto base = base::url::parse(settings.base_url);
  if (!base || base->scheme != "https" || !base->host)
    return fail(Code::Network, "failed to create HTTP client: the platform address " + settings.base_url +
                                   " is not an https URL");
  // One jar serves both the HTTP client, which fills it from answers, and this object, which looks
  // for the login cookie in it and clears it. Separate jars would make every login look failed.
  auto jar = base::http::CookieJar::create();
  base::http::ClientOptions options;
  options.trust = base::http::Trust::System;
  options.cookies = jar;
  options.user_agent = std::string(user_agent);
  options.accept_gzip = true;
  options.default_accept = false;
  options.timeouts.connect = settings.connect_timeout;
  options.timeouts.inactivity = settings.inactivity_timeout;
  base::http::Client http = settings.extra_roots_pem.empty()
                                ? base::http::Client(options)
                                : base::http::Client(options, base::http::ExtraRoots{settings.extra_roots_pem});
  // The address is moved out of settings only now, after everything else that reads settings.
  return CitiusClient(std::move(settings.base_url), std::move(http), std::move(jar));
}

Result<base::url::Url> CitiusClient::resolve_url(std::string_view path_or_url) const {
  // Only these lower-case prefixes mark an absolute address; anything else is resolved against
  // base_url_. Either way a malformed address fails before a request is sent.
  if (path_or_url.starts_with("http://") || path_or_url.starts_with("https://")) {
    auto parsed = base::url::parse(path_or_url);
    if (!parsed)
      return fail(Code::UnexpectedResponse,
                  "invalid URL " + std::string(path_or_url) + ": " + parsed.error().message);
    return *parsed;
  }
  auto base = base::url::parse(base_url_);
  if (!base) return fail(Code::UnexpectedResponse, "invalid base URL: " + base.error().message);
  auto resolved = base::url::resolve(*base, path_or_url);
  if (!resolved)
    return fail(Code::UnexpectedResponse,
                "invalid relative URL " + std::string(path_or_url) + ": " + resolved.error().message);
  return *resolved;
}

// A null form means GET, otherwise the form is sent as POST. Redirects are handled hop by hop so
// that each target is checked before anything goes to it, and the returned Exchange carries the
// address that finally answered. For example, a POST answered with 302 continues as a GET without
// a body.
Result<Exchange> CitiusClient::exchange(const base::url::Url& start, const FormFields* form) {
  base::url::Url current = start;
  // Fragments are never part of a request; they are also dropped from each redirect target below.
  current.fragment.reset();
  std::string method = form ? "POST" : "GET";
  std::optional<std::string> body;
  if (form) body = base::url::form_encode(*form);
  std::optional<std::string> referer;

  for (int redirects = 0;; ++redirects) {
    const std::string href = current.href();
    base::http::Request request(method, href);
    if (body) request.body(*body, "application/x-www-form-urlencoded");
    if (referer) request.header("Referer", *referer);
    auto answer = http_.send(request);
    if (!answer) return std::unexpected(map_network(href, answer.error()));

    auto location = answer->header("location");
    // A redirect status without a Location has nowhere to go and is returned as the final answer.
    if (!is_followed_redirect(answer->status) || !location)
      return Exchange{href, answer->status, std::move(answer->headers), std::move(answer->body)};

    // With a limit of ten, the first request and ten followed redirects make eleven requests; a
    // redirect in the eleventh answer fails.
    if (redirects == max_redirects)
      return std::unexpected(network_failure(href, "too many redirects (more than 10)"));
    // Resolved against the current hop, not the start, so a relative Location stays right after
    // the host has changed.
    auto next = base::url::resolve(current, *location);
    if (!next) return std::unexpected(network_failure(href, "invalid redirect location: " + next.error().message));
    next->fragment.reset();
    if (next->scheme != "https" && next->scheme != "http")
      return std::unexpected(network_failure(href, "redirect to " + next->href() + " refused: not an http URL"));
    // Only the step down is refused; going from http to https is allowed.
    if (current.scheme == "https" && next->scheme == "http")
      return std::unexpected(network_failure(href, "redirect to " + next->href() + " refused: it leaves https"));
    // 307 and 308 ask for the same method and body again, so the form, which can hold the
    // password, would travel on. That is permitted only within the same origin. The other statuses
    // drop the body below and need no such test.
    const bool keeps_body = answer->status == 307 || answer->status == 308;
    if (keeps_body && body && next->origin() != current.origin())
      return std::unexpected(network_failure(
          href, "redirect to " + next->href() + " refused: it would send the form to another origin"));
    // A POST turns into a GET on 301, 302 and 303. The body must go together with the method, or
    // the next GET would still carry the form.
    if (!keeps_body && method != "GET" && method != "HEAD" && (answer->status == 303 || method == "POST")) {
      method = "GET";
      body.reset();
    }
    // Built from the hop just answered, before current is overwritten. User name, password and
    // fragment are taken out, as a Referer must not carry them.
    base::url::Url from = current;
    from.username.clear();
    from.password.clear();
    from.fragment.reset();
    referer = from.href();
    current = std::move(*next);
  }
}

Result<TextResponse> CitiusClient::get_text(std::string_view path_or_url) {
  auto url = resolve_url(path_or_url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto answer = exchange(*url, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return text_of(std::move(*answer));
}

Result<TextResponse> CitiusClient::post_form(std::string_view path_or_url, const FormFields& fields) {
  auto url = resolve_url(path_or_url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto answer = exchange(*url, &fields);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return text_of(std::move(*answer));
}

Result<BytesResponse> CitiusClient::get_bytes(std::string_view path_or_url) {
  auto url = resolve_url(path_or_url);
  if (!url) return std::unexpected(std::move(url.error()));
  auto answer = exchange(*url, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The body is passed on exactly as received: neither the UTF-8 repair nor the page limits of
  // text_of() apply, and the caller has to look at the status.
  return BytesResponse{std::move(answer->url), answer->status, std::move(answer->body)};
}

// ---- cookies and logging ---------------------------------------------------------------

bool CitiusClient::has_auth_cookie() const {
  auto base = base::url::parse(base_url_);
  if (!base) return false;
  // Asks the jar for what would be sent to the site's root. A cookie limited to a deeper path does
  // not count. Finding one shows only that it was issued, not that the server still honours it.
  base->path = "/";
  base->query.reset();
  for (const auto& cookie : jar_->for_url(*base))
    if (cookie.name == auth_cookie_name && cookie.path == "/") return true;
  return false;
}

void CitiusClient::reset() {
  // The jar and the flag are cleared together, so the next ensure_session_with() goes straight to
  // a login with no old cookies.
  jar_->clear();
  session_ok_ = false;
}

namespace {

void log_page_masked(const base::http::CookieJar& jar, std::string_view label, std::string_view meta,
                     std::string_view body, std::string_view secret) {
  if (!base::log::enabled(Level::info, log_target)) return;
  auto document = base::html::Document::parse(body);
  std::string title;
  if (auto element = document.select_first("title")) title = html::normalized_text(element);
  if (title.empty()) title = "(none)";
  // Names only, never values. The same name can exist for several paths or hosts, so the list is
  // sorted first, because unique() removes only neighbours.
  std::vector<std::string> names;
  for (auto& cookie : jar.list()) names.push_back(std::move(cookie.name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string cookies;
  for (const auto& name : names) cookies += (cookies.empty() ? "" : ", ") + name;
  if (cookies.empty()) cookies = "(none)";
  // Masks the finished line instead of its parts, so the title and the address in meta are covered
  // as well.
  base::log::info(log_target, "{}",
                  masked(fmt::format("{}: {} bytes={} title={} login_page={} cookies=[{}]", label, meta, body.size(),
                                     title, html::looks_like_login_page(body) ? "true" : "false", cookies),
                         secret));
}

}  // namespace

void CitiusClient::log_page(std::string_view label, std::string_view meta, std::string_view body) const {
  log_page_masked(*jar_, label, meta, body, {});
}

// ---- session -------------------------------------------------------------------------------

Result<Exchange> CitiusClient::session_request(std::string_view method, const std::string& url,
                                               const FormFields* form) {
  // Differs from get_text() in returning the raw Exchange, whose headers response_meta() needs,
  // and in logging the request. The size and nesting limits still apply, while the status is left
  // to the caller.
  base::log::info(log_target, "{} {}", method, url);
  auto parsed = base::url::parse(url);
  if (!parsed) return fail(Code::UnexpectedResponse, "invalid URL " + url + ": " + parsed.error().message);
  auto answer = exchange(*parsed, form);
  if (!answer) return answer;
  if (auto cost = check_page_cost(page_name(answer->url), answer->body); !cost) return std::unexpected(cost.error());
  return answer;
}

namespace {

Result<CitiusCredentials> load_configured(platform::SecretStore& store) {
  // Two layers: the outer one is a failure of the store, the inner one says whether anything is
  // stored. Only the second becomes NotConfigured, so a locked keyring is not mistaken for missing
  // credentials.
  auto credentials = secrets::load(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  if (!*credentials) return fail(Code::NotConfigured, "CITIUS credentials are not configured");
  return std::move(**credentials);
}

}  // namespace

Result<void> CitiusClient::ensure_session(platform::SecretStore& store) {
  auto credentials = load_configured(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return ensure_session_with(*credentials);
}

Result<void> CitiusClient::ensure_session_with(const CitiusCredentials& credentials) {
  // The flag and the cookie are cheap local signs; the request that follows is the real proof. If
  // it fails for whatever reason, even a network error, the state is wiped and a new login is
  // tried.
  if (session_ok_ && has_auth_cookie()) {
    // A failed check only means a fresh login; its error goes nowhere.
    if (verify_entrada()) return {};
    reset();
  }
  return login(credentials);
}

Result<void> CitiusClient::login(const CitiusCredentials& credentials) {
  const std::string_view secret = credentials.password;
  // Starts without cookies, so the cookie test at the end can be satisfied only by one issued
  // during this attempt.
  reset();
  const std::string url = base_url_ + std::string(login_path);

  auto page = session_request("GET", url, nullptr);
  if (!page) return std::unexpected(std::move(page.error()));
  std::string body = base::text::utf8_lossy(page->body);
  log_page_masked(*jar_, "login page", response_meta(*page), body, secret);
  if (page->status < 200 || page->status > 299) {
    log_excerpt_masked("login page", body, secret);
    return fail(Code::UnexpectedResponse, "login page returned HTTP " + status_with_reason(page->status));
  }
  auto form = html::parse_login_form(body);
  if (!form) return std::unexpected(std::move(form.error()));
  base::log::info(log_target, "login form: captcha={} viewstate_len={} event_validation_len={}", form->captcha,
                  form->viewstate.size(), form->event_validation.size());
  // Gives up before the credentials are sent, since a form with a CAPTCHA cannot be completed
  // here.
  if (form->captcha) {
    log_excerpt_masked("login page", body, secret);
    return fail(Code::CaptchaRequired, "CITIUS requires a CAPTCHA; automated login is not possible");
  }

  // The hidden values must come from the page just fetched, because the server checks them against
  // its own form state. The two ImBtnLogin entries are what a browser sends for a click on an
  // image button: the position of the pointer within it.
  const FormFields fields = {
      {"__EVENTTARGET", ""},
      {"__EVENTARGUMENT", ""},
      {"__VIEWSTATE", form->viewstate},
      {"__VIEWSTATEGENERATOR", form->viewstate_generator},
      {"__EVENTVALIDATION", form->event_validation},
      {"txtUserName", credentials.username},
      {"txtUserPass", credentials.password},
      {"ImBtnLogin.x", "32"},
      {"ImBtnLogin.y", "29"},
  };
  auto answer = session_request("POST", url, &fields);
  if (!answer) return std::unexpected(std::move(answer.error()));
  body = base::text::utf8_lossy(answer->body);
  log_page_masked(*jar_, "login response", response_meta(*answer), body, secret);

  // The status does not tell, as a refused login can come back as an ordinary page. Seeing the
  // login form again means refusal, so this is tested before the cookie.
  if (html::looks_like_login_page(body)) {
    log_excerpt_masked("login response", body, secret);
    auto again = html::parse_login_form(body);
    // The site may ask for a CAPTCHA only after a failed attempt, so the form is parsed once more
    // to report that instead of a wrong password.
    if (again && again->captcha)
      return fail(Code::CaptchaRequired, "CITIUS requires a CAPTCHA; automated login is not possible");
    auto message = html::login_error_message(body);
    // The site's message may repeat what was typed, so it is masked before it goes into the error.
    return fail(Code::InvalidCredentials, message ? masked(std::move(*message), secret) : "invalid username or password");
  }
  // The cookie alone decides success; whether the start page really opens is left to
  // verify_entrada().
  if (has_auth_cookie()) {
    session_ok_ = true;
    return {};
  }
  log_excerpt_masked("login response", body, secret);
  return fail(Code::InvalidCredentials, "login did not issue auth cookie (HTTP " + status_with_reason(answer->status) +
                                            ", url " + answer->url + ")");
}

Result<void> CitiusClient::verify_entrada() {
  auto page = session_request("GET", base_url_ + std::string(entrada_path), nullptr);
  if (!page) return std::unexpected(std::move(page.error()));
  std::string body = base::text::utf8_lossy(page->body);
  log_page("Entrada.aspx", response_meta(*page), body);
  // A lapsed session shows either in the content or in the final address after redirects. This
  // comes before the general check so that being logged out is reported as InvalidCredentials, not
  // as an unexpected page. session_ok_ is left alone; the caller decides whether to reset.
  if (html::looks_like_login_page(body) || base::text::contains_ascii_lower(page->url, "login.aspx")) {
    log_excerpt("Entrada.aspx", body);
    return fail(Code::InvalidCredentials, "session is not authenticated (redirected to login)");
  }
  if (page->status < 200 || page->status > 299 || !html::looks_like_entrada_page(body, page->url)) {
    log_excerpt("Entrada.aspx", body);
    return fail(Code::UnexpectedResponse, "Entrada.aspx check failed (HTTP " + status_with_reason(page->status) +
                                              ", url " + page->url + ")");
  }
  base::log::info(log_target, "Entrada.aspx check ok");
  return {};
}

Result<void> CitiusClient::test_connection(platform::SecretStore& store) {
  auto credentials = load_configured(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return test_connection_with(*credentials);
}

Result<void> CitiusClient::test_connection_with(const CitiusCredentials& credentials) {
  // A fresh login ends without opening the start page, so the check below is its first real test.
  // A reused session has already passed that check once and is simply asked again.
  if (auto session = ensure_session_with(credentials); !session) return session;
  return verify_entrada();
}

// ---- shared state -----------------------------------------------------------------------

CitiusState::CitiusState(CitiusClient client, std::shared_ptr<platform::SecretStore> store)
    : client_(std::make_shared<Mutex>(std::move(client))),
      store_(store ? std::move(store) : platform::make_system_secret_store()) {}

}  // namespace kestrova::citius
