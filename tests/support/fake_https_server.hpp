#pragma once
// A scriptable HTTPS server on 127.0.0.1 for tests.
//
//   auto ca = kestrova::testing::TestCa::create();
//   kestrova::testing::FakeHttpsServer server(ca);     // listens at once, free port
//   server.route("GET", "/desktop/v1/session", Reply::json(200, R"({"ok":true})"));
//   server.route("POST", "/login", [](const RecordedRequest& r) {
//     return r.body == "a=1" ? Reply::redirect(302, "/home") : Reply::text(403, "no");
//   });
//   server.enqueue(Reply::text(200, "first"));          // for requests no route matches
//   ... client.send(Request::get(server.url("/desktop/v1/session"))) ...
//   auto seen = server.requests();                        // every request, in arrival order
//
// Answers, in this order of precedence:
//   1. a route whose method ("*" for any) and raw path (without the query) match;
//   2. the next queued reply (first in, first out);
//   3. the fallback handler, when one is set;
//   4. 404 with the body "no scripted answer".
// A reply can be delayed, can hang without answering (Reply::hang()), or can
// send its headers and the first bytes of its body and then stall. Hanging and
// stalled answers end on release() or when the server is destroyed.
//
// The server presents a certificate for "localhost" and "127.0.0.1" issued by
// the given CA. url() uses 127.0.0.1; localhost_url() uses the name.
// Request headers are recorded as the server sees them, sorted by name
// (letter case ignored); header() looks one up. Bodies are recorded after the
// server library undid any request Content-Encoding. When a request offers
// "Accept-Encoding: gzip", text and JSON replies are sent gzip-compressed (the
// library's doing), which is how a client's decoding gets exercised.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_ca.hpp"

namespace kestrova::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: raw path and query
  std::string path;    // raw, not decoded
  std::optional<std::string> query;  // raw, after "?"; empty when the target ends in "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, letter case of the name ignored.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};    // wait before answering
  bool hang = false;                     // never answer (until release)
  std::optional<std::size_t> stall_after;  // send this many body bytes, then stall

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  static Reply redirect(int status, std::string location);
  static Reply hanging();
  Reply& header(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpsServer {
 public:
  explicit FakeHttpsServer(const TestCa& ca);
  // Presents `certificate` instead (another name, an expired one, ...).
  explicit FakeHttpsServer(IssuedCert certificate);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  int port() const;
  std::string origin() const;                       // "https://127.0.0.1:" + port
  std::string url(std::string_view path_and_query) const;  // origin() + path
  std::string localhost_url(std::string_view path_and_query) const;

  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);
  void enqueue(Reply reply);
  // Answers every request that no route or queued reply answers.
  void fallback(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Ends every hanging or stalled answer, now and from then on.
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
