#pragma once
// A scripted IMAP server over TLS on 127.0.0.1 (free port), for replies a
// real server will not produce. Each accepted connection plays the next
// script; once greeted, every command line the client sends is recorded
// (without its tag) and answered with the current step's reply lines, in
// which "{tag}" stands for the command's tag. A command that differs from
// the step's `expect` is answered "BAD unexpected command" and recorded all
// the same, so a test compares commands() with the transcript it wants.
//
//   FakeImapServer server(ca, {{{"LOGIN \"ana\" \"pw\"", {"{tag} OK done"}},
//                               {"LOGOUT", {FakeImapServer::kClose}}}});
//   ... imap::connect("127.0.0.1:" + std::to_string(server.port()), ...)
//
// A reply line kHang stops answering (the connection stays open until the
// server goes); kClose closes the connection.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.hpp"

namespace kestrova::testing {

struct ImapStep {
  std::string expect;
  std::vector<std::string> reply;  // lines, each sent followed by CRLF
};
using ImapScript = std::vector<ImapStep>;

class FakeImapServer {
 public:
  static constexpr const char* kHang = "<hang>";
  static constexpr const char* kClose = "<close>";

  // `greeting` goes out right after the handshake, before any command.
  // The certificate covers `dns_names` and `ip_addresses`.
  FakeImapServer(const TestCa& ca, std::vector<ImapScript> scripts, std::string greeting = "* OK fake ready",
                 const std::vector<std::string>& dns_names = {"localhost"},
                 const std::vector<std::string>& ip_addresses = {"127.0.0.1"});
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  int port() const;
  std::string host() const;  // "127.0.0.1:<port>"
  // Every command received so far, without its tag, in arrival order.
  std::vector<std::string> commands() const;
  // Waits until `count` commands arrived; false when `timeout` passed first.
  bool wait_commands(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted and bytes received on them so far.
  int connections() const;
  std::size_t bytes_received() const;

  // A FETCH reply line carrying `body` as a literal: "* n FETCH (UID u BODY[] {len}\r\n<body>)".
  static std::string fetch_line(unsigned seq, unsigned uid, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::testing
