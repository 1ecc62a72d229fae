#pragma once
// A browser for the sign-in tests: it follows the authorize URL to the
// loopback port and sends scripted requests there, one connection each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "src/email/graph/sign_in.hpp"
#include "tests/support/graph_fake.hpp"

namespace kestrova::email::graph::testing {

using Items = std::vector<std::pair<std::string, std::string>>;

// The decoded query items of a URL, in order.
inline Items query_of(const std::string& url) {
  Items out;
  auto q = std::string_view(url).substr(url.find('?') + 1);
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)), base::url::percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

inline std::string value_of(const Items& items, std::string_view name) {
  for (auto& [k, v] : items)
    if (k == name) return v;
  return {};
}

// Sends `bytes` on a new connection to 127.0.0.1:port, ends its sending
// side, and reads until the other side closes.
inline std::string exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // done sending, as a browser's spare connection is
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, std::size_t(n));
  ::close(fd);
  return answer;
}

// A browser that opens the authorize URL: it tells the fake identity server
// the PKCE challenge and then sends each scripted request to the redirect's
// port on its own connection, one after the other.
class FakeBrowser {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& state, int port)>;
  FakeBrowser(kestrova::testing::GraphFake& fake, Script script) : fake_(fake), script_(std::move(script)) {}
  ~FakeBrowser() {
    if (answers_.valid()) answers_.wait();
  }

  Opener opener() {
    return [this](const std::string& url) -> Result<void> {
      url_ = url;
      items_ = query_of(url);
      fake_.expect_challenge(value_of(items_, "code_challenge"));
      const auto redirect = base::url::parse(value_of(items_, "redirect_uri"));
      const int port = redirect && redirect->port ? *redirect->port : 0;
      auto requests = script_(value_of(items_, "state"), port);
      answers_ = std::async(std::launch::async, [port, requests] {
        std::vector<std::string> out;
        for (auto& r : requests) out.push_back(exchange(port, r));
        return out;
      });
      return {};
    };
  }
  std::vector<std::string> answers() { return answers_.get(); }
  const std::string& url() const { return url_; }
  const Items& items() const { return items_; }

 private:
  kestrova::testing::GraphFake& fake_;
  Script script_;
  std::string url_;
  Items items_;
  std::future<std::vector<std::string>> answers_;
};

inline std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

inline const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace kestrova::email::graph::testing
