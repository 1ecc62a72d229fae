#include "tests/support/fake_https_server.hpp"

#include <httplib.h>

#include "base/text.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrova::testing {
namespace {

// Headers the server library adds to a request for its own use.
bool library_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
};

// One TLS connection read and written directly, keeping every byte read so
// the request's header lines can be recorded as sent.
class RecordingStream : public httplib::Stream {
 public:
  RecordingStream(SSL* ssl, int sock) : ssl_(ssl), sock_(sock) {}
  bool is_readable() const override {
    if (SSL_pending(ssl_) > 0) return true;
    pollfd p{sock_, POLLIN, 0};
    return ::poll(&p, 1, 10000) > 0;
  }
  bool is_writable() const override {
    pollfd p{sock_, POLLOUT, 0};
    return ::poll(&p, 1, 10000) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    if (n <= 0) return n == 0 ? 0 : -1;
    if (raw_.size() < (64u << 10)) raw_.append(ptr, static_cast<size_t>(n));
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return n <= 0 ? -1 : n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  socket_t socket() const override { return sock_; }

  // The header lines read so far, after the request line, as (name, value)
  // with the value trimmed of spaces and tabs and otherwise untouched.
  std::vector<std::pair<std::string, std::string>> raw_headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    size_t end = raw_.find("\r\n\r\n");
    size_t pos = raw_.find("\r\n");
    if (end == std::string::npos || pos == std::string::npos) return out;
    while (pos < end) {
      size_t start = pos + 2;
      size_t next = raw_.find("\r\n", start);
      std::string line = raw_.substr(start, next - start);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t v = line.find_first_not_of(" \t", colon + 1);
      size_t e = line.find_last_not_of(" \t");
      out.emplace_back(line.substr(0, colon), v == std::string::npos || e < v ? "" : line.substr(v, e - v + 1));
    }
    return out;
  }

 private:
  SSL* ssl_;
  int sock_;
  std::string raw_;
};

// The library reads header values percent-decoded (a Referer's "%2f" would
// read "/"); this server serves each connection itself and hands the
// handlers the values as they were sent. One request per connection.
class RawHeaderServer : public httplib::SSLServer {
 public:
  using httplib::SSLServer::SSLServer;

 private:
  bool process_and_close_socket(socket_t sock) override {
    timeval wait{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    bool ok = false;
    if (SSL* ssl = SSL_new(ssl_context())) {
      SSL_set_fd(ssl, sock);
      if (SSL_accept(ssl) == 1) {
        RecordingStream stream(ssl, sock);
        bool closed = false;
        ok = process_request(stream, true, closed, [&](httplib::Request& req) {
          auto raw = stream.raw_headers();
          for (auto& [name, value] : raw) req.headers.erase(name);
          for (auto& [name, value] : raw) req.headers.emplace(name, value);
        });
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

// The library's worker pool, counting the connections it still owes work
// on. A connection counts from the moment it is handed over until its task
// object is gone, so "idle" means no thread of this server holds a lock or
// is allocating: a test may fork then.
class TrackedPool : public httplib::TaskQueue {
 public:
  explicit TrackedPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~TrackedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    ++owed_;
    tasks_.push_back(std::move(fn));
    wake_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return owed_ == 0; });
  }

 private:
  void work() {
    for (;;) {
      {
        std::function<void()> fn;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
          if (tasks_.empty()) return;
          fn = std::move(tasks_.front());
          tasks_.pop_front();
        }
        fn();
      }
      std::lock_guard lock(mutex_);
      if (--owed_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  size_t owed_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (base::text::equals_ignore_ascii_case(n, name)) return v;
  return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::redirect(int status, std::string location) {
  Reply r = text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::hanging() {
  Reply r;
  r.hang = true;
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

struct FakeHttpsServer::Impl {
  IssuedCert cert;
  RawHeaderServer server;
  std::atomic<TrackedPool*> pool{nullptr};  // owned by the server while it listens
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::deque<Reply> queue;
  Handler fallback;
  std::vector<RecordedRequest> seen;
  bool released = false;

  explicit Impl(IssuedCert c) : cert(std::move(c)), server(cert.cert(), cert.key()) {}

  // Blocks until release() or until `until` passes; true when released.
  bool wait_released(std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(mutex);
    if (until) return changed.wait_until(lock, *until, [&] { return released; });
    changed.wait(lock, [&] { return released; });
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (auto& [n, v] : req.headers)
      if (!library_header(n)) r.headers.emplace_back(n, v);
    r.body = req.body;

    Handler handler;
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex);
      seen.push_back(r);
      for (auto& route : routes)
        if ((route.method == "*" || route.method == r.method) && route.path == r.path) handler = route.handler;
      if (!handler && !queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
      if (!handler && !reply) handler = fallback;
      changed.notify_all();
    }
    if (handler) reply = handler(r);
    if (!reply) reply = Reply::text(404, "no scripted answer");

    if (reply->delay.count() > 0) wait_released(std::chrono::steady_clock::now() + reply->delay);
    if (reply->hang) {
      wait_released(std::nullopt);
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (auto& [n, v] : reply->headers) res.set_header(n, v);
    if (reply->stall_after) {
      auto body = std::make_shared<std::string>(reply->body);
      size_t first = std::min(*reply->stall_after, body->size());
      res.set_content_provider(body->size(), reply->content_type,
                               [this, body, first](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < first) return sink.write(body->data() + offset, first - offset);
                                 wait_released(std::nullopt);
                                 return false;
                               });
    } else if (!reply->body.empty() || !reply->content_type.empty()) {
      res.set_content(reply->body, reply->content_type);
    }
  }
};

FakeHttpsServer::FakeHttpsServer(const TestCa& ca) : FakeHttpsServer(ca.issue()) {}

FakeHttpsServer::FakeHttpsServer(IssuedCert certificate) : impl_(std::make_unique<Impl>(std::move(certificate))) {
  // A client that hangs up mid-answer must not end the test process.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto& s = impl_->server;
  if (!s.is_valid()) {
    std::fprintf(stderr, "fake HTTPS server: TLS set-up failed\n");
    std::abort();
  }
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
  s.set_keep_alive_max_count(1);
  s.new_task_queue = [this] { return impl_->pool = new TrackedPool(8); };
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "fake HTTPS server: bind failed\n");
    std::abort();
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpsServer::~FakeHttpsServer() {
  release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeHttpsServer::wait_idle() const {
  // No pool yet means no connection was taken yet.
  if (TrackedPool* pool = impl_->pool.load()) pool->wait_idle();
}

int FakeHttpsServer::port() const { return impl_->port; }
std::string FakeHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeHttpsServer::url(std::string_view p) const { return origin() + std::string(p); }
std::string FakeHttpsServer::localhost_url(std::string_view p) const {
  return "https://localhost:" + std::to_string(impl_->port) + std::string(p);
}

void FakeHttpsServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // A later route for the same method and path replaces the earlier one.
  std::erase_if(impl_->routes, [&](const Route& r) { return r.method == method && r.path == path; });
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeHttpsServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakeHttpsServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeHttpsServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t FakeHttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.size();
}

bool FakeHttpsServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

void FakeHttpsServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

void FakeHttpsServer::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  impl_->changed.notify_all();
}

}  // namespace kestrova::testing
