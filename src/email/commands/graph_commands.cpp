/*
 * Signs a user in to Microsoft 365 and holds the result until the page decides. The sign-in gives
 * a secret, listing the folders with it gives the offers and the secret to keep, and that secret
 * waits in the state's pending entries under a new id. The saver is separate: it serves accounts
 * already stored and asks the cache for the row before it writes.
 */
#include "src/email/commands/graph_commands.hpp"

#include "base/uuid.hpp"
#include "framework/app.hpp"
#include "src/command/context.hpp"

namespace kestrova::email::commands {

std::shared_ptr<const graph::Connection> graph_connection(const EmailState& state) {
  if (state.graph_connection()) return state.graph_connection();
  // Built once, on the first call that finds no connection in the state, and shared by later
  // calls.
  static const auto product = std::make_shared<const graph::Connection>();
  return product;
}

graph::Opener browser_opener(const fw::App& app) {
  // The app is captured by copy, so the opener does not depend on the caller's reference.
  return [app](const std::string& url) -> graph::Result<void> {
    return app.backend().open(fw::OpenRequest{fw::OpenRequest::Kind::url, url});
  };
}

Answer begin_graph(EmailState& state, const graph::Opener& opener, const graph::SignInOptions& options,
                   const std::function<std::string()>& new_id) {
  const auto connection = graph_connection(state);
  auto signed_in = graph::sign_in(*connection, opener, options);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  auto choices = graph::list_choices(*connection, signed_in->secret);
  if (!choices) return std::unexpected(std::move(choices.error()));
  std::string id;
  if (new_id) {
    id = new_id();
  } else {
    auto uuid = base::Uuid::create_v4();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    id = uuid->to_lower();
  }
  // Takes its own copy of the id, because the insert below moves the original away.
  GraphBegin begin{id, signed_in->address, folder_choices(choices->first, std::nullopt)};
  // The secret kept is the one list_choices hands back, not the one from the sign-in; std::get
  // throws if it is of another kind.
  auto& secret = std::get<EmailSecret::Graph>(choices->second.value);
  if (auto inserted = state.pending().insert(std::move(id), PendingGraph{signed_in->address, std::move(secret)});
      !inserted)
    return std::unexpected(std::move(inserted.error()));
  return to_json(begin);
}

Answer cancel_pending(EmailState& state, std::string_view pending_id) {
  if (auto taken = state.pending().take(pending_id); !taken) return std::unexpected(std::move(taken.error()));
  return nlohmann::ordered_json(nullptr);
}

// The saver borrows the state and the secret store, so both must outlive it; the account id is its
// own.
graph::SecretSaver graph_secret_saver(EmailState& state, platform::SecretStore& secrets, std::string account_id) {
  return [&state, &secrets, account_id = std::move(account_id)](const EmailSecret& secret) -> graph::Result<void> {
    auto exists = state.with_db([&](const cache::Db& db) -> cache::Result<bool> {
      auto row = account_lookup(db, account_id);
      if (row) return true;
      // This exact text separates a missing row from a cache failure. If account_lookup worded it
      // differently, a disconnected mailbox would become an error instead of a silent skip.
      if (row.error() == "mailbox not found") return false;
      return std::unexpected(std::move(row.error()));
    });
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return {};
    return secrets::save(secrets, account_id, secret);
  };
}

}  // namespace kestrova::email::commands

namespace kestrova::email::page {

Reply email_begin_graph(CommandContext& ctx) {
  auto& state = ctx.state<EmailState>();
  return commands::begin_graph(state, commands::browser_opener(ctx.app()));
}

Reply email_cancel_pending(CommandContext& ctx, std::string pending_id) {
  return commands::cancel_pending(ctx.state<EmailState>(), pending_id);
}

}  // namespace kestrova::email::page
