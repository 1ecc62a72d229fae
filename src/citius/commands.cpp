#include "src/citius/commands.hpp"

#include "src/citius/secrets.hpp"

namespace kestrova::citius::commands {

Result<Json> get_status(platform::SecretStore& store) {
  auto preferences = secrets::load_preferences(store);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  auto credentials = secrets::load(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  Json status;
  status["configured"] = credentials->has_value();
  status["username"] = credentials->has_value() ? Json((*credentials)->username) : Json(nullptr);
  status["fetchUnread"] = preferences->fetch_unread;
  return status;
}

Result<void> save_credentials(CitiusState& state, std::string username, std::string password) {
  if (auto saved = secrets::save(state.secrets(), {std::move(username), std::move(password)}); !saved) return saved;
  auto client = state.client().lock();
  client->reset();
  return {};
}

Result<void> clear_credentials(CitiusState& state) {
  if (auto cleared = secrets::clear(state.secrets()); !cleared) return cleared;
  auto client = state.client().lock();
  client->reset();
  return {};
}

Result<void> save_preferences(platform::SecretStore& store, bool fetch_unread) {
  return secrets::save_preferences(store, CitiusPreferences{fetch_unread});
}

Json test_connection(CitiusState& state) {
  Result<void> outcome;
  {
    auto client = state.client().lock();
    outcome = client->test_connection(state.secrets());
  }
  Json answer;
  answer["ok"] = outcome.has_value();
  if (!outcome) {
    answer["code"] = outcome.error().code;
    answer["message"] = outcome.error().message;
  }
  return answer;
}

}  // namespace kestrova::citius::commands
