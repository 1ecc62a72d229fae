#pragma once
// The one HTTP client through which the courts' platform is reached. It acts
// towards the platform as a desktop browser with a cookie jar: cookies kept
// between requests, redirects followed by our own loop, a fixed user agent,
// gzip. The login session lives only in the jar and in `session_ok`.
//
// Every request has a 30 s connect time-out and fails after 120 s without
// progress, so a hung platform cannot hold the state's lock for ever.
// Redirects from https to http, and 307/308 answers that would send a request
// body to another origin, are refused as network failures.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/lock.hpp"
#include "base/url.hpp"
#include "platform/secret_store.hpp"
#include "src/citius/error.hpp"
#include "src/citius/secrets.hpp"

namespace kestrova::citius {

// The platform's address: scheme and host, no path, no trailing slash. A
// build setting (KESTROVA_CITIUS_BASE_URL in src/CMakeLists.txt).
std::string_view default_base_url();
inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:155.0) Gecko/20100101 Firefox/155.0";
inline constexpr std::string_view auth_cookie_name = "FE077B72-BBD0-83c4-E1FD-98DC675FF342";
inline constexpr std::string_view log_target = "app_lib::citius::client";
inline constexpr std::string_view login_path = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
inline constexpr std::string_view entrada_path = "/habilus/myhabilus/Entrada.aspx";
inline constexpr int max_redirects = 10;

struct TextResponse {
  std::string url;  // final URL after redirects
  std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
  std::uint16_t status = 0;
};

struct BytesResponse {
  std::string url;
  std::uint16_t status = 0;
  std::string bytes;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// How a client is built. The product uses the defaults; tests point it at the
// substitute platform, trust its CA and shorten the waits.
struct ClientSettings {
  std::string base_url = std::string(default_base_url());
  std::string extra_roots_pem;  // PEM roots trusted besides the system's
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::seconds inactivity_timeout = std::chrono::seconds(120);
};

// One exchange after redirects: the last answer and the URL it came from.
struct Exchange {
  std::string url;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes

  std::optional<std::string> header(std::string_view name) const;
};

class CitiusClient {
public:
  static Result<CitiusClient> create();
  static Result<CitiusClient> create(ClientSettings settings);

  const std::string& base_url() const { return base_url_; }
  bool session_ok() const { return session_ok_; }

  // The three request operations never judge the status.
  Result<TextResponse> get_text(std::string_view path_or_url);
  Result<TextResponse> post_form(std::string_view path_or_url, const FormFields& fields);
  Result<BytesResponse> get_bytes(std::string_view path_or_url);

  // Absolute http(s) URLs pass through; anything else resolves against base_url.
  Result<base::url::Url> resolve_url(std::string_view path_or_url) const;

  // Whether the jar would send the authentication cookie to base_url's "/".
  bool has_auth_cookie() const;
  // Empties the jar (every host) and clears session_ok.
  void reset();
  // One info record about a fetched page (nothing is done unless info is on).
  void log_page(std::string_view label, std::string_view meta, std::string_view body) const;

  // The login session. The caller holds the CitiusState lock.
  Result<void> ensure_session(platform::SecretStore& store);
  Result<void> ensure_session_with(const CitiusCredentials& credentials);
  Result<void> login(const CitiusCredentials& credentials);
  Result<void> verify_entrada();
  Result<void> test_connection(platform::SecretStore& store);
  Result<void> test_connection_with(const CitiusCredentials& credentials);

  // Test hook: adds a cookie line ("Set-Cookie" form or Netscape form) to the
  // jar, for cookies a loopback platform cannot set (other hosts, expired).
  void add_cookie_for_tests(std::string_view line) { jar_->add(line); }

private:
  CitiusClient(std::string base_url, base::http::Client http, std::shared_ptr<base::http::CookieJar> jar)
      : base_url_(std::move(base_url)), http_(std::move(http)), jar_(std::move(jar)) {}

  // Sends and follows redirects; transport failures are already mapped.
  Result<Exchange> exchange(const base::url::Url& url, const FormFields* form);
  // The body as text, once its cost is checked.
  static Result<TextResponse> text_of(Exchange answer);
  // A request of the login session: logged, sent to a concatenated URL.
  Result<Exchange> session_request(std::string_view method, const std::string& url, const FormFields* form);

  std::string base_url_;
  base::http::Client http_;
  std::shared_ptr<base::http::CookieJar> jar_;
  bool session_ok_ = false;
};

// What a page may cost before any reader parses it: tree building grows with
// the square of the nesting depth, so a hostile or broken page could hold the
// state's lock for minutes. Browsers stop nesting at 512 levels.
inline constexpr std::size_t max_page_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_page_depth = 512;
// Refuses (UnexpectedResponse) a body over either limit, naming the page.
Result<void> check_page_cost(std::string_view page, std::string_view body);

// A platform page reached by identifiers: "/habilus/myhabilus/" + page +
// "?ID=" + id, and "&UNO=" + uno when given, each value with every byte but
// an ASCII letter or digit percent-encoded.
std::string page_path(std::string_view page, std::string_view id, std::optional<std::string_view> uno = {});
// Nothing for a 2xx status; otherwise UnexpectedResponse
// "{name} returned HTTP {status} at {final url}".
Result<void> require_2xx(std::string_view name, const TextResponse& response);
inline bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// "network error: " + the failure's texts.
CitiusError map_network(std::string_view url, const base::http::Error& error);
// "HTTP 200 OK url=… content-type=… server=… location=… cf-ray=…".
std::string response_meta(const Exchange& response);
// "503 Service Unavailable", or the number and "<unknown status code>".
std::string status_with_reason(std::uint16_t status);
// One info record with the start of the page's visible text.
void log_excerpt(std::string_view label, std::string_view body);

// The courts' platform's shared state: the one client behind a lock whose
// waiters are served in the order they asked, and the secret store that
// holds the credentials and preferences.
class CitiusState {
public:
  using Mutex = base::FifoMutex<CitiusClient>;
  explicit CitiusState(CitiusClient client, std::shared_ptr<platform::SecretStore> store = nullptr);

  Mutex& client() const { return *client_; }
  platform::SecretStore& secrets() const { return *store_; }

private:
  std::shared_ptr<Mutex> client_;
  std::shared_ptr<platform::SecretStore> store_;
};

}  // namespace kestrova::citius
