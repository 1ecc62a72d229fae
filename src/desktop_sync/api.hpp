#pragma once
// The bridge's blocking client of the product's API server, its error kinds
// and the session records.
//
//   auto api = api::Api::create(origin, options);      // checks the base
//   auto session = api->enroll(code, verifier);         // POST /desktop/v1/session
//   api->session(*session);  api->revoke(*session);     // GET / DELETE
//
// An Api is built for one operation and dropped with it. Requests follow no
// redirect, keep no cookie and are sent once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"

namespace kestrova::desktop_sync::api {

struct Error {
  enum class Kind { SessionExpired, Status, Unreachable, InvalidData, LocalProvider };
  Kind kind = Kind::InvalidData;
  std::uint16_t status = 0;  // Status
  std::string io;            // LocalProvider: the I/O error's text

  static Error session_expired() { return {Kind::SessionExpired, 0, {}}; }
  static Error http_status(std::uint16_t s) { return {Kind::Status, s, {}}; }
  static Error unreachable() { return {Kind::Unreachable, 0, {}}; }
  static Error invalid_data() { return {Kind::InvalidData, 0, {}}; }
  static Error local(std::string text) { return {Kind::LocalProvider, 0, std::move(text)}; }

  // The display text the page sees.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view invalid_data_text = "The Kestrova file service returned invalid data";

struct Session {
  std::string credential;
  base::Uuid tenant_id;
  base::Uuid user_id;
  std::string origin;
  bool operator==(const Session&) const = default;
};

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, Session& out);

// Compact, keys in the order credential, tenantId, userId, origin; UUIDs in
// lower case.
std::string write_session(const Session& s);
// Strict: repeated keys, wrong types, bad UUIDs and trailing text fail.
Result<Session> read_session(std::string_view text);

// A strict read of one JSON document (repeated keys refused) into T.
template <class T>
Result<T> read_json(std::string_view text) {
  base::json::ParseOptions options;
  options.reject_duplicate_keys = true;
  auto doc = base::json::parse(text, options);
  if (!doc) return std::unexpected(Error::invalid_data());
  auto out = base::json::Decoder(*doc).quoting(base::json::Quote::none).template decode<T>(doc->root);
  if (!out) return std::unexpected(Error::invalid_data());
  return std::move(*out);
}

// The https test: scheme https, no user name or password, no fragment (an
// empty "#" counts), judged on the text as written.
bool valid_url(std::string_view text);

// The standard status mapping of one exchange's outcome.
Result<base::http::Response> checked(const std::expected<base::http::Response, base::http::Error>& outcome,
                                     bool body_started = false);

struct Options {
  base::http::Trust trust = base::http::Trust::BuiltIn;
  std::string extra_roots_pem;  // tests only
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds request_timeout{90000};
  std::chrono::milliseconds session_timeout{15000};
  std::chrono::milliseconds revoke_timeout{5000};
};

class Api {
 public:
  static Result<Api> create(std::string_view base, const Options& options = {});

  // "https://" + host [+ ":" + port]
  const std::string& origin() const { return origin_; }

  Result<Session> enroll(const std::string& code, const std::string& verifier) const;
  Result<void> session(const Session& session) const;
  Result<void> revoke(const Session& session) const;

  // The origin followed by `path`.
  std::string route(std::string_view path) const { return origin_ + std::string(path); }
  // One request with the standard status mapping; a body that breaks off
  // after the answer began is InvalidData.
  Result<base::http::Response> exchange(base::http::Request request) const;
  static base::http::Request& authorize(base::http::Request& r, const std::string& credential);
  const Options& options() const { return options_; }

 private:
  Api(std::string origin, Options options, base::http::Client client)
      : origin_(std::move(origin)), options_(std::move(options)), client_(std::move(client)) {}
  std::string origin_;
  Options options_;
  base::http::Client client_;
};

}  // namespace kestrova::desktop_sync::api
