/*
 * Keeps the login credentials and the preferences as two JSON texts in the platform's secret
 * store. Each has its own entry under one service name, so clearing the credentials leaves the
 * preferences alone. Loading and saving follow the same path: open the entry, call the store, and
 * turn a failure at either step into a CitiusError whose message names the step. An entry with
 * nothing stored is a normal outcome of loading, not an error.
 */
#include "src/citius/secrets.hpp"

#include "base/text.hpp"

namespace kestrova::citius {

namespace {

using Code = CitiusErrorCode;

// The prefix carries its own ": ", since the store's text is appended directly.
std::unexpected<CitiusError> store_failure(std::string_view prefix, const platform::SecretError& error) {
  return fail(Code::UnexpectedResponse, std::string(prefix) + error.text);
}

}  // namespace

// The key names must stay equal to those in credentials_json, or saved credentials could no longer
// be read back.
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, CitiusCredentials& out) {
  return d.record(v, "struct CitiusCredentials").field("username", out.username).field("password", out.password).finish();
}

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, CitiusPreferences& out) {
  // Marked as defaulted, unlike the credentials' fields, so stored text that lacks this key can
  // still be decoded.
  return d.record(v, "struct CitiusPreferences")
      .field("fetchUnread", out.fetch_unread, base::json::Presence::defaulted)
      .finish();
}

std::string credentials_json(const CitiusCredentials& credentials) {
  nlohmann::ordered_json j;
  j["username"] = credentials.username;
  j["password"] = credentials.password;
  return base::json::write_compact(j);
}

// Written by hand for its single flag; a further preference has to be added both here and in the
// decoder.
std::string preferences_json(const CitiusPreferences& preferences) {
  return preferences.fetch_unread ? R"({"fetchUnread":true})" : R"({"fetchUnread":false})";
}

namespace secrets {

Result<platform::SecretEntry> credentials_entry() {
  auto entry = platform::open_secret_entry(secrets_service, "credentials");
  if (!entry) return store_failure("failed to open secure storage: ", entry.error());
  return std::move(*entry);
}

Result<platform::SecretEntry> preferences_entry() {
  auto entry = platform::open_secret_entry(secrets_service, "preferences");
  if (!entry) return store_failure("failed to open preferences storage: ", entry.error());
  return std::move(*entry);
}

// Has three outcomes: an error, an empty optional when nothing is stored, or the decoded
// credentials.
Result<std::optional<CitiusCredentials>> load(platform::SecretStore& store) {
  auto entry = credentials_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = store.get(*entry);
  if (!text) return store_failure("failed to read credentials: ", text.error());
  // The outer result tells whether the read worked, the inner optional whether there was a value,
  // so the two are tested in that order.
  if (!*text) return std::optional<CitiusCredentials>();
  auto decoded = base::json::decode_text<CitiusCredentials>(**text);
  if (!decoded) return fail(Code::UnexpectedResponse, "failed to parse stored credentials: " + decoded.error().text());
  return std::optional<CitiusCredentials>(std::move(*decoded));
}

Result<void> save(platform::SecretStore& store, const CitiusCredentials& credentials) {
  // Checked before the store is opened, so rejected input leaves the stored value as it was. A
  // username of spaces is refused, but a password of spaces is accepted because whitespace can be
  // part of it.
  if (base::text::is_blank(credentials.username) || credentials.password.empty())
    return fail(Code::UnexpectedResponse, "username and password are required");
  std::string text = credentials_json(credentials);
  auto entry = credentials_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto set = store.set(*entry, text); !set) return store_failure("failed to save credentials: ", set.error());
  return {};
}

Result<void> clear(platform::SecretStore& store) {
  auto entry = credentials_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto removed = store.remove(*entry); !removed)
    return store_failure("failed to clear credentials: ", removed.error());
  return {};
}

Result<CitiusPreferences> load_preferences(platform::SecretStore& store) {
  auto entry = preferences_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = store.get(*entry);
  if (!text) return store_failure("failed to read preferences: ", text.error());
  // Nothing stored yields the default preferences, so callers need no separate case for a first
  // run. Text that can't be decoded is still an error and does not fall back to them.
  if (!*text) return CitiusPreferences{};
  auto decoded = base::json::decode_text<CitiusPreferences>(**text);
  if (!decoded) return fail(Code::UnexpectedResponse, "failed to parse stored preferences: " + decoded.error().text());
  return *decoded;
}

// Replaces the whole stored text, so the caller passes the complete preferences, not just a
// changed one.
Result<void> save_preferences(platform::SecretStore& store, const CitiusPreferences& preferences) {
  std::string text = preferences_json(preferences);
  auto entry = preferences_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto set = store.set(*entry, text); !set) return store_failure("failed to save preferences: ", set.error());
  return {};
}

}  // namespace secrets
}  // namespace kestrova::citius
