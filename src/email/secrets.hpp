#pragma once
// Mailbox credentials, one secret-store item per mailbox (service
// "tech.morvane.kestrova.email", account = the mailbox id). The item's data is
// the compact JSON of the mailbox's EmailSecret.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/secret_store.hpp"

namespace kestrova::email {

struct EmailSecret {
  struct Imap {
    std::string username;
    std::string password;
    std::string host;  // "host" or "host:port"
    bool operator==(const Imap&) const = default;
  };
  struct Graph {
    std::string refresh_token;  // may be empty
    std::string access_token;
    std::int64_t expires_at = 0;  // Unix seconds
    bool operator==(const Graph&) const = default;
  };
  std::variant<Imap, Graph> value;

  bool is_imap() const { return std::holds_alternative<Imap>(value); }
  bool operator==(const EmailSecret&) const = default;
};

namespace secrets {

inline constexpr std::string_view kService = "tech.morvane.kestrova.email";

// {"kind":"imap","username":…,"password":…,"host":…} or
// {"kind":"graph","refresh_token":…,"access_token":…,"expires_at":N}.
std::string to_json(const EmailSecret& secret);
// Reads the stored text. The error is the JSON reader's text with its
// position; it never quotes the text, which holds passwords and tokens.
std::expected<EmailSecret, std::string> from_json(std::string_view text);

std::expected<platform::SecretEntry, std::string> entry(std::string_view account_id);
std::expected<std::optional<EmailSecret>, std::string> load(platform::SecretStore& store,
                                                            std::string_view account_id);
std::expected<void, std::string> save(platform::SecretStore& store, std::string_view account_id,
                                      const EmailSecret& secret);
// A missing item counts as removed.
std::expected<void, std::string> remove(platform::SecretStore& store, std::string_view account_id);

}  // namespace secrets
}  // namespace kestrova::email
