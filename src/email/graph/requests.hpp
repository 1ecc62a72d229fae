#pragma once
// Every request the e-mail code sends to Microsoft: authorised Graph GETs
// (retried on throttling), the token endpoint's form POST, and the refresh
// of a mailbox secret that is about to expire. Nothing is kept between
// calls: each request, each retry included, gets a new client.
//
// Graph requests go only to the configured Graph origin over https: a link
// or stored cursor that points anywhere else is refused before anything is
// sent, so the bearer token never leaves for another host.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "src/email/graph/helpers.hpp"
#include "src/email/graph/settings.hpp"
#include "src/email/secrets.hpp"

namespace kestrova::email::graph {

inline constexpr std::string_view kPreferImmutableIds = R"(IdType="ImmutableId")";
inline constexpr std::string_view kUnexpectedLink = "unexpected Microsoft Graph link";
inline constexpr std::string_view kTokenFailed = "Microsoft token request failed";
inline constexpr std::string_view kDecodeFailed = "error decoding response body";
inline constexpr int kMaxThrottleRetries = 3;

// A failed Graph request: the error text, and Graph's status when an answer
// arrived (0 otherwise), for callers that treat a status specially.
struct GraphFailure {
  std::string text;
  std::uint16_t status = 0;
};

struct GetOptions {
  // Asks for pages of at most this many entries ("odata.maxpagesize").
  std::optional<std::size_t> max_page_size;
};

// The seconds to wait for one Retry-After value (absent: 2; capped at 30).
std::int64_t retry_after_seconds(const std::optional<std::string>& value);

// "Microsoft Graph returned 404 Not Found".
std::string graph_status_text(std::uint16_t status);

// The body of a successful GET of `url`.
std::expected<std::string, GraphFailure> graph_fetch(const Connection& c, std::string_view access_token,
                                                     std::string_view url, const GetOptions& options = {});
Result<std::string> graph_bytes(const Connection& c, std::string_view access_token, std::string_view url);

// The body read as one JSON value.
std::expected<base::json::Value, GraphFailure> graph_fetch_json(const Connection& c, std::string_view access_token,
                                                                std::string_view url,
                                                                const GetOptions& options = {});
Result<base::json::Value> graph_get(const Connection& c, std::string_view access_token, std::string_view url);

// One POST of an encoded form body to the token endpoint; never retried.
Result<TokenResponse> token_request(const Connection& c, std::string_view form);

// The refresh-token form body.
std::string refresh_form(const Settings& s, std::string_view refresh_token);
// The authorisation-code form body.
std::string code_form(const Settings& s, std::string_view code, std::string_view redirect_uri,
                      std::string_view verifier);

// The same secret when it is not of kind graph or stays valid for more than
// another 60 seconds; otherwise a refreshed one (keeping the old refresh
// token when the answer has none). Writes nothing.
Result<EmailSecret> ensure_fresh(const Connection& c, const EmailSecret& secret);

}  // namespace kestrova::email::graph
