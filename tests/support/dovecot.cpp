/*
 * Runs a private Dovecot IMAP server for tests as a child process, with its files in a fresh
 * temporary directory and a TLS listener on a loopback port. The constructor writes certificate,
 * password file and configuration, starts the server and returns once the port accepts
 * connections; the destructor stops it and deletes the directory. The mailbox helpers all go
 * through session(), which opens a new connection, logs in, runs its commands in order and logs
 * out. A detected failure ends the test program with a message.
 */
#include "tests/support/dovecot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace kestrova::testing {
namespace {

namespace fs = std::filesystem;

// Aborting runs no destructors, so the temporary directory with its log stays on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dovecot fixture: %s\n", what.c_str());
  std::abort();
}

// Binding with port 0 lets the kernel choose. The socket is closed before Dovecot binds the port,
// so another program may take it in between; the constructor's retries cover that.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path.string());
}

// Escapes quotes and backslashes, so a"b becomes "a\"b". The text must hold no line break, which
// an IMAP quoted string cannot carry.
std::string imap_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Dovecot::Dovecot(const TestCa& ca, std::string user, std::string password)
    : ca_pem_(ca.pem()), user_(std::move(user)), password_(std::move(password)) {
  char tmpl[] = "/tmp/kestrova-dovecot-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  // mkdtemp creates the directory with mode 0700. The chmod opens it so that mail processes
  // running as nobody can reach the home below.
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
  const fs::path dir(dir_);
  auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
  write_file(dir / "cert.pem", leaf.cert_pem());
  write_file(dir / "key.pem", leaf.key_pem());
  ::chmod((dir / "key.pem").c_str(), 0600);

  // Mail belongs to an unprivileged uid; Dovecot refuses to run mail as root.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  std::string internal_user;
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) die("no user nobody");
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  } else {
    const passwd* self = ::getpwuid(uid);
    if (!self) die("no passwd entry for the current user");
    internal_user = self->pw_name;
  }
  const fs::path home = dir / "home";
  fs::create_directories(home / "mail");
  if (::chown(home.c_str(), uid, gid) != 0 || ::chown((home / "mail").c_str(), uid, gid) != 0) die("chown");
  // The fields are user, password, uid, gid, an unused one, home and two empty ones. A colon
  // separates them, so neither user name nor password may contain one.
  write_file(dir / "passwd", user_ + ":{PLAIN}" + password_ + ":" + std::to_string(uid) + ":" + std::to_string(gid) +
                                 "::" + home.string() + "::\n");

  // Each attempt takes a new port and rewrites the configuration; the certificate, password file
  // and mail home are reused.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::string conf;
    conf += "protocols = imap\nlisten = 127.0.0.1\n";
    conf += "base_dir = " + (dir / "run").string() + "\n";
    conf += "state_dir = " + (dir / "state").string() + "\n";
    conf += "log_path = " + (dir / "dovecot.log").string() + "\n";
    conf += "ssl = required\nssl_cert = <" + (dir / "cert.pem").string() + "\n";
    conf += "ssl_key = <" + (dir / "key.pem").string() + "\n";
    conf += "auth_mechanisms = plain login\nauth_failure_delay = 0\n";
    // Dovecot refuses mail users below these limits, so they are lowered to admit accounts with
    // small ids.
    conf += "first_valid_uid = 1\nfirst_valid_gid = 1\n";
    // Without root the server cannot switch to its usual internal accounts, so its helper
    // processes run as the current user.
    if (!internal_user.empty()) {
      conf += "default_internal_user = " + internal_user + "\ndefault_login_user = " + internal_user + "\n";

    }
    conf += "mail_location = maildir:~/mail\n";
    conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + (dir / "passwd").string() + "\n}\n";
    conf += "userdb {\n  driver = passwd-file\n  args = " + (dir / "passwd").string() + "\n}\n";
    // Port 0 turns the plain IMAP listener off, leaving the TLS one.
    conf += "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n";
    conf += "  inet_listener imaps {\n    port = " + std::to_string(port_) + "\n    ssl = yes\n  }\n}\n";
    conf += "namespace inbox {\n  inbox = yes\n  separator = /\n"
            "  mailbox Junk {\n    special_use = \\Junk\n    auto = create\n  }\n"
            "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n"
            "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n}\n";
    write_file(dir / "dovecot.conf", conf);

    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      // It ends with the test program, even one that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Its output goes to its log file, never into the test's pipes.
      int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      // The -F option keeps the master in the foreground, so pid_ stays its process id; a server
      // that detached would look like one that had exited.
      const std::string conf_path = (dir / "dovecot.conf").string();
      ::execlp("dovecot", "dovecot", "-F", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec failed. _Exit skips the exit handlers and stdio buffers inherited
      // from the test program, and the parent then sees the child end.
      std::_Exit(127);
    }
    // Waits until the listener accepts or the master gave up (port taken).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The child's exit is checked before the port: if another program holds the port, a
      // connection would succeed there and pass for this server.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still positive only after a timeout, as an exited child has already been reaped and pid_
    // reset.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::ifstream log(dir / "dovecot.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  die("dovecot did not start:\n" + text);
}

// Waiting for the master to end before deleting keeps it from writing into a directory being
// removed. The error_code overload keeps a failed removal from throwing out of the destructor.
Dovecot::~Dovecot() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Returns the replies to the given commands joined in order, untagged lines included; the greeting
// and the login and logout replies are dropped.
std::string Dovecot::session(const std::vector<std::string>& commands) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!ctx || fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("admin connect");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("admin handshake");
  std::string buffer;
  std::string out;
  auto exchange = [&](const std::string& tag, const std::string& command) {
    const std::string line = tag + " " + command + "\r\n";
    if (SSL_write(ssl, line.data(), int(line.size())) <= 0) die("admin write");
    // pos marks the start of the line being examined and survives further reads. For tag C1 and "*
    // SEARCH 3 5\r\nC1 OK done\r\n", the first line is skipped, pos becomes 14, and the three
    // characters after "C1 " are "OK ".
    std::size_t pos = 0;
    while (true) {
      auto crlf = buffer.find("\r\n", pos);
      if (crlf == std::string::npos) {
        char chunk[8192];
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) die("admin read");
        buffer.append(chunk, std::size_t(n));
        continue;
      }
      // The space after the tag is compared too, so C1 does not match a line tagged C10.
      if (buffer.compare(pos, tag.size() + 1, tag + " ") != 0) {
        pos = crlf + 2;
        continue;
      }
      std::string reply = buffer.substr(0, crlf + 2);
      std::string status = buffer.substr(pos + tag.size() + 1, 3);
      buffer.erase(0, crlf + 2);
      // The command is cut to 40 characters because an APPEND carries a whole message.
      if (status != "OK ") die(command.substr(0, 40) + " refused: " + reply.substr(pos));
      return reply;
    }
  };
  exchange("L", "LOGIN " + imap_quote(user_) + " " + imap_quote(password_));
  int n = 0;
  for (const auto& c : commands) out += exchange("C" + std::to_string(++n), c);
  exchange("Z", "LOGOUT");
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

void Dovecot::append(const std::string& mailbox, const std::vector<std::string>& messages,
                     const std::string& internal_date) {
  std::vector<std::string> commands;
  for (const auto& m : messages) {
    std::string c = "APPEND " + imap_quote(mailbox) + " ()";
    if (!internal_date.empty()) c += " " + imap_quote(internal_date);
    // The "+" marks a literal sent without waiting for the server's go-ahead, which exchange()
    // could not handle as it writes a command in one piece. The count is in bytes: "hello" is
    // announced as {5+}.
    c += " {" + std::to_string(m.size()) + "+}\r\n" + m;
    commands.push_back(std::move(c));
  }
  (void)session(commands);
}

void Dovecot::create(const std::string& mailbox) { (void)session({"CREATE " + imap_quote(mailbox)}); }
void Dovecot::remove(const std::string& mailbox) { (void)session({"DELETE " + imap_quote(mailbox)}); }
std::string Dovecot::command(const std::string& command) { return session({command}); }

std::vector<unsigned> Dovecot::seen(const std::string& mailbox) {
  // EXAMINE leaves every flag as it is.
  auto reply = session({"EXAMINE " + imap_quote(mailbox), "UID SEARCH SEEN"});
  std::vector<unsigned> uids;
  auto at = reply.find("* SEARCH");
  if (at == std::string::npos) return uids;
  // Skips the 8 characters of "* SEARCH" and stops before the line end, so "* SEARCH 3 5" leaves "
  // 3 5" and yields 3 and 5. With no seen messages the rest is empty and so is the result.
  std::string line = reply.substr(at + 8, reply.find("\r\n", at) - at - 8);
  std::istringstream in(line);
  for (unsigned uid; in >> uid;) uids.push_back(uid);
  return uids;
}

}  // namespace kestrova::testing
