/*
 * Opens a certificate-checked TLS connection to an IMAP server and runs commands on it one at a
 * time. Connection::open resolves the host, tries its addresses in turn and completes the
 * handshake; Connection::run then writes a tagged line and collects replies until the completion
 * with the same tag arrives. The socket is non-blocking, so a TLS call that cannot go on passes
 * through Impl::settle, which waits for the socket, and is then repeated. Bytes received beyond
 * one response stay in Impl's buffer for the next read.
 */
#include "src/email/imap/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/http_roots.hpp"
#include "base/os_error.hpp"

namespace kestrova::email::imap {
namespace {

using std::chrono::milliseconds;

// Sole owner of a descriptor. A moved-from Fd holds -1, so the descriptor is closed exactly once,
// and reset can be repeated without harm.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A write to a connection the server has closed must fail with EPIPE, not
// end the application with SIGPIPE: the signal is held back on this thread
// while TLS runs, and one raised meanwhile is taken off again.
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, and the destructor must leave it
    // in place.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HoldSigpipe() {
    // Has to run before the old mask returns, since unblocking would deliver the pending signal.
    // The zero time-out keeps sigtimedwait from blocking if the signal is already gone.
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// inet_pton needs a terminated string, hence the copy; the 16 bytes hold an address of either
// family.
bool is_ip_literal(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Waits for `events` on `fd`; false when the time-out passed first.
bool wait_for(int fd, short events, milliseconds timeout) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // Also covers error and hang-up events, so true means only that the next call will not have to
    // wait. connect_one therefore still asks for the socket's error.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the next I/O call reports the error
  }
}

// Starts a non-blocking connect and waits until the socket is writable, which happens on failure
// as well as success; SO_ERROR then tells the two apart. On each error path the Fd closes the
// socket.
std::expected<Fd, int> connect_one(const addrinfo& ai, milliseconds timeout) {
  Fd s(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (s.fd < 0) return std::unexpected(errno);
  if (::connect(s.fd, ai.ai_addr, ai.ai_addrlen) == 0) return s;
  if (errno != EINPROGRESS) return std::unexpected(errno);
  if (!wait_for(s.fd, POLLOUT, timeout)) return std::unexpected(ETIMEDOUT);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno);
  if (err != 0) return std::unexpected(err);
  return s;
}

std::expected<Fd, std::string> tcp_connect(const std::string& host, std::uint16_t port, milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    if (found) ::freeaddrinfo(found);
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  // With EAI_SYSTEM the real reason is in errno, so it is read before another call can change it.
  if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? base::last_os_error_text() : std::string(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int last = 0;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    // The time-out applies to each address: three silent addresses at 10 seconds each take 30
    // seconds. If all fail, the error of the last one is reported.
    auto s = connect_one(*ai, timeout);
    if (s) return std::move(*s);
    last = s.error();
  }
  if (last == 0) return std::unexpected(std::string("could not resolve to any address"));
  return std::unexpected(base::os_error_text(last));
}

// Builds the text from the newest queued error and empties the queue, because leftovers would
// mislead a later SSL_get_error. Given an `ssl`, it appends why the certificate was rejected. With
// nothing to report, the connection counts as closed.
std::string tls_error_text(SSL* ssl) {
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "TLS failure";
  }
  ERR_clear_error();
  if (ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      if (text.empty()) text = "certificate verify failed";
      text += std::string(": ") + X509_verify_cert_error_string(verify);
    }
  }
  return text.empty() ? std::string(kClosed) : text;
}

}  // namespace

bool valid_server_name(std::string_view host) {
  if (is_ip_literal(host)) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked like those before a dot. For
  // "a-.b" the dot at index 2 finds a label of length 2 ending in '-', and the name is refused.
  // The test for an empty label comes first, which also keeps host[i - 1] from being read at index
  // 0.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

struct Connection::Impl {
  Fd socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  milliseconds inactivity{};
  std::string buffer;
  std::size_t start = 0;  // first unread byte of `buffer`
  unsigned next_tag = 1;

  // The body runs before the members are destroyed, so the TLS objects are freed while the socket
  // is still open. SSL_set_fd does not take over the descriptor; the Fd closes it.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // Waits as SSL asks after a call that returned `rc`; the error text when
  // the call failed for good.
  std::expected<void, std::string> settle(int rc) {
    // Success means "repeat the same call". SSL_get_error looks at the state left by the last
    // call, so nothing may come between that call and this one.
    const int err = SSL_get_error(ssl, rc);
    // Either direction can be asked for by either operation, since a TLS read may have to write
    // and the reverse.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      if (!wait_for(socket.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, inactivity))
        return std::unexpected(base::os_error_text(ETIMEDOUT));
      return {};
    }
    if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(std::string(kClosed));
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // Callers set errno to 0 before each TLS call, so 0 here means that the stream ended without
      // a system error.
      const int saved = errno;
      return std::unexpected(saved == 0 ? std::string(kClosed) : base::os_error_text(saved));
    }
    // OpenSSL 3 reports a peer that hangs up without a TLS close message this way; it is treated
    // like an ordinary close.
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return std::unexpected(std::string(kClosed));
    }
    return std::unexpected(tls_error_text(nullptr));
  }

  std::expected<void, std::string> write_all(std::string_view bytes) {
    HoldSigpipe hold;
    while (!bytes.empty()) {
      errno = 0;
      int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // `bytes` is unchanged here, so the retry passes the same pointer and length, as OpenSSL
      // requires of a repeated SSL_write.
      if (auto s = settle(n); !s) return s;
    }
    return {};
  }

  // Returns one response, reading from the network only while the buffer holds no complete one.
  // Several responses that arrive together are handed out by successive calls.
  std::expected<Response, std::string> read_response() {
    HoldSigpipe hold;  // reading may answer the server (alerts, key updates)
    while (true) {
      // Rebuilt on each turn, because appending to the buffer may move its storage.
      std::string_view pending(buffer.data() + start, buffer.size() - start);
      if (auto end = response_end(pending)) {
        auto r = parse_response(pending.substr(0, *end));
        start += *end;
        // Drops the used part only when it exceeds 1 MiB and half of the buffer, so that fewer
        // bytes are moved than freed. With 1.5 MiB used, a 2 MiB buffer is compacted and a 4 MiB
        // one is not.
        if (start > (1u << 20) && start * 2 > buffer.size()) {
          buffer.erase(0, start);
          start = 0;
        }
        return r;
      }
      char chunk[16384];
      errno = 0;
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (auto s = settle(n); !s) return std::unexpected(std::move(s.error()));
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here because destroying the unique_ptr needs the complete
// Impl.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, std::string> Connection::open(std::string_view host, std::uint16_t port,
                                                        const Options& options) {
  const std::string name(host);
  auto socket = tcp_connect(name, port, options.connect_timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (!valid_server_name(name)) return std::unexpected(std::string("invalid dns name"));

  // From here on Impl owns the socket and the TLS objects, so each early return releases them.
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(*socket);
  impl->inactivity = options.inactivity_timeout;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return std::unexpected(tls_error_text(nullptr));
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  // Without a callback, a certificate that fails verification ends the handshake.
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = base::http::new_builtin_store(options.extra_roots_pem);
  if (!store) return std::unexpected(std::string("the trusted root certificates could not be loaded"));
  // The context takes ownership of the store, so it is not freed here.
  SSL_CTX_set_cert_store(impl->ctx, store);
  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl || SSL_set_fd(impl->ssl, impl->socket.fd) != 1) return std::unexpected(tls_error_text(nullptr));
  const bool ip = is_ip_literal(name);
  std::string check = name;
  // Certificates carry names without the trailing dot, so it is removed before the comparison.
  if (!ip && check.ends_with('.')) check.pop_back();
  if (ip) {
    // An address is matched against the certificate's IP entries, and no server name is sent,
    // because SNI carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), check.c_str()) != 1)
      return std::unexpected(std::string("invalid dns name"));
  } else {
    SSL_set_tlsext_host_name(impl->ssl, check.c_str());
    if (SSL_set1_host(impl->ssl, check.c_str()) != 1) return std::unexpected(std::string("invalid dns name"));
  }
  HoldSigpipe hold;
  while (true) {
    errno = 0;
    int rc = SSL_connect(impl->ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(impl->ssl, rc);
    // Handled before settle, which does not pass on `ssl` and would lose the reason a certificate
    // was rejected.
    if (err == SSL_ERROR_SSL) return std::unexpected(tls_error_text(impl->ssl));
    if (auto s = impl->settle(rc); !s) return std::unexpected(std::move(s.error()));
  }
  return Connection(std::move(impl));
}

std::expected<std::vector<Response>, std::string> Connection::run(std::string_view command) {
  const std::string tag = "A" + std::to_string(impl_->next_tag++);
  std::string line = tag + " ";
  line += command;
  line += "\r\n";
  if (auto w = impl_->write_all(line); !w) return std::unexpected(std::move(w.error()));
  std::vector<Response> untagged;
  while (true) {
    auto r = impl_->read_response();
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->kind != Response::Kind::Tagged) {
      // The server's greeting also lands here: open does not read it, so it comes back among the
      // replies to the first command.
      untagged.push_back(std::move(*r));
      continue;
    }
    if (r->tag != tag) continue;  // a completion of no command of ours
    // NO and BAD discard the replies collected so far; another status, such as OK, returns them.
    if (r->status == "NO") return std::unexpected(std::string(kRefused) + r->text);
    if (r->status == "BAD") return std::unexpected(std::string(kRejected) + r->text);
    return untagged;
  }
}

}  // namespace kestrova::email::imap
