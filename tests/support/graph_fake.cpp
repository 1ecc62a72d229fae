/*
 * Imitates a token endpoint and the mail part of Microsoft Graph on top of the fake HTTPS server.
 * Tests fill in folders, messages, delta pages and failures; answer(), installed as the server's
 * fallback, checks the headers of each Graph request and dispatches on its path. It runs on the
 * server's threads, so mutex_ guards the scripted data. answer() holds that lock while it calls
 * folders(), delta_page() and backfill_page(), which therefore must not take it themselves.
 * Malformed requests are noted as violations for the test to read.
 */
#include "tests/support/graph_fake.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/url.hpp"

namespace kestrova::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPrefer = R"(IdType="ImmutableId")";

// A form or query component: "+" is a space, then %xx escapes.
std::string decode(std::string_view s) {
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  std::string text(s);
  for (char& c : text)
    if (c == '+') c = ' ';
  return base::url::percent_decode(text);
}

// The decoded query items in order.
std::vector<std::pair<std::string, std::string>> query_items(const std::optional<std::string>& query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query) return out;
  std::string_view q = *query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    // A name without "=" gets an empty value, so "a&b=1" yields ("a", "") and ("b", "1").
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> item(const RecordedRequest& r, std::string_view name) {
  for (auto& [k, v] : query_items(r.query))
    if (k == name) return v;
  return std::nullopt;
}

// The PKCE S256 transform: applied to a code_verifier, it must give a challenge registered with
// expect_challenge().
std::string b64url_sha256(std::string_view text) { return base::base64url_encode(base::sha256(text)); }

std::vector<std::string> prefer_values(const RecordedRequest& r) {
  std::vector<std::string> out;
  // Collects repeated headers too, so token() can insist on none at all, while answer() compares
  // just the first value.
  for (auto& [n, v] : r.headers)
    if (n.size() == 6 && strncasecmp(n.c_str(), "prefer", 6) == 0) out.push_back(v);
  return out;
}

}  // namespace

GraphFake::GraphFake(const TestCa& ca) : server_(ca) {
  server_.fallback([this](const RecordedRequest& r) { return answer(r); });
}

void GraphFake::access_token(std::string token) {
  std::lock_guard l(mutex_);
  // The same value is demanded by answer() and handed out by token(), so changing it makes Graph
  // requests with the former token fail with 401 until the client fetches a new one.
  access_token_ = std::move(token);
}
std::string GraphFake::access_token() const {
  std::lock_guard l(mutex_);
  return access_token_;
}
void GraphFake::queue_token(int status, std::string body) {
  std::lock_guard l(mutex_);
  // Queued answers are used first in, first out, and go out without the PKCE check.
  token_queue_.emplace_back(status, std::move(body));
}
void GraphFake::expect_challenge(std::string challenge) {
  std::lock_guard l(mutex_);
  // Challenges add up and are not used up by a match. While none is registered, token() checks no
  // verifier.
  challenges_.insert(std::move(challenge));
}
void GraphFake::profile(std::string body, int status) {
  std::lock_guard l(mutex_);
  profile_ = {std::move(body), status};
}
void GraphFake::folder(const std::string& parent, const std::string& id, const std::string& name,
                       std::optional<std::string> well_known) {
  Json j{{"id", id}, {"displayName", name}};
  // The key is present even without a well-known name, as an explicit null.
  j["wellKnownName"] = well_known ? Json(*well_known) : Json(nullptr);
  // Called without the lock, because folder_item() takes it.
  folder_item(parent, j.dump());
}
void GraphFake::folder_item(const std::string& parent, std::string json) {
  std::lock_guard l(mutex_);
  // An empty parent means the top level. The text has to be valid JSON, as folders() parses it
  // when it builds a page.
  folders_[parent].push_back(std::move(json));
}
void GraphFake::page_size(std::size_t n) {
  std::lock_guard l(mutex_);
  // Limits folder listings only; the $top a client sends for them is ignored.
  page_size_ = n;
}
void GraphFake::message(const std::string& id, std::string raw) {
  std::lock_guard l(mutex_);
  messages_[id] = std::move(raw);
}
std::string GraphFake::entry(const std::string& id, const std::string& received) {
  return Json{{"id", id}, {"receivedDateTime", received}}.dump();
}
std::string GraphFake::removed(const std::string& id) {
  return Json{{"id", id}, {"@removed", {{"reason", "deleted"}}}}.dump();
}
void GraphFake::delta(const std::string& folder, std::vector<DeltaPage> pages) {
  std::lock_guard l(mutex_);
  // Replaces the folder's pages. Tokens are indexes into this list, so a client holding
  // $deltatoken=2 next reads the third page of the new list.
  deltas_[folder] = std::move(pages);
}
void GraphFake::backfill(const std::string& folder, std::vector<std::pair<std::string, std::string>> entries) {
  std::lock_guard l(mutex_);
  // Entries are served in the order given, without sorting, so they should be listed newest first.
  backfills_[folder] = std::move(entries);
}
void GraphFake::fail_next(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard l(mutex_);
  Reply r = Reply::json(status, R"({"error":{"code":"scripted"}})");
  r.headers = std::move(headers);
  // The key is compared with the full raw path, including "/v1.0" and without the query. Failures
  // for one path are used up in order, one per request.
  failures_[path].push_back(std::move(r));
}

std::vector<std::string> GraphFake::targets() const {
  std::vector<std::string> out;
  // Reads the server's own record, so rejected requests and token requests are listed as well.
  for (auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

std::vector<std::string> GraphFake::violations() const {
  std::lock_guard l(mutex_);
  return violations_;
}

void GraphFake::clear_violations() {
  std::lock_guard l(mutex_);
  violations_.clear();
}

Reply GraphFake::answer(const RecordedRequest& r) {
  // token() locks mutex_ itself, so this has to be decided before the lock below is taken.
  if (r.path == "/common/oauth2/v2.0/token") return token(r);
  std::unique_lock l(mutex_);
  if (!r.path.starts_with("/v1.0/")) {
    violations_.push_back("not a Graph path: " + r.target);
    return Reply::text(404, "unknown path");
  }
  const std::string bearer = "Bearer " + access_token_;
  const auto prefer = prefer_values(r);
  // A missing header is an empty optional, which compares unequal and is rejected as well.
  if (r.header("Authorization") != bearer) {
    violations_.push_back("authorization of " + r.target);
    return Reply::json(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
  }
  if (prefer.empty() || prefer.front() != kPrefer) {
    violations_.push_back("prefer of " + r.target);
    return Reply::json(400, R"({"error":{"code":"BadRequest"}})");
  }
  // Looked up after the header checks, so a request rejected there does not use up a scripted
  // failure.
  if (auto it = failures_.find(r.path); it != failures_.end() && !it->second.empty()) {
    Reply reply = it->second.front();
    it->second.erase(it->second.begin());
    return reply;
  }
  // Drops five characters and keeps the slash: "/v1.0/me" becomes "/me".
  const std::string p = r.path.substr(5);  // after "/v1.0"
  if (p == "/me") return Reply::json(profile_.second, profile_.first);
  if (p == "/me/mailFolders") return folders("", r);
  const std::string folders_prefix = "/me/mailFolders/", messages_prefix = "/me/messages/";
  if (p.starts_with(folders_prefix)) {
    // "/me/mailFolders/A1/messages/delta" gives the id "A1" and the tail "/messages/delta". The id
    // is compared as sent, without decoding. An unknown tail falls through to the violation at the
    // end.
    std::string rest = p.substr(folders_prefix.size());
    auto slash = rest.find('/');
    std::string id = rest.substr(0, slash), tail = slash == std::string::npos ? "" : rest.substr(slash);
    if (tail == "/childFolders") return folders(id, r);
    if (tail == "/messages/delta") return delta_page(id, r);
    if (tail == "/messages") return backfill_page(id, r);
  }
  if (p.starts_with(messages_prefix) && p.ends_with("/$value")) {
    // The 7 is the length of "/$value". For "/me/messages/m1/$value" that is 22 - 13 - 7 = 2
    // characters, "m1".
    std::string id = p.substr(messages_prefix.size(), p.size() - messages_prefix.size() - 7);
    auto it = messages_.find(id);
    // An unknown message is a plain 404 and no violation, so tests can cover messages that have
    // vanished.
    if (it == messages_.end()) return Reply::json(404, R"({"error":{"code":"ErrorItemNotFound"}})");
    return Reply::text(200, it->second, "message/rfc822");
  }
  violations_.push_back("unknown Graph request: " + r.target);
  return Reply::json(404, R"({"error":{"code":"UnknownPath"}})");
}

Reply GraphFake::token(const RecordedRequest& r) {
  std::lock_guard l(mutex_);
  // These checks only note a violation; the request is still answered below.
  if (r.method != "POST") violations_.push_back("token request method " + r.method);
  if (r.has_header("Authorization") || !prefer_values(r).empty()) violations_.push_back("token request headers");
  if (r.header("Content-Type") != "application/x-www-form-urlencoded") violations_.push_back("token content type");
  if (!token_queue_.empty()) {
    // Copies the entry, since the erase on the next line would leave a reference dangling.
    auto [status, body] = token_queue_.front();
    token_queue_.erase(token_queue_.begin());
    return Reply::json(status, body);
  }
  std::optional<std::string> verifier;
  bool code_grant = false;
  // The form body has the same syntax as a query string, so the same parser serves both.
  for (auto& [k, v] : query_items(r.body)) {
    if (k == "code_verifier") verifier = v;
    if (k == "grant_type" && v == "authorization_code") code_grant = true;
  }
  // Only the authorization-code grant needs a matching verifier; other grants, such as a refresh,
  // go straight to the success answer.
  if (code_grant && !challenges_.empty() && (!verifier || !challenges_.contains(b64url_sha256(*verifier))))
    return Reply::json(400, R"({"error":"invalid_grant"})");
  // The serial rises with each success, so a test can tell whether the client kept the newest
  // refresh token.
  Json j{{"access_token", access_token_}, {"refresh_token", "RT-" + std::to_string(++refresh_serial_)},
         {"expires_in", 3600}};
  return Reply::json(200, j.dump());
}

Reply GraphFake::folders(const std::string& parent, const RecordedRequest& r) {
  // An unknown parent gets an empty list here, so the client sees an empty page, not a 404.
  const auto& items = folders_[parent];
  std::size_t skip = 0;
  if (auto s = item(r, "$skip")) skip = std::stoul(*s);
  Json page{{"value", Json::array()}};
  for (std::size_t i = skip; i < items.size() && i < skip + page_size_; ++i)
    page["value"].push_back(Json::parse(items[i]));
  // With five folders and a page size of 2, the links carry $skip=2 and then $skip=4; the third
  // page holds the last folder and has no link, since 4 + 2 is not below 5.
  if (skip + page_size_ < items.size()) {
    std::string base = server_.origin() + r.path + "?$top=100&$select=id,displayName,wellKnownName&$skip=";
    page["@odata.nextLink"] = base + std::to_string(skip + page_size_);
  }
  return Reply::json(200, page.dump());
}

Reply GraphFake::delta_page(const std::string& folder, const RecordedRequest& r) {
  const auto& pages = deltas_[folder];
  std::size_t k = 0;
  // Both tokens are plain page indexes, and a request with neither starts at page 0.
  if (auto t = item(r, "$skiptoken")) k = std::stoul(*t);
  if (auto t = item(r, "$deltatoken")) k = std::stoul(*t);
  // Past the last page the answer is empty and has no link. With two pages, the delta link of the
  // second carries $deltatoken=2 and leads here until delta() sets a longer list.
  if (k >= pages.size()) return Reply::json(200, R"({"value":[]})");
  const DeltaPage& page = pages[k];
  std::string body = R"({"value":[)";
  // Entries are spliced in as text without parsing, so they reach the client exactly as scripted.
  for (std::size_t i = 0; i < page.entries.size(); ++i) body += (i ? "," : "") + page.entries[i];
  body += "]";
  const std::string base = server_.origin() + r.path + "?";
  if (page.next) body += R"(,"@odata.nextLink":")" + base + "$skiptoken=" + std::to_string(k + 1) + "\"";
  if (page.delta) body += R"(,"@odata.deltaLink":")" + base + "$deltatoken=" + std::to_string(k + 1) + "\"";
  body += "}";
  return Reply::json(200, body);
}

Reply GraphFake::backfill_page(const std::string& folder, const RecordedRequest& r) {
  const auto& entries = backfills_[folder];
  const std::string filter = item(r, "$filter").value_or("");
  const std::size_t top = std::stoul(item(r, "$top").value_or("10"));
  if (item(r, "$orderby") != "receivedDateTime desc") violations_.push_back("back-fill order of " + r.target);
  // "receivedDateTime lt X[ and receivedDateTime ge Y]"
  const std::string lt = "receivedDateTime lt ", ge = " and receivedDateTime ge ";
  // A filter that does not start this way leaves the bound empty. No entry sorts below an empty
  // string, so the page comes back empty.
  std::string before = filter.starts_with(lt) ? filter.substr(lt.size()) : "";
  // The lower bound is left to the client's own stop, so tests can hand it
  // entries older than its since date.
  if (auto at = before.find(ge); at != std::string::npos) before.resize(at);
  Json page{{"value", Json::array()}};
  for (auto& [id, received] : entries) {
    if (page["value"].size() >= top) break;
    // Timestamps are compared as text, which matches time order as long as all use the same ISO
    // 8601 form. The bound is exclusive: with entries of 3, 2 and 1 July and a bound equal to the
    // first, the page holds 2 and 1 July.
    if (received >= before) continue;
    page["value"].push_back(Json{{"id", id}, {"receivedDateTime", received}});
  }
  // No next link is sent, so a client reaches older entries by asking again with a lower upper
  // bound.
  return Reply::json(200, page.dump());
}

}  // namespace kestrova::testing
