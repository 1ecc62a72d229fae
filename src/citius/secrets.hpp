#pragma once
// The lawyer's platform credentials and the one preference, each a compact
// JSON text in its own secret-store item of the service
// "tech.morvane.kestrova.citius". Nothing is kept in memory between calls and
// nothing here is ever logged.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/secret_store.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius {

inline constexpr std::string_view secrets_service = "tech.morvane.kestrova.citius";

struct CitiusCredentials {
  std::string username;  // as typed, not trimmed
  std::string password;
};

struct CitiusPreferences {
  bool fetch_unread = false;
};

// Stored-text decoding, with the JSON reader's texts.
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, CitiusCredentials& out);
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, CitiusPreferences& out);

// {"username":"…","password":"…"} and {"fetchUnread":true|false}, compact.
std::string credentials_json(const CitiusCredentials& credentials);
std::string preferences_json(const CitiusPreferences& preferences);

namespace secrets {

Result<platform::SecretEntry> credentials_entry();
Result<platform::SecretEntry> preferences_entry();

// The stored credentials, none when no item exists.
Result<std::optional<CitiusCredentials>> load(platform::SecretStore& store);
// Refuses a user name that is blank after trimming or an empty password
// before the store is touched.
Result<void> save(platform::SecretStore& store, const CitiusCredentials& credentials);
// A missing item counts as cleared. The preferences item is kept.
Result<void> clear(platform::SecretStore& store);
// fetch_unread false when no item exists.
Result<CitiusPreferences> load_preferences(platform::SecretStore& store);
Result<void> save_preferences(platform::SecretStore& store, const CitiusPreferences& preferences);

}  // namespace secrets
}  // namespace kestrova::citius
