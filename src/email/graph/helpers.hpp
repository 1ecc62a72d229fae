#pragma once
// The small, stateless pieces of the Microsoft transport: random bytes for
// the sign-in, the callback's query reader, the percent-encoding of query and
// form values, the two message-listing URLs, the token answer and the folder
// item readers, and the folder-to-choice mapping.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/email/account_records.hpp"
#include "src/email/secrets.hpp"

namespace kestrova::email::graph {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kNotGraph = "mailbox is not a Microsoft 365 account";

// n bytes of the system random source (none asked for n = 0).
Result<std::vector<std::uint8_t>> rand_bytes(std::size_t n);

// The decoded value of the first `name=` pair in the query of the request
// line's target ("+" is a space, then %xx escapes; invalid UTF-8 becomes
// U+FFFD), or none. Headers and body are never read.
std::optional<std::string> query_param(std::string_view request, std::string_view name);

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string urlencoding(std::string_view text);

// An id as one URL path segment: unreserved bytes and "=" (which Graph's
// base64 ids end in) as they are, everything else %XX, so an id can never
// add a path step, a query or a fragment.
std::string path_segment(std::string_view id);

// The first delta page of a folder, filtered from `since` when it is set
// and not blank.
std::string initial_delta_url(std::string_view graph_base_url, std::string_view folder_id,
                              const std::optional<std::string>& since);
// One back-fill page: at most `top` messages received before `before` (and
// on or after `since`), newest first.
std::string backfill_url(std::string_view graph_base_url, std::string_view folder_id, std::string_view before,
                         const std::optional<std::string>& since, std::size_t top);

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_in = 0;
};
// The answer's text read as a TokenResponse (object or three-element array
// form); the error is the reader's text, which never quotes the input.
Result<TokenResponse> read_token_response(std::string_view body);

// A Graph secret from a token answer: an absent refresh token is empty,
// expires_at = now + expires_in (saturating).
EmailSecret secret_from_token(TokenResponse token, std::int64_t now);

// now + seconds, held at the 64-bit limits.
std::int64_t saturating_add(std::int64_t now, std::int64_t seconds);

// The access token of a Graph secret, or "mailbox is not a Microsoft 365 account".
Result<std::string> access_of(const EmailSecret& secret);

// One item of a folder listing page.
struct GraphFolderJson {
  std::string id;
  std::string display_name;
  std::optional<std::string> well_known_name;
};
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, GraphFolderJson& out);

// One folder of the tree: its id, the display names from the top down joined
// by "/", its own display name and its well-known name (none when empty).
struct GraphFolder {
  std::string id;
  std::string path;
  std::string display_name;
  std::optional<std::string> well_known_name;
  bool operator==(const GraphFolder&) const = default;
};

// One offer per folder, in order: the id, the path as the name, and the
// default choice by the display name and the junk/trash well-known names.
std::vector<FolderOffer> folder_offers(const std::vector<GraphFolder>& folders);

}  // namespace kestrova::email::graph
