/*
 * Answers HTTPS requests from scripted replies and keeps a record of what arrived. The public
 * methods change or read the state in Impl while the library's threads run Impl::handle() for the
 * requests, so one mutex guards the routes, queue, fallback, record and release flag. handle()
 * records a request and picks its answer under that lock, then runs the handler and any waiting
 * outside it. A single condition variable wakes both tests waiting for requests and answers
 * waiting for release.
 */
#include "tests/support/fake_https_server.hpp"

#include <httplib.h>

#include "base/text.hpp"

#include <algorithm>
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
  // These are left out of the record so that a test sees only headers the client sent.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct Route {
  std::string method;
  std::string path;
  Handler handler;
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
  // The body is empty but content_type keeps its text/plain default, so handle() still sets a
  // content type on the redirect.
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
  // Must stay declared before server: members are initialised in declaration order, and the server
  // is built from this certificate and key.
  IssuedCert cert;
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::deque<Reply> queue;
  Handler fallback;
  std::vector<RecordedRequest> seen;
  // Never set back to false, so after release() later delays, hangs and stalls end at once too.
  bool released = false;

  explicit Impl(IssuedCert c) : cert(std::move(c)), server(cert.cert(), cert.key()) {}

  // Blocks until release() or until `until` passes; true when released.
  bool wait_released(std::optional<std::chrono::steady_clock::time_point> until) {
    // The wait gives up the mutex, so other requests and the test's own calls go on while an
    // answer hangs.
    std::unique_lock lock(mutex);
    if (until) return changed.wait_until(lock, *until, [&] { return released; });
    changed.wait(lock, [&] { return released; });
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    // For "/a?b=1" the path is "/a" and the query "b=1". Without a "?" the whole target is the
    // path and the query stays unset, which differs from the empty query of "/a?".
    size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (auto& [n, v] : req.headers)
      if (!library_header(n)) r.headers.emplace_back(n, v);
    r.body = req.body;

    Handler handler;
    std::optional<Reply> reply;
    {
      // Recording the request and taking a queued reply happen under one lock, so queued replies
      // go out in the order in which unmatched requests are recorded.
      std::lock_guard lock(mutex);
      seen.push_back(r);
      // There is no early exit, so the last match wins: if "GET" and "*" are both registered for
      // one path, a GET gets whichever was added later.
      for (auto& route : routes)
        if ((route.method == "*" || route.method == r.method) && route.path == r.path) handler = route.handler;
      if (!handler && !queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      }
      if (!handler && !reply) handler = fallback;
      // Threads with different conditions share this variable, so all of them must wake and check
      // their own.
      changed.notify_all();
    }
    // The handler is a copy and runs without the mutex, so it may call back into the server, for
    // instance to enqueue a reply, without deadlock.
    if (handler) reply = handler(r);
    if (!reply) reply = Reply::text(404, "no scripted answer");

    // release() cuts a delay short; the reply is then sent normally.
    if (reply->delay.count() > 0) wait_released(std::chrono::steady_clock::now() + reply->delay);
    if (reply->hang) {
      wait_released(std::nullopt);
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (auto& [n, v] : reply->headers) res.set_header(n, v);
    if (reply->stall_after) {
      // The library calls the provider after handle() has returned and reply is gone, so the body
      // lives in shared ownership with the lambda.
      auto body = std::make_shared<std::string>(reply->body);
      size_t first = std::min(*reply->stall_after, body->size());
      // The full body size is announced although only part is sent. With a 10-byte body and
      // stall_after 4, the first call writes bytes 0 to 3, the next arrives with offset 4, blocks
      // until release and returns false, which breaks off the response with 6 bytes owed.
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
  auto& s = impl_->server;
  if (!s.is_valid()) {
    std::fprintf(stderr, "fake HTTPS server: TLS set-up failed\n");
    std::abort();
  }
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  s.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);
  // Each connection serves one request, so a client has to connect again for the next.
  s.set_keep_alive_max_count(1);
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "fake HTTPS server: bind failed\n");
    std::abort();
  }
  // The constructor returns only once the listen loop runs, so the destructor's stop() meets a
  // started server.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpsServer::~FakeHttpsServer() {
  // Has to come first: answers blocked in wait_released() would otherwise keep the server thread
  // from finishing, and join() would never return.
  release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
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
  // The handler returns a fresh copy for each request, so the route never runs out, unlike a
  // queued reply.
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
  // Requests already recorded count, so this returns at once if enough came before the call. After
  // clear_requests() the count starts again from zero.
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
