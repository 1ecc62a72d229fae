/*
 * Sends one HTTP request at a time through libcurl and turns the result into a Response or a
 * classified Error. Request only gathers data; Client::send() validates it, sets up a fresh easy
 * handle, performs the transfer while blocking, and reads the outcome. The callbacks share one
 * Transfer on send()'s stack, which carries the body, headers, upload position and the reason for
 * an early stop. Cookies live in a CookieJar, a libcurl share that several transfers can attach to
 * and that can be listed or edited through short-lived handles. Redirects are not followed, so a
 * 3xx answer comes back as an ordinary Response.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/file.hpp"
#include "base/http_builtin_roots.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace base::http {
namespace {

// Callers build `text` before this check runs, so send() makes its own check before it assembles
// the longer request line.
void log_debug(const std::string& target, const std::string& text) {
  if (base::log::enabled(base::log::Level::debug, target)) base::log::write(base::log::Level::debug, target, text);
}

// libcurl needs its global setup before any other use, and concurrent first calls must not race.
// The Client and CookieJar constructors below all come through here, and call_once lets one of
// them do the work while the others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) { return base::text::equals_ignore_ascii_case(a, b); }

// CR or LF would end the header line early and start another one. NUL would cut the value short,
// because add_header() passes the line on as a C string.
bool clean_header_text(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}
// Headers whose values are credentials whoever sets them: never logged,
// marked sensitive or not.
bool credential_header(std::string_view name) {
  for (auto n : {"Authorization", "Proxy-Authorization", "Cookie"})
    if (iequals(name, n)) return true;
  return false;
}

// Accepts printable ASCII without spaces or separators, as HTTP requires of methods and header
// names: "X-Id" passes, "X Id", "X:Id" and "" do not. Bytes from 0x7F up are refused, so non-ASCII
// names fail too.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) != std::string_view::npos)
      return false;
  return true;
}

// Owns an easy handle and its header list for one scope. libcurl does not copy the list, so it has
// to live until the transfer is over, which the destructor ensures. `h` is null when libcurl could
// not create a handle.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  void add_header(const std::string& line) { headers = curl_slist_append(headers, line.c_str()); }
};

// Groups libcurl codes into the coarser kinds callers act on. A stop requested by one of the
// callbacks arrives here as a write or abort code and maps to Body; send() then replaces that with
// the precise reason kept in Transfer.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return ErrorKind::ConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Protocol;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Body;
    default:
      return ErrorKind::Other;
  }
}

// What a log line may show of a URL: no user info, query or fragment.
std::string loggable(const url::Url& u) {
  std::string out = u.scheme + "://" + u.host.value_or("");
  if (u.port) out += ":" + std::to_string(*u.port);
  return out + u.path;
}

// State of one transfer, handed to the callbacks as their user pointer. It must stay at one
// address until curl_easy_perform() returns. With a null `sink` the body collects in `body`;
// otherwise `body` stays empty and only `received` grows.
struct Transfer {
  const BodySink* sink = nullptr;
  std::string body;
  std::uint64_t received = 0;
  bool sink_failed = false;
  std::vector<std::pair<std::string, std::string>> headers;
  // upload
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::string upload_error;
  // progress
  const std::function<bool(const Progress&)>* progress = nullptr;
  bool cancelled = false;
};

// libcurl reports an unknown total as 0, so the totals are left unset in that case rather than
// shown as zero. A nonzero return aborts the transfer, and `cancelled` lets send() tell this from
// other aborts.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  Progress p;
  p.sent = std::uint64_t(ulnow);
  if (ultotal > 0) p.send_total = std::uint64_t(ultotal);
  p.received = std::uint64_t(dlnow);
  if (dltotal > 0) p.receive_total = std::uint64_t(dltotal);
  if ((*t->progress)(p)) return 0;
  t->cancelled = true;
  return 1;
}

// Receives the body piece by piece, after any gzip decoding, so `received` counts decoded bytes.
// Returning a number other than `len` makes libcurl fail with a write error; 0 is used for that
// when the sink refuses a chunk.
size_t on_body(char* data, size_t one, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = one * n;
  t->received += len;
  if (t->sink) {
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sink_failed = true;
      return 0;
    }
  } else {
    t->body.append(data, len);
  }
  return len;
}

// Called once for each header line: "Content-Type: text/html\r\n" is stored as ("Content-Type",
// "text/html"). The blank line that ends the headers has no colon and is skipped. Every path
// returns the full length, since a shorter count would abort the transfer.
size_t on_header(char* data, size_t one, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, one * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // interim answers (100 Continue) are not kept
    return one * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return one * n;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::string(name), std::string(value));
  return one * n;
}

// Feeds the upload from the offset `sent`, never past the announced size even if the file has
// grown. Returning 0 means a finished upload to libcurl, so a file that ends early must abort
// instead, with the reason left in `upload_error`.
size_t on_read(char* buffer, size_t one, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::uint64_t left = t->size - t->sent;
  if (left == 0) return 0;
  size_t want = std::min<std::uint64_t>(left, one * n);
  auto read = file::read_some(t->fd, std::span<char>(buffer, want), off_t(t->sent));
  if (!read) {
    t->upload_error = fmt::format("reading the upload file failed: {}", std::strerror(read.error()));
    return CURL_READFUNC_ABORT;
  }
  const std::size_t got = *read;
  if (got == 0) {
    t->upload_error = fmt::format("the upload file ended after {} of {} bytes", t->sent, t->size);
    return CURL_READFUNC_ABORT;
  }
  t->sent += std::uint64_t(got);
  return size_t(got);
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects. That is why callers write 1L or curl_off_t(0) rather than a plain int.
template <typename T>
void set(CURL* h, CURLoption o, T v) {
  curl_easy_setopt(h, o, v);
}

}  // namespace

// ---- cookie jar --------------------------------------------------------------

struct CookieJar::Impl {
  // The share calls back into this object through a raw pointer, so the Impl must not move while
  // the share exists; holding it by unique_ptr keeps its address fixed.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // One mutex for each kind of shared data, indexed by libcurl's own enum. Shared and exclusive
  // access are treated alike, so readers also wait for each other.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }

  // An easy handle attached to the jar, for listing and editing it.
  std::unique_ptr<Easy> handle() const {
    // The empty COOKIEFILE name turns on the cookie engine without reading a file; without it the
    // handle would not work with the shared cookies.
    auto e = std::make_unique<Easy>();
    set(e->h, CURLOPT_SHARE, share);
    set(e->h, CURLOPT_COOKIEFILE, "");
    return e;
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  // The lock callbacks and their user pointer are in place before any easy handle can attach, so
  // all use of the jar from several threads is serialised.
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  // Only cookies are shared. Connections and DNS results stay with each easy handle.
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// libcurl refuses to free a share that an easy handle still uses, so attached handles have to be
// gone first. The handles made in this code end with the scope of the call that made them.
CookieJar::~CookieJar() { curl_share_cleanup(impl_->share); }

std::shared_ptr<CookieJar> CookieJar::create() { return std::shared_ptr<CookieJar>(new CookieJar()); }

std::vector<Cookie> CookieJar::list() const {
  auto e = impl_->handle();
  curl_slist* lines = nullptr;
  std::vector<Cookie> out;
  if (curl_easy_getinfo(e->h, CURLINFO_COOKIELIST, &lines) != CURLE_OK) return out;
  const std::int64_t now = std::time(nullptr);
  for (auto* l = lines; l; l = l->next) {
    std::string_view line = l->data;
    Cookie c;
    if (line.starts_with("#HttpOnly_")) {
      c.http_only = true;
      line.remove_prefix(10);
    }
    std::array<std::string_view, 7> f;
    size_t i = 0;
    // Cuts off six fields and leaves the remainder as the value, so a value may be empty or
    // contain a tab. A line with fewer tabs is skipped.
    for (; i < 6; ++i) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f[i] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (i != 6) continue;
    f[6] = line;
    c.domain = std::string(f[0].starts_with('.') ? f[0].substr(1) : f[0]);
    c.include_subdomains = f[1] == "TRUE";
    c.path = std::string(f[2]);
    c.secure = f[3] == "TRUE";
    c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
    c.name = std::string(f[5]);
    c.value = std::string(f[6]);
    // An expiry of 0 marks a session cookie, which has no end date and must not be taken for one
    // that expired in 1970.
    if (c.expires != 0 && c.expires <= now) continue;
    out.push_back(std::move(c));
  }
  // libcurl hands the list over to the caller, and the Cookie objects hold their own copies of the
  // text by now.
  curl_slist_free_all(lines);
  return out;
}

// Picks the cookies that fit a URL by host, path and scheme, working on a snapshot from list(), so
// expired ones are already gone. A URL without a host gets none.
std::vector<Cookie> CookieJar::for_url(const url::Url& u) const {
  std::vector<Cookie> out;
  if (!u.host) return out;
  const std::string& host = *u.host;
  // IP addresses, bracketed IPv6 or digits and dots, have no subdomains, so only an exact host
  // match counts for them.
  const bool ip = host.starts_with('[') ||
                  host.find_first_not_of("0123456789.") == std::string::npos;
  for (auto& c : list()) {
    // The suffix must begin at a dot. For domain "example.com" and host "a.example.com" the
    // character at 13 - 11 - 1 = 1 is ".", a match; in "badexample.com" the one at 14 - 11 - 1 = 2
    // is "d", so it is refused.
    bool domain_ok = host == c.domain ||
                     (c.include_subdomains && !ip && host.size() > c.domain.size() &&
                      host.ends_with(c.domain) && host[host.size() - c.domain.size() - 1] == '.');
    if (!domain_ok) continue;
    const std::string& p = u.path.empty() ? std::string("/") : u.path;
    // A cookie path covers whole segments: "/doc" fits "/doc" and "/doc/a" but not "/docs". The
    // index is in range because a prefix that is not equal leaves `p` longer than the cookie path.
    bool path_ok = p == c.path ||
                   (p.starts_with(c.path) && (c.path.ends_with('/') || p[c.path.size()] == '/'));
    if (!path_ok) continue;
    if (c.secure && u.scheme != "https") continue;
    out.push_back(c);
  }
  return out;
}

// "ALL" is a libcurl command that erases every cookie. It acts on the share, so clients attached
// to the jar lose them as well.
void CookieJar::clear() {
  auto e = impl_->handle();
  set(e->h, CURLOPT_COOKIELIST, "ALL");
}

// Takes what libcurl accepts here: a cookie-file line with tabs, as list() reads them, or a
// "Set-Cookie:" header line. A line libcurl cannot use is not reported to the caller.
void CookieJar::add(std::string_view line) {
  auto e = impl_->handle();
  set(e->h, CURLOPT_COOKIELIST, std::string(line).c_str());
}

// ---- request -----------------------------------------------------------------

Request::Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

// Appends without replacing, so a repeated name is sent repeatedly. Nothing is checked here;
// send() validates names and values.
Request& Request::header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value), false});
  return *this;
}

// Sent like any other header; the flag only hides the value in the debug log.
Request& Request::sensitive_header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value), true});
  return *this;
}

// A request has either a body in memory or a file upload. This and upload_file() each clear the
// other, so the last call wins.
Request& Request::body(std::string bytes, std::string content_type) {
  body_ = std::move(bytes);
  upload_fd_ = -1;
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  return *this;
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  return body(url::form_encode(fields), "application/x-www-form-urlencoded");
}

Request& Request::json(std::string text) { return body(std::move(text), "application/json"); }

// Only the descriptor's number is kept. The caller has to keep it open until send() returns, and
// `size` must equal the file's size at that time.
Request& Request::upload_file(int fd, std::uint64_t size, std::string content_type) {
  body_.reset();
  upload_fd_ = fd;
  upload_size_ = size;
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  return *this;
}

Request& Request::timeouts(Timeouts t) {
  timeouts_ = t;
  return *this;
}

Request& Request::progress(std::function<bool(const Progress&)> callback) {
  progress_ = std::move(callback);
  return *this;
}

// ---- response ----------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  // With repeated headers the first one wins; header_values() returns them all, as needed for
  // Set-Cookie.
  for (auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

// ---- client ------------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

Client::Client(ClientOptions options, ExtraRoots test_roots)
    : options_(std::move(options)), extra_roots_(std::move(test_roots.pem)) {
  global_init();
}

// An empty sink makes the other overload collect the body in Response::body.
std::expected<Response, Error> Client::send(const Request& request) const {
  return send(request, BodySink{});
}

// Streams the body to `fd` as it arrives, so it is never held in memory as a whole. On failure the
// file may already contain part of the body. The status is not looked at, so the body of a 404
// page is written too.
std::expected<Response, Error> Client::download(const Request& request, int fd) const {
  std::string write_error;
  BodySink sink = [&](std::string_view chunk) {
    if (auto written = file::write_all(fd, chunk); !written) {
      write_error = fmt::format("writing the download failed: {}", std::strerror(written.error()));
      return false;
    }
    return true;
  };
  auto r = send(request, sink);
  // send() knows only that the receiver stopped; the message captured by the sink names the actual
  // write error and takes its place.
  if (!r && !write_error.empty()) return std::unexpected(Error{ErrorKind::Body, write_error});
  return r;
}

// Everything that can be refused is refused before a handle is made, so an InvalidRequest from
// `refuse` means that nothing was sent. A Response is returned for any HTTP status, 4xx and 5xx
// included; an Error means the transfer itself did not complete.
std::expected<Response, Error> Client::send(const Request& request, const BodySink& sink) const {
  auto refuse = [](std::string message) {
    return std::unexpected(Error{ErrorKind::InvalidRequest, std::move(message)});
  };
  auto parsed = url::parse(request.url_);
  if (!parsed) return refuse("invalid URL: " + parsed.error().message);
  url::Url target = *parsed;
  if (!(target.scheme == "https" || (options_.allow_http && target.scheme == "http")))
    return refuse("URL scheme is not allowed: " + target.scheme);
  if (!is_token(request.method_)) return refuse("invalid request method");
  for (auto& h : request.headers_) {
    if (!is_token(h.name)) return refuse("invalid header name");
    // These headers decide where the request goes or how the message is delimited. A caller's own
    // value could contradict what libcurl sends, so they are refused in any letter case.
    for (auto framing : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect"})
      if (iequals(h.name, framing)) return refuse("header " + h.name + " is set by the client itself");
    if (!clean_header_text(h.value)) return refuse("invalid value for header " + h.name);
  }
  // Fragments are not part of an HTTP request. Response::url is taken from the same string and
  // therefore lacks it too.
  target.fragment.reset();
  const std::string href = target.href();

  Easy e;
  if (!e.h) return std::unexpected(Error{ErrorKind::Other, "could not create a transfer"});
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.sink = sink ? &sink : nullptr;

  set(e.h, CURLOPT_URL, href.c_str());
  set(e.h, CURLOPT_ERRORBUFFER, errbuf);
  set(e.h, CURLOPT_NOSIGNAL, 1L);
  set(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  // Repeats the scheme check inside libcurl, so its wider default set of protocols is never
  // available to this handle.
  const char* protocols = options_.allow_http ? "http,https" : "https";
  set(e.h, CURLOPT_PROTOCOLS_STR, protocols);
  set(e.h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Ignore proxy variables from the environment: nothing outside decides where requests go.
  set(e.h, CURLOPT_PROXY, "");
  set(e.h, CURLOPT_WRITEFUNCTION, &on_body);
  set(e.h, CURLOPT_WRITEDATA, &t);
  set(e.h, CURLOPT_HEADERFUNCTION, &on_header);
  set(e.h, CURLOPT_HEADERDATA, &t);

  // Trust. Verification itself stays at libcurl's default (on).
  std::string blob;
  // Clearing the file and directory leaves the built-in roots in the blob as the trust source,
  // together with any extra roots.
  if (options_.trust == Trust::BuiltIn) {
    set(e.h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(e.h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    blob = std::string(builtin_roots_pem());
  }
  if (!extra_roots_.empty()) {
    if (options_.trust == Trust::System) {
      // The system bundle goes into the same blob as the extra roots, so both
      // sets count whatever order libcurl loads its trust sources in.
      char* system_bundle = nullptr;
      curl_easy_getinfo(e.h, CURLINFO_CAINFO, &system_bundle);
      // The copy is made before CAINFO is cleared below. An unreadable bundle counts as empty,
      // leaving just the extra roots.
      if (system_bundle) blob = file::read_file(system_bundle).value_or("");
      set(e.h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(e.h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // The line break keeps the last line of one PEM set from running into the first line of the
    // next if the former lacks a final newline.
    blob += "\n" + extra_roots_;
  }
  curl_blob ca{};
  // With system trust and no extra roots the blob is empty and libcurl keeps its own defaults.
  // NOCOPY means libcurl reads `blob` in place, so the string must stay unchanged until the
  // transfer ends.
  if (!blob.empty()) {
    ca.data = blob.data();
    ca.len = blob.size();
    ca.flags = CURL_BLOB_NOCOPY;
    set(e.h, CURLOPT_CAINFO_BLOB, &ca);
  }

  // Each limit is overridden separately: a request that sets only `total` keeps the client's
  // connect and inactivity limits.
  Timeouts to = options_.timeouts;
  if (request.timeouts_.connect) to.connect = request.timeouts_.connect;
  if (request.timeouts_.total) to.total = request.timeouts_.total;
  if (request.timeouts_.inactivity) to.inactivity = request.timeouts_.inactivity;
  // Raised to at least 1 because libcurl reads 0 as "use the default" here and as "no limit" for
  // the total time, so a zero timeout would become a long or endless one.
  if (to.connect) set(e.h, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<long long>(1, to.connect->count())));
  if (to.total) set(e.h, CURLOPT_TIMEOUT_MS, long(std::max<long long>(1, to.total->count())));
  if (to.inactivity) {
    set(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(e.h, CURLOPT_LOW_SPEED_TIME, long(std::max<long long>(1, to.inactivity->count())));
  }

  if (options_.cookies) {
    set(e.h, CURLOPT_SHARE, options_.cookies->impl().share);
    set(e.h, CURLOPT_COOKIEFILE, "");
  }
  if (!options_.user_agent.empty()) set(e.h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // libcurl also decodes the answer, so the sink and Response::body get plain bytes even though
  // the Content-Encoding header is still listed.
  if (options_.accept_gzip) set(e.h, CURLOPT_ACCEPT_ENCODING, "gzip");

  bool has_accept = false, has_type = false;
  for (auto& h : request.headers_) {
    has_accept = has_accept || iequals(h.name, "Accept");
    has_type = has_type || iequals(h.name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    e.add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!options_.default_accept && !has_accept) e.add_header("Accept:");
  // Stops libcurl from announcing larger bodies with "Expect: 100-continue" and then waiting for
  // the server's go-ahead.
  e.add_header("Expect:");

  const std::string& m = request.method_;
  // The branches run from most to least specific: a file, a body in memory, then the bare method.
  // A file or body goes out with whatever method was asked for, even GET.
  if (request.upload_fd_ >= 0) {
    struct stat st {};
    if (::fstat(request.upload_fd_, &st) != 0)
      return std::unexpected(Error{ErrorKind::Body, fmt::format("the upload file cannot be read: {}", std::strerror(errno))});
    // The size is announced before the data is sent, so a file that no longer matches is caught
    // here, before connecting, instead of in the middle of the upload.
    if (std::uint64_t(st.st_size) != request.upload_size_)
      return std::unexpected(Error{ErrorKind::Body, fmt::format("the upload file has {} bytes, expected {}",
                                                                st.st_size, request.upload_size_)});
    t.fd = request.upload_fd_;
    t.size = request.upload_size_;
    set(e.h, CURLOPT_UPLOAD, 1L);
    set(e.h, CURLOPT_READFUNCTION, &on_read);
    set(e.h, CURLOPT_READDATA, &t);
    set(e.h, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.upload_size_));
    // Upload mode already implies PUT. CUSTOMREQUEST changes just the method word and leaves the
    // way the body is sent alone.
    if (m != "PUT") set(e.h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_type) e.add_header("Content-Type:");
  } else if (request.body_) {
    set(e.h, CURLOPT_POST, 1L);
    set(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body_->size()));
    set(e.h, CURLOPT_POSTFIELDS, request.body_->data());
    // POSTFIELDS is not copied; libcurl reads from the request's own string, which outlives the
    // call. The explicit size lets a body contain NUL bytes.
    if (m != "POST") set(e.h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_type) e.add_header("Content-Type:");
  } else if (m == "GET") {
    set(e.h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    set(e.h, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    set(e.h, CURLOPT_POST, 1L);
    set(e.h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    set(e.h, CURLOPT_POSTFIELDS, "");
    // The empty POSTFIELDS with size 0 gives a POST with no content; without it libcurl would try
    // to read a body through its read callback. The default form content type is dropped, as there
    // is nothing to describe.
    e.add_header("Content-Type:");
  } else {
    set(e.h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  set(e.h, CURLOPT_HTTPHEADER, e.headers);
  if (request.progress_) {
    t.progress = &request.progress_;
    set(e.h, CURLOPT_NOPROGRESS, 0L);
    set(e.h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(e.h, CURLOPT_XFERINFODATA, &t);
  }

  if (base::log::enabled(base::log::Level::debug, options_.log_target)) {
    std::string line = m + " " + loggable(target);
    // Both the caller's flag and the fixed list of credential names hide a value, so a token set
    // through plain header() stays out of the log.
    for (auto& h : request.headers_) line += "\n> " + h.name + ": " + (h.sensitive || credential_header(h.name) ? "<sensitive>" : h.value);
    log_debug(options_.log_target, line);
  }

  CURLcode code = curl_easy_perform(e.h);
  if (code != CURLE_OK) {
    // The reasons recorded by the callbacks go first, since the libcurl code for them says only
    // that a callback stopped the transfer. Otherwise libcurl's general text is extended with the
    // detail from `errbuf`, unless both are the same.
    Error err{kind_of(code), curl_easy_strerror(code)};
    if (t.cancelled) err = {ErrorKind::Cancelled, "the transfer was cancelled"};
    else if (!t.upload_error.empty()) err = {ErrorKind::Body, t.upload_error};
    else if (t.sink_failed) err = {ErrorKind::Body, "the body receiver stopped the transfer"};
    else if (errbuf[0] && std::string_view(errbuf) != err.message) err.message += std::string(": ") + errbuf;
    log_debug(options_.log_target, m + " " + loggable(target) + " failed: " + err.message);
    return std::unexpected(std::move(err));
  }
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  Response r;
  r.status = std::uint16_t(status);
  r.url = href;
  r.headers = std::move(t.headers);
  r.body = std::move(t.body);
  // Set in both modes, so a caller using a sink can learn the size although `body` is empty.
  r.body_size = t.received;
  log_debug(options_.log_target,
            fmt::format("{} {} -> {} ({} bytes)", m, loggable(target), r.status, r.body_size));
  return r;
}

std::string_view builtin_roots_pem() { return {detail::kBuiltinRoots, detail::kBuiltinRootsSize}; }

// Looks up a fixed phrase by code and does not use what the server sent. Unlisted codes, such as
// 306 or 299, give an empty view, so callers must cope with a missing phrase.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace base::http
