/*
 * Builds the strings that go into Graph and token requests and turns the answers back into plain
 * values, without any network traffic of its own. The listing URLs are put together from a folder
 * part, an optional lower date bound and a percent-encoded filter. A token answer runs the other
 * way: its text becomes a TokenResponse, then a secret with an absolute expiry time, from which
 * the access token is later taken. No state is shared, so the functions can be called in any
 * order, and those that can fail return their error as text.
 */
#include "src/email/graph/helpers.hpp"

#include <limits>
#include <span>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "src/email/rules.hpp"

namespace kestrova::email::graph {

namespace json = base::json;

Result<std::vector<std::uint8_t>> rand_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  if (n == 0) return out;
  // A failure returns the error and drops the buffer, so its initial zeros can't pass for random
  // bytes.
  if (auto filled = base::random_bytes(out); !filled) return std::unexpected(std::move(filled.error()));
  return out;
}

std::optional<std::string> query_param(std::string_view request, std::string_view name) {
  // Without a line break find gives npos and substr keeps the whole text, so a request cut short
  // in its first line is still read.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto first_space = line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(first_space + 1);
  // "GET /callback?code=a HTTP/1.1" leaves "/callback?code=a" here; a line without a version part
  // is taken to its end.
  target = target.substr(0, target.find(' '));
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // The name is compared before any decoding, so a key spelled with %xx escapes does not match,
    // and a pair without "=" is skipped.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string value(pair.substr(eq + 1));
      // "+" has to be replaced before the escapes are decoded: "a+b%2Bc" gives "a b+c", while the
      // other order would turn the escaped plus into a space too.
      for (char& c : value)
        if (c == '+') c = ' ';
      return base::text::utf8_lossy(base::url::percent_decode(value));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    // After a trailing "&" the query is empty; the next round then finds neither "=" nor "&" and
    // returns none.
    query.remove_prefix(amp + 1);
  }
}

std::string urlencoding(std::string_view text) { return base::url::percent_encode(text, base::url::EncodeSet::Unreserved); }

std::string path_segment(std::string_view id) {
  std::string out;
  while (true) {
    // Encodes the pieces between the "=" signs and puts each sign back as it was: "ab/c==" splits
    // into "ab/c" and two empty pieces and comes out as "ab%2Fc==".
    const auto eq = id.find('=');
    out += urlencoding(id.substr(0, eq));
    if (eq == std::string_view::npos) return out;
    out += '=';
    id.remove_prefix(eq + 1);
  }
}

namespace {

// The since date as a filter bound, or none when it is absent or blank.
std::optional<std::string> since_bound(const std::optional<std::string>& since) {
  if (!since) return std::nullopt;
  const std::string_view trimmed = base::text::trim(*since);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed) + "T00:00:00Z";
}

std::string folder_url(std::string_view graph_base_url, std::string_view folder_id) {
  return std::string(graph_base_url) + "/me/mailFolders/" + path_segment(folder_id);
}

}  // namespace

std::string initial_delta_url(std::string_view graph_base_url, std::string_view folder_id,
                              const std::optional<std::string>& since) {
  std::string url = folder_url(graph_base_url, folder_id) + "/messages/delta?$select=id,receivedDateTime";
  // Only the filter expression is encoded, because of its blanks and colons; the "$" names stay
  // literal. A since of "2024-01-05" ends as "receivedDateTime%20ge%202024-01-05T00%3A00%3A00Z".
  if (auto bound = since_bound(since)) url += "&$filter=" + urlencoding("receivedDateTime ge " + *bound);
  return url;
}

std::string backfill_url(std::string_view graph_base_url, std::string_view folder_id, std::string_view before,
                         const std::optional<std::string>& since, std::size_t top) {
  // `before` is used exactly as given, with no time appended, whereas `since` is a bare date that
  // since_bound extends to midnight UTC.
  std::string filter = "receivedDateTime lt " + std::string(before);
  if (auto bound = since_bound(since)) filter += " and receivedDateTime ge " + *bound;
  // The blank of the order clause travels as %20: the URL layer encodes it.
  return folder_url(graph_base_url, folder_id) + "/messages?$orderby=receivedDateTime desc&$top=" +
         std::to_string(top) + "&$filter=" + urlencoding(filter);
}

json::Status json_decode(const json::Decoder& d, const json::Value& v, TokenResponse& out) {
  return d.record(v, "struct TokenResponse")
      .field("access_token", out.access_token)
      .field("refresh_token", out.refresh_token)
      .field("expires_in", out.expires_in)
      .finish();
}

Result<TokenResponse> read_token_response(std::string_view body) {
  auto token = json::decode_text<TokenResponse>(body, json::Quote::none);
  if (!token) return std::unexpected(token.error().text());
  return std::move(*token);
}

std::int64_t saturating_add(std::int64_t now, std::int64_t seconds) {
  std::int64_t sum;
  if (!__builtin_add_overflow(now, seconds, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of seconds alone tells
  // which limit was passed.
  return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

EmailSecret secret_from_token(TokenResponse token, std::int64_t now) {
  // ensure_fresh fills in the old refresh token before it calls this, so there the empty string
  // does not replace a token that was held.
  return EmailSecret{EmailSecret::Graph{std::move(token.refresh_token).value_or(std::string()),
                                        std::move(token.access_token), saturating_add(now, token.expires_in)}};
}

Result<std::string> access_of(const EmailSecret& secret) {
  const auto* graph = std::get_if<EmailSecret::Graph>(&secret.value);
  if (!graph) return std::unexpected(std::string(kNotGraph));
  return graph->access_token;
}

json::Status json_decode(const json::Decoder& d, const json::Value& v, GraphFolderJson& out) {
  return d.record(v, "struct GraphFolderJson")
      .field("id", out.id)
      .field("displayName", out.display_name)
      .field("wellKnownName", out.well_known_name)
      .finish();
}

std::vector<FolderOffer> folder_offers(const std::vector<GraphFolder>& folders) {
  std::vector<FolderOffer> out;
  out.reserve(folders.size());
  for (const auto& f : folders) {
    // Without a well-known name both flags stay false, and the rule has only the display name to
    // go by.
    const bool junk = f.well_known_name && base::text::equals_ignore_ascii_case(*f.well_known_name, "junkemail");
    const bool trash = f.well_known_name && base::text::equals_ignore_ascii_case(*f.well_known_name, "deleteditems");
    out.push_back({f.id, f.path, rules::folder_checked_by_default(f.display_name, junk, trash)});
  }
  return out;
}

}  // namespace kestrova::email::graph
