#pragma once
// One IMAP connection: TCP to the first address of the server name that
// accepts, TLS from the first byte against the built-in public roots, and a
// strictly sequential command loop on top. Blocking; every wait is bounded by
// the connect or the inactivity time-out. Owned by one task at a time;
// dropping it closes the socket without further IMAP traffic.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/email/imap/protocol.hpp"

namespace kestrova::email::imap {

struct Options {
  // PEM roots trusted beside the built-in ones: the test CA, never a setting.
  std::string extra_roots_pem;
  // Per TCP connection attempt.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The longest wait for any progress of the handshake, a read or a write.
  std::chrono::milliseconds inactivity_timeout{std::chrono::seconds(120)};
};

// Whether `host` may name a TLS server: an IP address literal or a DNS name
// (labels of letters, digits, "-" and "_", at most 63 bytes each, 253 in all,
// an optional final dot).
bool valid_server_name(std::string_view host);

class Connection {
 public:
  // Resolves, connects and runs the TLS handshake. Errors: the resolver's
  // text, "could not resolve to any address", the last attempt's OS error,
  // "invalid dns name", or the TLS layer's text.
  static std::expected<Connection, std::string> open(std::string_view host, std::uint16_t port,
                                                     const Options& options);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends the tagged command (its text must be ready to send: quoted
  // arguments, no line end) and reads every response up to its tagged
  // completion. A NO or BAD completion, a closed connection or an
  // unreadable response is the error; the untagged responses otherwise.
  std::expected<std::vector<Response>, std::string> run(std::string_view command);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::email::imap
