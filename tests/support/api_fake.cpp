/*
 * Turns requests recorded by the HTTPS server into decoded ones and picks an answer for each.
 * Every served path is routed to the same function, which tries the path's script, then its
 * handler, then the built-in tree answers. The test thread fills scripts, handlers, tree and
 * content while the server reads them, so all four are guarded by one mutex. The request log
 * belongs to the server and is converted anew on each query.
 */
#include "tests/support/api_fake.hpp"

#include <nlohmann/json.hpp>

namespace kestrova::testing {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign counts only with two hex digits after it; otherwise it is copied unchanged.
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A plus sign stays a plus.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FakeHeaders split_query(const std::optional<std::string>& query) {
  FakeHeaders out;
  if (!query) return out;
  size_t start = 0;
  while (start <= query->size()) {
    size_t end = query->find('&', start);
    if (end == std::string::npos) end = query->size();
    // The split comes before the decoding, so an encoded "%26" inside a value does not start a new
    // item.
    const std::string pair = query->substr(start, end - start);
    if (!pair.empty()) {
      // An item without "=" becomes a name with an empty value. Empty items, as in "a=1&&b=2", are
      // skipped.
      const size_t eq = pair.find('=');
      out.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// The path is decoded here, so scripts and handlers are looked up by decoded path.
ApiRequest convert(const RecordedRequest& r) {
  return {r.method, percent_decode(r.path), r.target, split_query(r.query), r.headers, r.body};
}

const char* const kServedPaths[] = {
    "/desktop/v1/children", "/desktop/v1/path",    "/desktop/v1/download", "/desktop/v1/writes",
    "/desktop/v1/writes/confirm", "/desktop/v1/folders", "/desktop/v1/metadata", "/blob/1",
};

}  // namespace

bool ApiRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return true;
  return false;
}

std::string ApiRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

ApiFake::ApiFake() : ca_(TestCa::create("Kestrova API test CA")) {
  ca_pem_ = ca_.pem();
  server_ = std::make_unique<FakeHttpsServer>(ca_);
  // Routes the built-in paths up front, so they answer even if a test scripts nothing.
  for (const char* path : kServedPaths) serve(path);
}

ApiFake::~ApiFake() {
  server_->release();
  // The server has to go while the mutex and maps still exist. They are declared after it and
  // would otherwise be destroyed first, under routes that use them.
  server_.reset();
}

void ApiFake::serve(const std::string& path) {
  server_->route("*", path, [this](const RecordedRequest& recorded) {
    ApiAnswer a = answer(convert(recorded));
    Reply reply = Reply::json(a.status, a.body);
    reply.headers = a.headers;
    reply.delay = a.delay;
    if (a.fault == ApiAnswer::Fault::stall_mid_body) {
      // A body under two bytes has no usable middle, so 64 spaces replace it and the stall comes
      // after 32.
      if (reply.body.size() < 2) reply.body = std::string(64, ' ');
      reply.stall_after = reply.body.size() / 2;
    }
    return reply;
  });
}

std::string ApiFake::origin() const { return server_->origin(); }

void ApiFake::script(const std::string& path, ApiAnswer answer) {
  {
    // The lock ends before serve is called, so the server is never entered with mutex_ held.
    std::lock_guard l(mutex_);
    scripts_[path].push_back(std::move(answer));
  }
  serve(path);
}

void ApiFake::on(const std::string& path, std::function<ApiAnswer(const ApiRequest&)> handler) {
  {
    std::lock_guard l(mutex_);
    handlers_[path] = std::move(handler);
  }
  serve(path);
}

void ApiFake::tree(std::map<std::string, std::vector<std::string>> items_by_container) {
  std::lock_guard l(mutex_);
  tree_ = std::move(items_by_container);
}

std::vector<ApiRequest> ApiFake::requests() const {
  std::vector<ApiRequest> out;
  for (const auto& r : server_->requests()) out.push_back(convert(r));
  return out;
}

std::vector<ApiRequest> ApiFake::requests(const std::string& path) const {
  std::vector<ApiRequest> out;
  for (const auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void ApiFake::clear_requests() { server_->clear_requests(); }

// Copies what it needs under the lock and works on the copies afterwards. The handler therefore
// runs unlocked and may itself call script, on or tree, which would deadlock on this non-recursive
// mutex.
ApiAnswer ApiFake::answer(const ApiRequest& r) {
  std::function<ApiAnswer(const ApiRequest&)> handler;
  std::map<std::string, std::vector<std::string>> tree;
  std::string content;
  {
    std::lock_guard l(mutex_);
    if (auto it = scripts_.find(r.path); it != scripts_.end() && !it->second.empty()) {
      ApiAnswer a = std::move(it->second.front());
      // Each scripted answer is used once; when the queue is empty the handler or tree takes over
      // again.
      it->second.pop_front();
      return a;
    }
    if (auto it = handlers_.find(r.path); it != handlers_.end()) handler = it->second;
    tree = tree_;
    content = content_;
  }
  if (handler) return handler(r);

  auto query = [&](const std::string& name) -> std::string {
    for (const auto& [k, v] : r.query)
      if (k == name) return v;
    return {};
  };
  using nlohmann::json;
  if (r.path == "/desktop/v1/children") {
    const std::string container = query("container");
    json items = json::array();
    // An unknown container gives an empty page with status 200, not a 404.
    if (auto it = tree.find(container); it != tree.end())
      for (const auto& item : it->second) items.push_back(json::parse(item));
    return ApiAnswer::json(
        json{{"items", items}, {"removed", json::array()}, {"checkpoint", "k-" + container}}.dump());
  }
  if (r.path == "/desktop/v1/path") {
    // Walk up from the document through the items' parents.
    std::map<std::string, std::string> parent_of;
    for (const auto& [container, items] : tree)
      for (const auto& item : items) {
        const json j = json::parse(item);
        parent_of[j.at("id").get<std::string>()] = j.at("parent").get<std::string>();
      }
    std::string at = "document:" + query("document");
    if (!parent_of.contains(at)) return ApiAnswer::json("{}", 404);
    std::vector<std::string> up;
    // Climbs until it reaches a container that is not itself an item. The limit of 64 ends the
    // walk if the parents form a loop.
    while (parent_of.contains(at) && up.size() < 64) {
      at = parent_of[at];
      up.push_back(at);
    }
    // The walk goes upwards but the answer starts at the top: document:7 in folder:2 in case:1
    // collects folder:2, case:1 and returns case:1, folder:2.
    return ApiAnswer::json(json{{"ancestors", json(std::vector<std::string>(up.rbegin(), up.rend()))}}.dump());
  }
  if (r.path == "/desktop/v1/download") return ApiAnswer::json(json{{"url", origin() + "/blob/1"}}.dump());
  if (r.path == "/blob/1") return {200, content, {}, ApiAnswer::Fault::none, {}};
  return ApiAnswer::json("{}", 404);
}

}  // namespace kestrova::testing
