/*
 * Carries one mailbox synchronisation from the run gate to its closing event. email_sync claims
 * the account, and run_inner reads the account row, secret, chosen folders and stored cursors,
 * lets the IMAP or Graph road fetch within one mail budget, and hands the result to the matching
 * store function. Each cache access is its own with_db step, so run_inner does not hold the cache
 * mutex while it waits for the server. The account can therefore disappear between steps, which is
 * why the writing step looks it up again before storing.
 */
#include "src/email/commands/sync.hpp"

#include <algorithm>

#include "framework/json.hpp"
#include "src/email/commands/graph_commands.hpp"
#include "src/email/imap/uids.hpp"
#include "src/email/secrets.hpp"

namespace kestrova::email::sync {
namespace {

using Json = nlohmann::ordered_json;

struct ImapHaul {
  std::vector<imap::FetchedMail> fetched;
  FolderStates states;
};

// The server work of an IMAP run: log in, list, walk the chosen folders in
// listing order within the budget, LOGOUT. Any failure drops the connection
// without LOGOUT and keeps nothing.
std::expected<ImapHaul, std::string> imap_road(const EmailSecret::Imap& secret,
                                               const std::vector<std::string>& chosen, const FolderStates& stored,
                                               const std::optional<std::string>& since, const imap::Options& options) {
  auto connection = imap::connect(secret.host, secret.username, secret.password, options);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto listed = imap::list_folders(*connection);
  if (!listed) return std::unexpected(std::move(listed.error()));
  ImapHaul haul;
  for (const auto& folder : *listed) {
    // The loop follows the server's listing, so a chosen folder that the server does not list is
    // passed over without an error.
    if (std::find(chosen.begin(), chosen.end(), folder.path) == chosen.end()) continue;
    // The budget covers the whole run, not each folder: after 25 fetched mails the next folder may
    // bring at most 15 of the 40. The subtraction is unsigned, so sync_folder has to respect the
    // limit it is given or this would wrap around.
    const std::size_t remaining = kRunBudget - haul.fetched.size();
    // A folder reached with the budget spent gets no entry in the states, so its stored cursor
    // stays as it was and a later run can take up from there.
    if (remaining == 0) continue;
    // This stays empty for a folder without a stored row, which tells sync_folder that there is no
    // earlier state to continue from.
    std::optional<FolderState> state;
    for (const auto& [path, s] : stored) {
      if (path == folder.path) state = s;
    }
    auto synced = imap::sync_folder(*connection, folder.path, state, since, remaining);
    if (!synced) return std::unexpected(std::move(synced.error()));
    for (auto& m : synced->fetched) haul.fetched.push_back(std::move(m));
    haul.states.emplace_back(folder.path, std::move(synced->state));
  }
  imap::logout(std::move(*connection));
  return haul;
}

}  // namespace

cache::Result<FolderStates> folder_states(const cache::Db& db, std::string_view account) {
  auto paths = cache::folder_paths(db, account);
  if (!paths) return std::unexpected(std::move(paths.error()));
  FolderStates out;
  for (auto& path : *paths) {
    auto state = cache::folder_state(db, account, path);
    if (!state) return std::unexpected(std::move(state.error()));
    out.emplace_back(std::move(path), std::move(*state));
  }
  return out;
}

cache::Result<std::vector<std::pair<std::string, std::optional<std::string>>>> graph_cursors(
    const cache::Db& db, std::string_view account) {
  return cache::folder_cursors(db, account);
}

cache::Status store_parsed(const cache::Db& db, std::string_view account, std::string_view id,
                           std::string_view folder, const ParsedMessage& parsed, const Bytes& raw) {
  // A failed message write returns before the attachments are touched, so they are not replaced
  // for a message that was not stored.
  if (auto stored = cache::upsert_message(db, NewMessage::from_parsed(account, id, folder, parsed, raw)); !stored)
    return stored;
  return cache::replace_attachments(db, account, id, stored_attachments(parsed.attachments));
}

cache::Status store_imap(const cache::Db& db, std::string_view account, const std::vector<imap::FetchedMail>& fetched,
                         const FolderStates& states) {
  for (const auto& m : fetched) {
    const std::string id = imap::provider_message_id(m.folder, m.uid);
    if (auto s = store_parsed(db, account, id, m.folder, m.parsed, m.raw); !s) return s;
  }
  for (const auto& [path, state] : states) {
    if (auto s = cache::save_folder_state(db, account, path, state); !s) return s;
  }
  return {};
}

cache::Status store_graph(const cache::Db& db, std::string_view account,
                          const std::vector<graph::FetchedMail>& fetched,
                          const std::vector<std::pair<std::string, std::string>>& cursors) {
  for (const auto& m : fetched) {
    // A removed mail is only marked by its id; its folder, parsed content and raw bytes are not
    // used.
    auto s = m.removed ? cache::mark_vanished(db, account, m.id) : store_parsed(db, account, m.id, m.folder, m.parsed, m.raw);
    if (!s) return s;
  }
  for (const auto& [folder, cursor] : cursors) {
    // The stored state is read first so that its other fields go back unchanged, with only the
    // delta cursor replaced.
    FolderState state = cache::folder_state(db, account, folder).value_or(FolderState{});
    state.delta_cursor = cursor.empty() ? std::nullopt : std::optional<std::string>(cursor);
    if (auto s = cache::save_folder_state(db, account, folder, state); !s) return s;
  }
  return {};
}

Json event_json(std::string_view account, std::string_view kind, const std::optional<std::string>& folder,
                const std::optional<std::string>& provider_message_id, const std::optional<std::string>& message) {
  Json j;
  j["accountId"] = account;
  j["kind"] = kind;
  j["folder"] = fw::or_null(folder);
  j["providerMessageId"] = fw::or_null(provider_message_id);
  j["message"] = fw::or_null(message);
  return j;
}

// Only failures passed to server_failure send an "error" event. A missing account or secret, or a
// failed cache step, comes back as the result alone after "started", so the caller has to look at
// the result to learn how the run ended.
std::expected<void, std::string> run_inner(EmailState& state, const std::string& account_id, const EventSink& emit) {
  emit(event_json(account_id, "started", std::nullopt, std::nullopt, std::nullopt));
  auto row = state.with_db([&](const cache::Db& db) { return account_lookup(db, account_id); });
  if (!row) return std::unexpected(std::move(row.error()));
  auto secret = secrets::load(state.secrets(), account_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // A load can succeed and still find nothing, so the inner optional is tested here before the
  // code below dereferences it.
  if (!*secret) return std::unexpected(std::string("mailbox secret is missing"));
  auto chosen = state.with_db([&](const cache::Db& db) { return cache::list_account_folders(db, account_id); });
  if (!chosen) return std::unexpected(std::move(chosen.error()));

  // A failure at the server marks the account and is reported as an event.
  auto server_failure = [&](std::string text) -> std::expected<void, std::string> {
    (void)state.with_db([&](const cache::Db& db) { return cache::set_status(db, account_id, "needs_reauth", false); });
    // The event goes out whether or not the status could be written, so a cache failure does not
    // hide the server's text. The text is copied into the event first because the return below
    // moves it away.
    emit(event_json(account_id, "error", std::nullopt, std::nullopt, text));
    return std::unexpected(std::move(text));
  };

  if (const auto* imap_secret = std::get_if<EmailSecret::Imap>(&(*secret)->value)) {
    auto stored = state.with_db([&](const cache::Db& db) { return folder_states(db, account_id); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto haul = imap_road(*imap_secret, *chosen, *stored, row->sync_since, state.imap_options());
    // Any failure on the IMAP road lands here, a lost connection as well as a refused login, and
    // sets the same status.
    if (!haul) return server_failure(std::move(haul.error()));
    // A mailbox removed while the run was at the server keeps nothing.
    auto written = state.with_db([&](const cache::Db& db) -> cache::Status {
      if (auto still = account_lookup(db, account_id); !still) return std::unexpected(std::move(still.error()));
      return store_imap(db, account_id, haul->fetched, haul->states);
    });
    if (!written) return written;
  } else {
    auto cursors = state.with_db([&](const cache::Db& db) { return graph_cursors(db, account_id); });
    if (!cursors) return std::unexpected(std::move(cursors.error()));
    // A refreshed token is kept at once, and again after the walk, while
    // the account still exists.
    const auto save = commands::graph_secret_saver(state, state.secrets(), account_id);
    graph::WalkInput input{**secret, row->sync_since, *chosen, std::move(*cursors), kRunBudget};
    auto walked = graph::sync_folders(*commands::graph_connection(state), input, save);
    if (!walked) {
      // The walk tells apart where it failed: only an error flagged at_server changes the
      // account's status and sends an event, while others return their text and leave the status
      // alone.
      if (walked.error().at_server) return server_failure(std::move(walked.error().text));
      return std::unexpected(std::move(walked.error().text));
    }
    // The secret is saved before the mail is stored, so a refreshed token survives even when the
    // storing step below fails.
    if (auto saved = save(walked->secret); !saved) return std::unexpected(std::move(saved.error()));
    auto written = state.with_db([&](const cache::Db& db) -> cache::Status {
      if (auto still = account_lookup(db, account_id); !still) return std::unexpected(std::move(still.error()));
      return store_graph(db, account_id, walked->fetched, walked->cursors);
    });
    if (!written) return written;
  }

  // This is reached only after the mail and cursors were written, so a run that could not store
  // them does not move last_sync_at forward. The status is recorded before "finished" is sent, so
  // a page that reloads the account on that event finds the new values.
  auto recorded = state.with_db([&](const cache::Db& db) { return cache::set_status(db, account_id, "ok", true); });
  if (!recorded) return recorded;
  emit(event_json(account_id, "finished", std::nullopt, std::nullopt, std::nullopt));
  return {};
}

std::expected<void, std::string> email_sync(EmailState& state, const std::string& account_id,
                                            const EventSink& emit) {
  // A refused run returns before the release guard exists, so it cannot free the claim held by the
  // run under way.
  if (!state.gate().try_start(account_id)) return std::unexpected(std::string(kAlreadyRunning));
  // The destructor frees the account on every way out of run_inner, including an exception from a
  // step or the event sink; without it the account would stay claimed and later runs would be
  // refused.
  struct Release {
    rules::RunGate& gate;
    const std::string& id;
    ~Release() { gate.finish(id); }
  } release{state.gate(), account_id};
  return run_inner(state, account_id, emit);
}

}  // namespace kestrova::email::sync
