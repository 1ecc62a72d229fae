#pragma once
// The one HTTP client of the application, on libcurl.
//
//   base::http::Client client({.trust = base::http::Trust::BuiltIn,
//                              .timeouts = {.connect = 8s, .total = 90s}});
//   auto r = client.send(base::http::Request::get("https://h/desktop/v1/session")
//                            .sensitive_header("Authorization", "Bearer " + token));
//   if (!r) ... r.error().message ...;  r->status, r->header("content-type"), r->body
//
// Rules every use gets:
// - TLS peer and host name are always verified; nothing can turn that off.
//   Trust is the system bundle or the built-in roots (the public roots embedded
//   at build time); extra roots, for tests, come only through the constructor.
// - Redirects are never followed: a 3xx answer is returned as it is. Callers
//   that follow redirects do so themselves (Location + base::url::resolve).
// - Only https unless `allow_http` is set. Proxy and netrc settings are not
//   used, and no environment variable adds trust.
// - Cookies are neither sent nor stored unless a shared CookieJar is given.
// - Header values marked sensitive never reach a log, nor do those of
//   Authorization, Proxy-Authorization and Cookie; request bodies and
//   cookie values are never logged. Records go to base/log at debug level
//   under the client's `log_target`; URLs are logged without query or user info.
// - A Client holds no connection: every send uses a fresh transfer, so one
//   Client may be used from several threads at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.hpp"

namespace base::http {

enum class Trust {
  System,   // the operating system's CA bundle
  BuiltIn,  // the public roots embedded in the binary
};

// PEM certificates trusted in addition to the chosen trust (tests only).
struct ExtraRoots {
  std::string pem;
};

struct Timeouts {
  std::optional<std::chrono::milliseconds> connect{};  // TCP + TLS handshake
  std::optional<std::chrono::milliseconds> total{};    // the whole exchange
  // Fails when no byte moves for this long (whole seconds, at least 1).
  std::optional<std::chrono::seconds> inactivity{};
};

struct Cookie {
  std::string domain;  // without a leading "."
  bool include_subdomains = false;  // false: host-only
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::int64_t expires = 0;  // Unix seconds; 0 for a session cookie
  std::string name;
  std::string value;
};

// A cookie store shared by the clients (and threads) that are given it. It
// follows the browser rules for domain, path, expiry and Secure, and is filled
// by every response, redirect answers included.
class CookieJar {
 public:
  static std::shared_ptr<CookieJar> create();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Every unexpired cookie, of every host.
  std::vector<Cookie> list() const;
  // The unexpired cookies a request to `url` would carry.
  std::vector<Cookie> for_url(const url::Url& url) const;
  // Removes every cookie.
  void clear();
  // Adds one cookie given as a "Set-Cookie: ..." header line (with a Domain
  // attribute, since no request URL names the host) or as a tab-separated
  // Netscape cookie-file line (domain, subdomains, path, secure, expiry, name,
  // value). For tests of cookies a loopback server cannot set.
  void add(std::string_view line);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  CookieJar();
  std::unique_ptr<Impl> impl_;
};

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

struct Progress {
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> send_total;  // known for byte and file bodies
  std::uint64_t received = 0;
  std::optional<std::uint64_t> receive_total;  // from Content-Length, when given
};

class Request {
 public:
  Request(std::string method, std::string url);
  static Request get(std::string url) { return {"GET", std::move(url)}; }
  static Request post(std::string url) { return {"POST", std::move(url)}; }
  static Request put(std::string url) { return {"PUT", std::move(url)}; }
  static Request del(std::string url) { return {"DELETE", std::move(url)}; }

  // Framing headers (Host, Content-Length, Transfer-Encoding, Connection,
  // Expect) are the client's own; a request that sets one is refused.
  Request& header(std::string name, std::string value);
  // A header whose value never reaches a log (credentials).
  Request& sensitive_header(std::string name, std::string value);
  // Body bytes; `content_type` empty sends no Content-Type.
  Request& body(std::string bytes, std::string content_type = {});
  // application/x-www-form-urlencoded body of the pairs, in order.
  Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
  // A JSON text body with Content-Type application/json.
  Request& json(std::string text);
  // Streams exactly `size` bytes read from `fd` (from offset 0) as the body,
  // with that Content-Length. The send fails before anything is sent when the
  // file no longer has that size, and fails when it shrinks while sending.
  Request& upload_file(int fd, std::uint64_t size, std::string content_type = {});
  // Per-request time-outs; each one set replaces the client's.
  Request& timeouts(Timeouts t);
  // Called as body bytes move, in either direction; returning false cancels
  // the transfer (ErrorKind::Cancelled).
  Request& progress(std::function<bool(const Progress&)> callback);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }

 private:
  friend class Client;
  std::string method_;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  int upload_fd_ = -1;
  std::uint64_t upload_size_ = 0;
  Timeouts timeouts_;
  std::function<bool(const Progress&)> progress_;
};

struct Response {
  std::uint16_t status = 0;
  std::string url;  // the request's URL, serialised (redirects are not followed)
  std::vector<std::pair<std::string, std::string>> headers;  // the final answer's, in order
  std::string body;  // empty when the body went to a sink or a file
  std::uint64_t body_size = 0;  // bytes received (after gzip decoding)

  // The first value of the header `name` (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

enum class ErrorKind {
  InvalidRequest,  // URL that does not parse, scheme not allowed, bad header
  Resolve,         // the host name does not resolve
  Connect,         // no TCP connection
  Tls,             // handshake failed
  Certificate,     // the peer's certificate is not trusted or not for this host
  Timeout,
  ConnectionLost,  // sending or receiving broke off, or an empty answer
  Protocol,        // an answer that is not HTTP
  Body,            // the upload file or the body sink failed
  Cancelled,       // the progress callback asked to stop
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // holds no URL query, header value or body
};

// Receives the body as it arrives; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

struct ClientOptions {
  Trust trust = Trust::BuiltIn;
  Timeouts timeouts{};
  std::shared_ptr<CookieJar> cookies{};  // none: cookies are neither sent nor stored
  std::string user_agent{};            // empty: no User-Agent header
  bool accept_gzip = false;            // sends "Accept-Encoding: gzip" and decodes
  bool default_accept = true;          // "Accept: */*" unless the request sets one
  bool allow_http = false;             // plain http as well as https
  std::string log_target = "base::http";
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(ClientOptions options, ExtraRoots test_roots);

  // The body is kept in memory.
  std::expected<Response, Error> send(const Request& request) const;
  // The body goes to `sink` and is not kept.
  std::expected<Response, Error> send(const Request& request, const BodySink& sink) const;
  // The body is written to `fd` (whatever the status).
  std::expected<Response, Error> download(const Request& request, int fd) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::string extra_roots_;
};

// The built-in roots as PEM text, for TLS users other than the HTTP client.
std::string_view builtin_roots_pem();

// The standard reason phrase of `status` ("OK", "Found"), or empty.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace base::http
