#pragma once
// A private Dovecot IMAP server for tests: generated configuration, TLS
// certificate from the test CA, mail folders and one login user in a
// temporary folder, listening with TLS from the first byte on a free port of
// 127.0.0.1. Started as `dovecot -F -c <conf>` and stopped by its pid; no
// system service is touched. When the tests run as root, mail belongs to the
// unprivileged uid of "nobody".
//
//   kestrova::testing::Dovecot server(ca);
//   server.append("INBOX", message, "01-Jul-2025 10:00:00 +0000");
//   ... imap::connect(server.host(), server.user(), server.password(), {ca.pem()}) ...
//
// The admin calls go through a separate plain IMAP session (TLS, LOGIN, one
// command, LOGOUT) and abort the test program when the server refuses them.
#include <string>
#include <vector>

#include "tests/support/test_ca.hpp"

namespace kestrova::testing {

class Dovecot {
 public:
  explicit Dovecot(const TestCa& ca, std::string user = "ana", std::string password = "s3cret \"pw\\");
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // APPENDs each message (no flags, so unseen) with the given internal date
  // ("dd-Mon-yyyy hh:mm:ss +zzzz"; empty: the server's clock).
  void append(const std::string& mailbox, const std::vector<std::string>& messages,
              const std::string& internal_date = "");
  void create(const std::string& mailbox);
  void remove(const std::string& mailbox);
  // Runs one command in an admin session; the raw responses up to and
  // including the tagged OK.
  std::string command(const std::string& command);
  // The UIDs of the mailbox's messages that carry \Seen.
  std::vector<unsigned> seen(const std::string& mailbox);

 private:
  std::string session(const std::vector<std::string>& commands);
  std::string ca_pem_;
  std::string user_;
  std::string password_;
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace kestrova::testing
