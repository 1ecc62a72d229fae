/*
 * Answers the application's commands on the courts' platform account: status, credentials,
 * preferences and the connection test. Each citius_ function takes the shared CitiusState from its
 * context and hands the work to the function of the same purpose in the commands namespace, then
 * turns the result into a Reply. Secrets are read and written through the store without the
 * client's lock. Saving or clearing credentials must also reset the client, so that no session of
 * the old login lives on, and the test holds the lock while it runs.
 */
#include "src/citius/commands.hpp"

#include "src/citius/secrets.hpp"
#include "src/command/context.hpp"

namespace kestrova::citius::commands {

Result<Json> get_status(platform::SecretStore& store) {
  auto preferences = secrets::load_preferences(store);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  auto credentials = secrets::load(store);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  Json status;
  status["configured"] = credentials->has_value();
  // Both branches are spelled as Json because the conditional needs one common type; without
  // credentials the key stays, with null.
  status["username"] = credentials->has_value() ? Json((*credentials)->username) : Json(nullptr);
  status["fetchUnread"] = preferences->fetch_unread;
  return status;
}

Result<void> save_credentials(CitiusState& state, std::string username, std::string password) {
  // A failed write returns here, before the lock, so the running session is left as it was.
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
  // Declared outside the block so that the lock is released before the answer is built.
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

namespace kestrova::citius {

namespace {

// The error's code is dropped here; success becomes JSON null.
Reply null_or_message(const Result<void>& result) {
  if (!result) return std::unexpected(result.error().message);
  return Json(nullptr);
}

}  // namespace

Reply citius_get_status(CommandContext& ctx) {
  auto status = commands::get_status(ctx.state<CitiusState>().secrets());
  if (!status) return std::unexpected(std::move(status.error().message));
  return std::move(*status);
}

Reply citius_save_credentials(CommandContext& ctx, std::string username, std::string password) {
  return null_or_message(commands::save_credentials(ctx.state<CitiusState>(), std::move(username), std::move(password)));
}

Reply citius_clear_credentials(CommandContext& ctx) {
  return null_or_message(commands::clear_credentials(ctx.state<CitiusState>()));
}

Reply citius_save_preferences(CommandContext& ctx, bool fetch_unread) {
  return null_or_message(commands::save_preferences(ctx.state<CitiusState>().secrets(), fetch_unread));
}

Reply citius_test_connection(CommandContext& ctx) { return commands::test_connection(ctx.state<CitiusState>()); }

}  // namespace kestrova::citius
