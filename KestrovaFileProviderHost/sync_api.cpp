/*
 * Reads from the sync server: builds request URLs, sends them under the grant's credential, and
 * turns the answers into listings, ancestor lists or downloaded files. Listing runs from list
 * through pages to get, which builds the URL, tests it, calls exchange, checks the status and
 * parses the JSON. Content downloads ask get for a URL and then fetch that without the credential.
 * Transfer failures become URL-domain errors, while refused statuses become SyncFailure values. No
 * request may start while the calling thread holds a projection lock.
 */
#include "KestrovaFileProviderHost/sync_api.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

#include "base/file.hpp"

namespace kestrova::host {
namespace {

// The counter is per thread, so a lock held by another thread does not stop this request.
void require_no_projection_lock() {
  if (detail::projection_locks_held != 0)
    throw std::logic_error("API request made while the projection lock is held");
}

// One answer of a listing. A cursor means that more pages follow and a checkpoint means that this
// was the last; pages() refuses an answer with both or neither, as decoding does not test it.
struct Page {
  std::vector<SyncItem> items;
  std::vector<std::string> removed;
  std::optional<std::string> checkpoint;
  std::optional<std::string> cursor;
};

// One entry that does not decode fails the whole page, so a listing is never built from part of an
// answer.
Result<Page> decode_page(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  Page page;
  auto items = json_read::array(value, "items");
  if (!items) return fail(items.error());
  for (const Json& entry : **items) {
    auto item = SyncItem::from_json(entry);
    if (!item) return fail(item.error());
    page.items.push_back(std::move(*item));
  }
  auto removed = json_read::array(value, "removed");
  if (!removed) return fail(removed.error());
  for (const Json& entry : **removed) {
    if (!entry.is_string()) return fail(corrupt_data());
    page.removed.push_back(entry.get<std::string>());
  }
  auto checkpoint = json_read::optional_string(value, "checkpoint");
  if (!checkpoint) return fail(checkpoint.error());
  page.checkpoint = std::move(*checkpoint);
  auto cursor = json_read::optional_string(value, "cursor");
  if (!cursor) return fail(cursor.error());
  page.cursor = std::move(*cursor);
  return page;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Answers larger than this are refused as breaking the protocol.
constexpr size_t kBodyLimit = size_t{64} << 20;

// Transfer errors travel in the URL-loading domain with its codes; an answer
// that is not HTTP reaches the status table as such.
Result<HttpResponse> transfer_result(const std::expected<base::http::Response, base::http::Error>& r) {
  using base::http::ErrorKind;
  if (r) return HttpResponse{true, r->status};
  long code;
  switch (r.error().kind) {
    case ErrorKind::Protocol:
      // Not an error at this level: is_http is false, and validate turns that into
      // invalidResponse.
      return HttpResponse{false, 0};
    case ErrorKind::Timeout:
      code = -1001;
      break;
    case ErrorKind::Resolve:
      code = -1003;
      break;
    case ErrorKind::Connect:
      code = -1004;
      break;
    case ErrorKind::Tls:
      code = -1200;
      break;
    case ErrorKind::Certificate:
      code = -1202;
      break;
    case ErrorKind::InvalidRequest:
      code = -1000;
      break;
    case ErrorKind::Body:
      code = -1103;
      break;
    case ErrorKind::ConnectionLost:
      code = -1005;
      break;
    default:
      code = -1;
  }
  return fail(HostError{kURLDomain, code, 0});
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Byte 0xC3 gives
// hex[12] and hex[3], thus "%C3". The bytes are read as unsigned because a negative char would
// index outside the digit table.
std::string percent_encode_query(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool SyncAPI::transportAllowed(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // The transport takes whatever follows "https:" and any run of slashes or
  // backslashes (none included) as the authority, so that is where a user
  // name or password is looked for.
  std::string_view rest = url.substr(colon + 1);
  // When only slashes or nothing follow the colon, the search gives npos and min turns that into
  // removing all of rest, which leaves an empty authority.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of("/\\")));
  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (authority.find('@') != std::string_view::npos) return false;  // user name or password
  if (url.find('#') != std::string_view::npos) return false;
  // The comparison is case-sensitive, so "HTTPS" is refused too.
  return url.substr(0, colon) == "https";
}

// Maps a status to the failure callers act on: list restarts on resnapshot (409), and a status
// without a rule of its own, such as 302 or 500, is invalidResponse.
Status SyncAPI::validate(const HttpResponse& response) {
  if (!response.is_http) return fail(SyncFailure::invalidResponse);
  const long s = response.status;
  if (s >= 200 && s <= 299) return {};
  if (s == 401 || s == 403) return fail(SyncFailure::unauthorized);
  if (s == 404) return fail(SyncFailure::unavailable);
  if (s == 409) return fail(SyncFailure::resnapshot);
  return fail(SyncFailure::invalidResponse);
}

// With an origin path of /base and the query x=1, endpoint "children" and the item container=a b,
// the result ends in /base/desktop/v1/children?container=a%20b. The endpoint is appended as it
// stands, so it must already be fit for a URL.
std::optional<std::string> SyncAPI::endpoint_url(std::string_view origin, std::string_view endpoint,
                                                 const QueryItems& query) {
  if (!is_url_text(origin)) return std::nullopt;
  // The origin's own query is replaced; a fragment stays so the URL rule
  // refuses it.
  const size_t cut = origin.find_first_of("?#");
  std::string base(origin.substr(0, cut));
  std::string fragment;
  if (cut != std::string_view::npos) {
    const size_t hash = origin.find('#', cut);
    if (hash != std::string_view::npos) fragment = std::string(origin.substr(hash));
  }
  // The path starts after "scheme://authority".
  const size_t colon = base.find(':');
  size_t path_start = colon + 1;
  if (base.compare(path_start, 2, "//") == 0) {
    const size_t slash = base.find('/', path_start + 2);
    path_start = slash == std::string::npos ? base.size() : slash;
  }
  // An origin without a path gives an empty view here and gets its first slash below; a path that
  // already ends in a slash gets no second one.
  const std::string_view path = std::string_view(base).substr(path_start);
  if (!path.ends_with('/')) base += '/';
  base += "desktop/v1/";
  base += endpoint;
  if (!query.empty()) {
    base += '?';
    bool first = true;
    for (const auto& [name, value] : query) {
      if (!first) base += '&';
      first = false;
      base += percent_encode_query(name);
      base += '=';
      base += percent_encode_query(value);
    }
  }
  base += fragment;
  return base;
}

Result<Json> SyncAPI::get(std::string_view endpoint, const QueryItems& query) const {
  auto url = endpoint_url(grant_.origin, endpoint, query);
  if (!url) return fail(SyncFailure::invalidResponse);
  // Tested before the request is built, so the credential is never attached to a URL that the
  // transport rule refuses.
  if (!transportAllowed(*url)) return fail(SyncFailure::invalidResponse);
  std::string body;
  auto response =
      exchange(base::http::Request::get(*url).sensitive_header("Authorization", "Bearer " + grant_.credential), body);
  if (!response) return fail(response.error());
  if (auto s = validate(*response); !s) return fail(s.error());
  return parse_json(body);
}

// Appends to body, so the caller passes an empty string; after a failure it may hold part of an
// answer.
Result<HttpResponse> SyncAPI::exchange(const base::http::Request& request, std::string& body) const {
  require_no_projection_lock();
  bool too_large = false;
  auto sent = platform()->http->send(request, [&](std::string_view chunk) {
    // Tested before appending, so body never grows past 67108864 bytes, while an answer of exactly
    // that size passes. The assignment sets the flag, and its negation returns false to stop the
    // transfer.
    if (body.size() + chunk.size() > kBodyLimit) return !(too_large = true);
    body.append(chunk);
    return true;
  });
  // Looked at before the transfer's own result, so an oversized answer is reported as
  // invalidResponse whatever send makes of the stopped transfer.
  if (too_large) return fail(SyncFailure::invalidResponse);
  return transfer_result(sent);
}

// Applies the pages to a copy of since and returns it only after the last page, so a failure
// midway leaves the caller with its old listing and checkpoint. Every request repeats the starting
// checkpoint, with the latest cursor from the second page on.
Result<SyncListing> SyncAPI::pages(const std::string& container, const std::optional<SyncListing>& since) const {
  SyncListing working = since.value_or(SyncListing{});
  std::optional<std::string> last_cursor;
  for (size_t page_count = 0;; ++page_count) {
    // With a limit of 3, pages 0, 1 and 2 are requested and a fourth is refused.
    if (page_count == detail::max_listing_pages) return fail(SyncFailure::invalidResponse);
    QueryItems query{{"container", container}};
    if (container == "root") query.emplace_back("caseFolderNames", "internal");
    if (since && since->checkpoint) query.emplace_back("checkpoint", *since->checkpoint);
    if (last_cursor) query.emplace_back("cursor", *last_cursor);
    auto body = get("children", query);
    if (!body) return fail(body.error());
    auto page = decode_page(*body);
    if (!page) return fail(page.error());
    // Removals come first, so an identifier that is both removed and listed on one page stays in
    // the listing.
    for (const std::string& id : page->removed) working.items.erase(id);
    for (SyncItem& item : page->items) {
      if (item.parent != container || !is_valid_item_name(item.name)) return fail(SyncFailure::invalidResponse);
      // The key is copied because the item, with its id, is moved in the call below.
      std::string id = item.id;
      working.items.insert_or_assign(std::move(id), std::move(item));
    }
    if (page->checkpoint && !page->cursor) {
      working.checkpoint = std::move(page->checkpoint);
      return working;
    }
    if (page->cursor && !page->checkpoint) {
      // Catches a server that repeats one cursor; longer cycles end at the page limit.
      if (last_cursor && *last_cursor == *page->cursor) return fail(SyncFailure::invalidResponse);
      last_cursor = std::move(page->cursor);
      continue;
    }
    return fail(SyncFailure::invalidResponse);
  }
}

Result<SyncListing> SyncAPI::list(const std::string& container, const std::optional<SyncListing>& since) const {
  auto first = pages(container, since);
  // Only resnapshot leads to the second run, which drops the old items along with the checkpoint.
  // Another 409 there goes to the caller, so there is no endless restart.
  if (first || !first.error().is(SyncFailure::resnapshot)) return first;
  return pages(container, std::nullopt);
}

Result<std::vector<std::string>> SyncAPI::ancestors(const std::string& document) const {
  auto body = get("path", {{"document", document}});
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail(corrupt_data());
  auto list = json_read::array(*body, "ancestors");
  if (!list) return fail(list.error());
  std::vector<std::string> out;
  for (const Json& entry : **list) {
    if (!entry.is_string()) return fail(corrupt_data());
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Works in two steps: the API gives a URL for this exact revision, then the content is fetched
// from it. An item without a revision, or of another type than document or attachment, is refused
// before any request.
Status SyncAPI::download(const SyncItem& item, const std::filesystem::path& destination) const {
  if (!item.available || !item.revision) return fail(SyncFailure::unavailable);
  const size_t colon = item.id.find(':');
  if (colon == std::string::npos) return fail(SyncFailure::unavailable);
  const std::string type = item.id.substr(0, colon);
  if (type != "document" && type != "attachment") return fail(SyncFailure::unavailable);
  // The identifier splits at its first colon: "document:42" asks with document=42, and any later
  // colon stays in the value.
  auto body = get("download", {{type, item.id.substr(colon + 1)}, {"revision", *item.revision}});
  if (!body) return fail(body.error());
  if (!body->is_object()) return fail(corrupt_data());
  auto url = json_read::string(*body, "url");
  if (!url) return fail(url.error());
  if (!is_url_text(*url)) return fail(corrupt_data());
  if (!transportAllowed(*url)) return fail(SyncFailure::invalidResponse);

  // The content lands beside the destination first, so the final move stays
  // on one file system; the temporary file goes on every failure. Several
  // downloads may target one folder at once, so no stale sweep here.
  auto temp = base::file::DurableFile::create(destination, {.mode = 0600, .replace = false});
  if (!temp) return fail(HostError::cocoa(cocoa::fileWriteUnknown));
  const auto p = platform();
  require_no_projection_lock();
  // The content request carries no header of the host's: no credential.
  auto response = transfer_result(p->http->download(base::http::Request::get(*url), temp->fd()));
  if (!response) return fail(response.error());
  // An error answer's body may already be in the temporary file; testing the status before commit
  // keeps it from appearing at the destination.
  if (auto s = validate(*response); !s) return fail(s.error());
  // The move does not replace, so a file that turned up at the destination during the transfer
  // stays and is reported as fileWriteFileExists.
  if (auto moved = temp->commit(); !moved) {
    return fail(HostError::cocoa(moved.error() == EEXIST ? cocoa::fileWriteFileExists : cocoa::fileWriteUnknown));
  }
  return {};
}

}  // namespace kestrova::host
