#pragma once
// A loopback web server for the window tests: serves fixed pages and
// collects the results the pages post back to "/result/<name>".
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kestrova::gui_test {

class Results {
 public:
  void put(const std::string& name, nlohmann::ordered_json value) {
    std::lock_guard lock(mutex_);
    values_[name] = std::move(value);
    changed_.notify_all();
  }
  // The result named `name`, or null after the time-out.
  nlohmann::ordered_json wait(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return values_.contains(name); });
    auto it = values_.find(name);
    return it == values_.end() ? nlohmann::ordered_json() : it->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::ordered_json> values_;
};

class PageServer {
 public:
  // port 0: any free port.
  PageServer(Results& results, int port = 0) {
    server_.Post(R"(/result/([a-z_0-9]+))", [&results](const httplib::Request& req, httplib::Response& res) {
      results.put(req.matches[1], nlohmann::ordered_json::parse(req.body, nullptr, false));
      res.set_content("{}", "application/json");
    });
    // One listener per port: a second server on a fixed port must not share
    // it (other test runs on this machine use the same one).
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      // A fixed port may be held by another run's test for a while: wait.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
      bool bound = server_.bind_to_port("127.0.0.1", port);
      while (!bound && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bound = server_.bind_to_port("127.0.0.1", port);
      }
      port_ = bound ? port : -1;
    }
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // A path that answers only once a result named `name` is in (the test's
  // signal to the page that it may go on).
  void gate(const std::string& path, Results& results, const std::string& name) {
    server_.Get(path, [&results, name](const httplib::Request&, httplib::Response& res) {
      results.wait(name);
      res.set_content("", "text/plain");
    });
  }
  void page(const std::string& path, std::string html) {
    server_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// Replaces every "{{name}}" in `text`.
inline std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string mark = "{{" + name + "}}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// The frame every page embeds: from another origin, it looks for a way in.
inline constexpr const char* probing_frame = R"HTML(<!doctype html><html><body>frame<script>
const r = {};
r.bridge = typeof window.__KESTROVA__;
try { r.top_bridge = typeof window.top.__KESTROVA__; } catch (e) { r.top_bridge = 'blocked'; }
// Straight to the web view's message handler, as the bridge posts, but
// without the page's key.
try {
  window.webkit.messageHandlers.kestrova.postMessage(JSON.stringify(
      { cmd: '{{probe}}', callback: 1, key: 'guessed', payload: {} }));
  r.posted = true;
} catch (e) { r.posted = String(e); }
fetch('/result/frame', { method: 'POST', body: JSON.stringify(r) })
    .then(() => parent.postMessage('frame-reported', '*'));
</script></body></html>)HTML";

}  // namespace kestrova::gui_test
