#pragma once
// A fake of the product's API server for the host's tests, on the shared
// fake HTTPS server (127.0.0.1, a port the system picks, a throwaway CA). It answers from a script per path (status, headers, body and a
// fault, consumed one per request) or from a handler, records every request
// in order, and by default serves a small tree for "children", "path" and
// "download".
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_https_server.hpp"
#include "tests/support/test_ca.hpp"

namespace kestrova::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;
  std::string path;    // decoded path, e.g. "/desktop/v1/children"
  std::string target;  // raw path and query as sent
  FakeHeaders query;   // decoded query items in order
  FakeHeaders headers;
  std::string body;

  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;
};

struct ApiAnswer {
  enum class Fault {
    none,
    stall_mid_body,  // sends half the body, then nothing more
  };
  int status = 200;
  std::string body;
  FakeHeaders headers;
  Fault fault = Fault::none;
  std::chrono::milliseconds delay{0};  // wait before answering

  static ApiAnswer json(std::string body, int status = 200) { return {status, std::move(body), {}, Fault::none, {}}; }
};

class ApiFake {
 public:
  ApiFake();
  ~ApiFake();
  ApiFake(const ApiFake&) = delete;
  ApiFake& operator=(const ApiFake&) = delete;

  std::string origin() const;  // "https://127.0.0.1:<port>"
  int port() const { return server_->port(); }
  const std::string& ca_pem() const { return ca_pem_; }

  // Answers for `path`, one per request, before any handler or tree.
  void script(const std::string& path, ApiAnswer answer);
  // Answers every request for `path` that the script does not cover.
  void on(const std::string& path, std::function<ApiAnswer(const ApiRequest&)> handler);

  // The tree served when neither script nor handler answers: items as JSON
  // objects per container; "children" gives one page with checkpoint
  // "k-<container>", "path" the ancestors of "document:<id>" found in the
  // tree, "download" an https URL under /blob/ that gives `content`.
  void tree(std::map<std::string, std::vector<std::string>> items_by_container);
  void content(const std::string& bytes) { std::lock_guard l(mutex_); content_ = bytes; }

  std::vector<ApiRequest> requests() const;
  std::vector<ApiRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }
  void clear_requests();
  void wait_idle() const { server_->wait_idle(); }

 private:
  ApiAnswer answer(const ApiRequest& request);
  void serve(const std::string& path);

  TestCa ca_;
  std::unique_ptr<FakeHttpsServer> server_;
  std::string ca_pem_;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ApiAnswer>> scripts_;
  std::map<std::string, std::function<ApiAnswer(const ApiRequest&)>> handlers_;
  std::map<std::string, std::vector<std::string>> tree_;
  std::string content_ = "content";
};

}  // namespace kestrova::testing
