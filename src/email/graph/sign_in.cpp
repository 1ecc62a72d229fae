/*
 * Runs the browser sign-in on the calling thread, from random values to a mailbox address and a
 * secret. The order is fixed: the listener must exist before the browser opens, because its port
 * is part of the redirect address, and the code must be exchanged before the profile can be read.
 * One deadline covers the whole wait for the browser, while the requests after it follow the
 * connection's own timeouts. Listing the folder choices is a separate path that starts from an
 * existing secret and may hand back a refreshed one.
 */
#include "src/email/graph/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "src/email/graph/folders.hpp"
#include "src/email/graph/requests.hpp"

namespace kestrova::email::graph {
namespace {

using Clock = std::chrono::steady_clock;

using Socket = base::file::Fd;

// Waits until `fd` is readable; false when the deadline passes first.
Result<bool> readable_before(int fd, Clock::time_point deadline) {
  while (true) {
    // The steady clock keeps changes of the system time from moving the deadline. Less than one
    // whole millisecond left rounds down to 0 and counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the wait within an int; when a slice ends with nothing to read, the loop works
    // out the time left and polls again.
    const int n = ::poll(&p, 1, int(std::min<long long>(left, 60'000)));
    // This also covers a hang-up or a socket error, which the caller's next recv or accept then
    // reports.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(base::last_os_error_text());
  }
}

// Reads the request head (up to the blank line, at most kCallbackLimit
// bytes); a peer that closes first gives what it sent.
Result<std::optional<std::string>> read_head(int fd, Clock::time_point deadline) {
  std::string head;
  char buffer[4096];
  // The whole head is searched each time because the blank line can be split between two reads.
  while (head.size() < kCallbackLimit && head.find("\r\n\r\n") == std::string::npos) {
    auto ready = readable_before(fd, deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::optional<std::string>();
    // Reading no more than the room left keeps the limit exact: with 8000 bytes held, at most 192
    // more are taken.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, kCallbackLimit - head.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error_text());
    if (n == 0) break;
    head.append(buffer, std::size_t(n));
  }
  return std::optional<std::string>(std::move(head));
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; the SIGPIPE sent otherwise would by default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to tell it
    bytes.remove_prefix(std::size_t(n));
  }
}

// Whether the request line is "GET /callback" with or without a query.
bool is_callback(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.starts_with("GET ")) return false;
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  // The path has to match exactly up to the "?": "/callback?code=a" counts, "/callbacks" and
  // "/callback/x" do not.
  return target.substr(0, target.find('?')) == "/callback";
}

struct Listener {
  Socket socket;
  std::uint16_t port = 0;
};

Result<Listener> listen_on_loopback() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::unexpected(base::last_os_error_text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 16) != 0)
    return std::unexpected(base::last_os_error_text());
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(base::last_os_error_text());
  return Listener{std::move(s), ntohs(addr.sin_port)};
}

// The browser's callback connection and the request head it sent.
struct Callback {
  // Still open when it is handed over, so that sign_in can answer after the code exchange.
  Socket connection;
  std::string head;
};

Result<Callback> wait_for_callback(const Listener& listener, Clock::time_point deadline) {
  static constexpr std::string_view not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  while (true) {
    // Connections are served one after another against the same deadline, so stray requests do not
    // lengthen the wait.
    auto ready = readable_before(listener.socket.get(), deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(std::string(kTimedOut));
    Socket conn(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      // ECONNABORTED means the peer gave up between poll and accept; that concerns one connection
      // only, so the wait goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(base::last_os_error_text());
    }
    auto head = read_head(conn.get(), deadline);
    if (!head) return std::unexpected(std::move(head.error()));
    if (!*head) return std::unexpected(std::string(kTimedOut));
    // Browsers open spare connections and close them unused.
    if ((*head)->empty()) continue;
    if (!is_callback(**head)) {
      send_all(conn.get(), not_found);
      continue;
    }
    return Callback{std::move(conn), std::move(**head)};
  }
}

}  // namespace

// The hash is taken over the verifier's encoded text, not its 32 raw bytes, because that text is
// what code_form later sends for comparison.
std::string code_challenge(std::string_view verifier) { return base::base64url_encode(base::sha256(verifier)); }

std::string authorize_url(const Settings& s, std::string_view redirect_uri, std::string_view challenge,
                          std::string_view state) {
  // The challenge and the state are inserted unencoded, so both must already consist of URL-safe
  // characters, as Base64url text does.
  return s.identity_base_url + "/common/oauth2/v2.0/authorize?client_id=" + s.client_id +
         "&response_type=code&redirect_uri=" + urlencoding(redirect_uri) + "&response_mode=query&scope=" +
         urlencoding(s.scope) + "&code_challenge=" + std::string(challenge) +
         "&code_challenge_method=S256&prompt=select_account&state=" + std::string(state);
}

Result<SignedIn> sign_in(const Connection& c, const Opener& opener, const SignInOptions& options) {
  // 32 bytes encode to 43 characters, the shortest verifier RFC 7636 allows. The state is drawn
  // separately because it is visible in the authorize URL, while the verifier must stay private
  // until the exchange.
  auto verifier_bytes = rand_bytes(32);
  if (!verifier_bytes) return std::unexpected(std::move(verifier_bytes.error()));
  auto state_bytes = rand_bytes(32);
  if (!state_bytes) return std::unexpected(std::move(state_bytes.error()));
  const std::string verifier = base::base64url_encode(*verifier_bytes);
  const std::string state = base::base64url_encode(*state_bytes);

  auto listener = listen_on_loopback();
  if (!listener) return std::unexpected(std::move(listener.error()));
  // The same string goes into the authorize URL and the code form, since OAuth requires the two to
  // match.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";

  if (auto opened = opener(authorize_url(c.settings, redirect_uri, code_challenge(verifier), state)); !opened)
    return std::unexpected(std::move(opened.error()));

  // The limit starts once the opener has returned, so time spent inside the opener does not count.
  auto callback = wait_for_callback(*listener, Clock::now() + options.limit);
  if (!callback) return std::unexpected(std::move(callback.error()));
  const std::string text = base::text::utf8_lossy(callback->head);
  const auto returned_state = query_param(text, "state");
  const auto code = query_param(text, "code");
  if (!returned_state || *returned_state != state || !code) return std::unexpected(std::string(kNoCode));

  auto token = token_request(c, code_form(c.settings, *code, redirect_uri, verifier));
  if (!token) return std::unexpected(std::move(token.error()));
  // Sent before the profile is read, so the browser need not wait for that request; the page
  // confirms the code exchange only.
  send_all(callback->connection.get(), kReplyPage);

  auto address = profile_address(c, token->access_token);
  if (!address) return std::unexpected(std::move(address.error()));
  // The token is moved only now, because profile_address above still needed its access token.
  return SignedIn{std::move(*address), secret_from_token(std::move(*token), c.now())};
}

Result<std::string> profile_address(const Connection& c, std::string_view access_token) {
  auto profile = graph_get(c, access_token, c.settings.graph_base_url + "/me?$select=mail,userPrincipalName");
  if (!profile) return std::unexpected(std::move(profile.error()));
  const base::json::Value* value = nullptr;
  // An answer that isn't an object leaves value null and ends in kNoAddress. Otherwise value
  // points into profile, so the text is copied out on return.
  if (profile->is_object()) {
    value = profile->find("mail");
    if (!value) value = profile->find("userPrincipalName");
  }
  if (!value || !value->is_string()) return std::unexpected(std::string(kNoAddress));
  return value->string;
}

Result<std::pair<std::vector<FolderOffer>, EmailSecret>> list_choices(const Connection& c, const EmailSecret& secret) {
  auto fresh = ensure_fresh(c, secret);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // ensure_fresh passes a secret of another kind through unchanged, so it is refused here, before
  // any request is sent.
  auto token = access_of(*fresh);
  if (!token) return std::unexpected(std::move(token.error()));
  auto folders = list_folders(c, *token);
  if (!folders) return std::unexpected(std::move(folders.error()));
  // The secret can be moved out because access_of returned a copy of the token. The caller should
  // keep this secret, as a refresh may have brought a new refresh token.
  return std::pair{folder_offers(*folders), std::move(*fresh)};
}

}  // namespace kestrova::email::graph
