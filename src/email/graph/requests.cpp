/*
 * Sends the Graph GETs and the token POSTs and turns each outcome into a body, a JSON value, a
 * token or an error. graph_fetch does the origin check, the sending and the retries; the other GET
 * functions are layers on it that parse the body or reduce the failure to its text. On the token
 * side, ensure_fresh builds a form, posts it and makes a new secret from the answer. That secret
 * exists only in the return value, so the caller has to carry on with it.
 */
#include "src/email/graph/requests.hpp"

#include <charconv>
#include <cstdio>

#include "base/url.hpp"

namespace kestrova::email::graph {

namespace http = base::http;

// Takes a plain number of seconds with at most one leading "+"; other forms, an HTTP date
// included, give the fallback. "+5" gives 5, "0" gives 0, "120" gives 30, and "-1" or an empty
// value gives 2.
std::int64_t retry_after_seconds(const std::optional<std::string>& value) {
  constexpr std::int64_t fallback = 2;
  if (!value) return fallback;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return fallback;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  for (char c : digits)
    if (c < '0' || c > '9') return fallback;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // A number too large for 64 bits fails the conversion and so gives 2, not the cap of 30.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  // The cap is applied while the value is still unsigned, so a huge number can't turn negative in
  // the cast.
  return seconds > 30 ? 30 : std::int64_t(seconds);
}

std::string graph_status_text(std::uint16_t status) {
  std::string_view phrase = http::reason_phrase(status);
  // A 16-bit status has at most five digits, which fit here with the terminator.
  char code[8];
  std::snprintf(code, sizeof code, "%03u", unsigned(status));
  return "Microsoft Graph returned " + std::string(code) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

namespace {

// Only https on the Graph base URL's own origin carries the token.
bool on_graph_origin(const Settings& s, std::string_view url) {
  if (!base::url::is_plain_https(url)) return false;
  auto target = base::url::parse(url);
  auto graph = base::url::parse(s.graph_base_url);
  // Comparing parsed origins instead of a text prefix rejects a host that merely starts with the
  // same characters. If either URL can't be parsed, the answer is false.
  return target && graph && target->origin() == graph->origin();
}

}  // namespace

std::expected<std::string, GraphFailure> graph_fetch(const Connection& c, std::string_view access_token,
                                                     std::string_view url, const GetOptions& options) {
  // The url does not change inside the loop, so this one check covers the retries as well.
  if (!on_graph_origin(c.settings, url)) return std::unexpected(GraphFailure{std::string(kUnexpectedLink)});
  // waits counts the retries already made: with a limit of 3 at most four requests go out, and a
  // fourth 429 is returned as an ordinary status failure.
  for (int waits = 0;; ++waits) {
    auto request = http::Request::get(std::string(url));
    request.sensitive_header("Authorization", "Bearer " + std::string(access_token));
    request.header("Prefer", std::string(kPreferImmutableIds));
    if (options.max_page_size) request.header("Prefer", "odata.maxpagesize=" + std::to_string(*options.max_page_size));
    auto answer = c.client().send(request);
    // A transport failure is not retried, and its status stays 0 because no answer arrived.
    if (!answer) return std::unexpected(GraphFailure{std::move(answer.error().message)});
    if (answer->status == 429 && waits < kMaxThrottleRetries) {
      const auto wait = retry_after_seconds(answer->header("retry-after"));
      // A Retry-After of 0 retries at once but still uses up one of the allowed retries.
      if (wait > 0) c.wait(std::chrono::seconds(wait));
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
    return std::unexpected(GraphFailure{graph_status_text(answer->status), answer->status});
  }
}

Result<std::string> graph_bytes(const Connection& c, std::string_view access_token, std::string_view url) {
  auto body = graph_fetch(c, access_token, url);
  // Result holds only text, so the status is lost here; a caller that has to tell a 404 from other
  // failures needs graph_fetch or graph_fetch_json.
  if (!body) return std::unexpected(std::move(body.error().text));
  return std::move(*body);
}

std::expected<base::json::Value, GraphFailure> graph_fetch_json(const Connection& c, std::string_view access_token,
                                                                std::string_view url, const GetOptions& options) {
  auto body = graph_fetch(c, access_token, url, options);
  if (!body) return std::unexpected(std::move(body.error()));
  auto doc = base::json::parse(*body);
  // The status stays 0 here although Graph did answer with a 2xx, so by status alone this looks
  // like a transport failure.
  if (!doc) return std::unexpected(GraphFailure{doc.error().text()});
  return std::move(doc->root);
}

Result<base::json::Value> graph_get(const Connection& c, std::string_view access_token, std::string_view url) {
  auto value = graph_fetch_json(c, access_token, url);
  if (!value) return std::unexpected(std::move(value.error().text));
  return std::move(*value);
}

Result<TokenResponse> token_request(const Connection& c, std::string_view form) {
  auto request = http::Request::post(c.settings.identity_base_url + "/common/oauth2/v2.0/token");
  request.body(std::string(form), "application/x-www-form-urlencoded");
  auto answer = c.client().send(request);
  if (!answer) return std::unexpected(std::move(answer.error().message));
  // Statuses outside 2xx give one fixed text; the server's own explanation in the body is not
  // passed on.
  if (answer->status < 200 || answer->status > 299) return std::unexpected(std::string(kTokenFailed));
  auto token = read_token_response(answer->body);
  if (!token) return std::unexpected(std::string(kDecodeFailed));
  return std::move(*token);
}

std::string refresh_form(const Settings& s, std::string_view refresh_token) {
  // The client id goes in unencoded and so must hold only characters that need no escaping, as a
  // GUID does.
  return "client_id=" + s.client_id + "&grant_type=refresh_token&refresh_token=" + urlencoding(refresh_token) +
         "&scope=" + urlencoding(s.scope);
}

std::string code_form(const Settings& s, std::string_view code, std::string_view redirect_uri,
                      std::string_view verifier) {
  // query_param has already decoded the code, so it is encoded again here. The verifier is
  // inserted as it is, which works because sign_in makes it from URL-safe Base64.
  return "client_id=" + s.client_id + "&grant_type=authorization_code&code=" + urlencoding(code) +
         "&redirect_uri=" + urlencoding(redirect_uri) + "&code_verifier=" + std::string(verifier);
}

Result<EmailSecret> ensure_fresh(const Connection& c, const EmailSecret& secret) {
  const auto* graph = std::get_if<EmailSecret::Graph>(&secret.value);
  if (!graph) return secret;
  // With now at 1000, an expiry of 1061 keeps the secret and 1060 refreshes it. The saturating sum
  // keeps a clock near the 64-bit limit from overflowing.
  if (graph->expires_at > saturating_add(c.now(), 60)) return secret;
  auto token = token_request(c, refresh_form(c.settings, graph->refresh_token));
  if (!token) return std::unexpected(std::move(token.error()));
  // This has to happen before secret_from_token, which would store an empty refresh token and
  // leave the next refresh with nothing to send.
  if (!token->refresh_token) token->refresh_token = graph->refresh_token;
  // The clock is read again because expires_in counts from the answer, and the request may have
  // taken a while.
  return secret_from_token(std::move(*token), c.now());
}

}  // namespace kestrova::email::graph
