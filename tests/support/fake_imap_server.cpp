/*
 * Plays IMAP scripts to TLS clients, one connection at a time, on a single background thread. The
 * constructor sets up the TLS context and the listening socket and starts the thread, which
 * accepts a connection, hands it to Impl::serve() with its script and closes it afterwards.
 * serve() records commands and byte counts under the mutex, where the public getters read them.
 * The destructor ends the thread by shutting down the sockets it may be blocked on, then joins it
 * before freeing anything.
 */
#include "tests/support/fake_imap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

namespace kestrova::testing {

struct FakeImapServer::Impl {
  Impl(IssuedCert c, std::vector<ImapScript> s, std::string g)
      : cert(std::move(c)), scripts(std::move(s)), greeting(std::move(g)) {}
  IssuedCert cert;
  std::vector<ImapScript> scripts;
  std::string greeting;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<std::string> commands;
  int connections = 0;
  // Counts decrypted bytes as returned by SSL_read, without TLS overhead. Bytes that arrive during
  // kHang are not added.
  std::size_t bytes = 0;
  // The connection being served, or -1. The destructor uses it to wake a thread blocked in a read.
  int active_fd = -1;
  std::thread thread;

  void serve(int fd, const ImapScript& script) {
    SSL* ssl = SSL_new(ctx);
    // SSL_free() does not close a descriptor set this way; the accept loop closes it after serve()
    // returns.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    auto send = [&](const std::string& text) { return SSL_write(ssl, text.data(), int(text.size())) > 0; };
    bool open = send(greeting + "\r\n");
    std::string buffer;
    std::size_t step = 0;
    while (open) {
      // One read may bring half a line or several lines. Complete lines are taken from the buffer
      // one by one, and the socket is read only when none is left.
      auto crlf = buffer.find("\r\n");
      if (crlf == std::string::npos) {
        char chunk[4096];
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, std::size_t(n));
        std::lock_guard lock(mutex);
        bytes += std::size_t(n);
        continue;
      }
      std::string line = buffer.substr(0, crlf);
      buffer.erase(0, crlf + 2);
      // "a1 LOGOUT" gives the tag "a1" and the command "LOGOUT". A line without a space is all
      // tag, with an empty command.
      auto sp = line.find(' ');
      std::string tag = line.substr(0, sp);
      std::string command = sp == std::string::npos ? std::string() : line.substr(sp + 1);
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is sent, so wait_commands() can return while the client is
        // still waiting for its answer.
        commands.push_back(command);
      }
      arrived.notify_all();
      // A mismatch does not advance the step, so the expected command can still follow. Once the
      // script is used up, every further command gets BAD.
      if (step >= script.size() || script[step].expect != command) {
        open = send(tag + " BAD unexpected command\r\n");
        continue;
      }
      for (std::string reply : script[step].reply) {
        if (reply == kHang) {
          char c;
          // Input is read and dropped until the client closes or the destructor shuts the socket
          // down. No other connection is served meanwhile, since this thread also does the
          // accepting.
          while (SSL_read(ssl, &c, 1) > 0) {
          }
          open = false;
          break;
        }
        if (reply == kClose) {
          open = false;
          break;
        }
        for (auto at = reply.find("{tag}"); at != std::string::npos; at = reply.find("{tag}"))
          reply.replace(at, 5, tag);
        if (!send(reply + "\r\n")) open = false;
      }
      ++step;
    }
    SSL_free(ssl);
  }
};

FakeImapServer::FakeImapServer(const TestCa& ca, std::vector<ImapScript> scripts, std::string greeting,
                               const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses)
    : impl_(std::make_unique<Impl>(ca.issue(dns_names, ip_addresses), std::move(scripts), std::move(greeting))) {
  Impl& s = *impl_;
  s.ctx = SSL_CTX_new(TLS_server_method());
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname()
  // writes it back into addr. The socket listens before the thread starts, so early clients queue.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!s.ctx || SSL_CTX_use_certificate(s.ctx, s.cert.cert()) != 1 || SSL_CTX_use_PrivateKey(s.ctx, s.cert.key()) != 1 ||
      s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listen_fd, 8) != 0 || ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("fake imap server");
    std::abort();
  }
  s.port = ntohs(addr.sin_port);
  s.thread = std::thread([&s] {
    // A client that went away must not end the test program mid-write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (std::size_t next = 0;; ++next) {
      int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (s.stopping) return;
        continue;
      }
      {
        std::lock_guard lock(s.mutex);
        ++s.connections;
        s.active_fd = fd;
      }
      // active_fd is published before stopping is checked, while the destructor sets stopping
      // before it looks at active_fd. Either the destructor sees this connection and shuts it
      // down, or this check sees stopping and skips it. A connection with no script left is
      // counted, then closed without a handshake.
      if (next < s.scripts.size() && !s.stopping) s.serve(fd, s.scripts[next]);
      {
        std::lock_guard lock(s.mutex);
        // Cleared before the close, so the destructor cannot shut down a descriptor number that
        // has since been reused.
        s.active_fd = -1;
      }
      ::close(fd);
    }
  });
}

FakeImapServer::~FakeImapServer() {
  Impl& s = *impl_;
  // Set before the sockets are shut down, so that the failing accept ends the loop instead of
  // being retried.
  s.stopping = true;
  {
    std::lock_guard lock(s.mutex);
    if (s.active_fd >= 0) ::shutdown(s.active_fd, SHUT_RDWR);
  }
  ::shutdown(s.listen_fd, SHUT_RDWR);
  // The thread uses the context, the listening socket and Impl by reference, so all of them must
  // outlive it.
  s.thread.join();
  ::close(s.listen_fd);
  SSL_CTX_free(s.ctx);
}

int FakeImapServer::port() const { return impl_->port; }
std::string FakeImapServer::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> FakeImapServer::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->commands;
}

bool FakeImapServer::wait_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->commands.size() >= count; });
}

int FakeImapServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeImapServer::bytes_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes;
}

// The literal length counts bytes: sequence 1, UID 7 and body "hello" give "* 1 FETCH (UID 7
// BODY[] {5}", CRLF, then "hello)". The caller adds no line end, because serve() appends it.
std::string FakeImapServer::fetch_line(unsigned seq, unsigned uid, const std::string& body) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(body.size()) + "}\r\n" + body + ")";
}

}  // namespace kestrova::testing
