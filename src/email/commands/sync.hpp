#pragma once
// The synchronisation run of one mailbox: the stored cursors read before the
// network, the transport's work, then everything fetched written in one cache
// step, the status recorded and "email-sync" events sent.
//
// Storing runs without a transaction: all messages (each with its
// attachments) first, then the folder cursors. A process that dies part-way
// leaves at worst a half-stored message whose folder cursor was not yet
// saved, so the next run fetches and stores it again whole.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/email/cache/cache.hpp"
#include "src/email/graph/walk.hpp"
#include "src/email/imap/client.hpp"
#include "src/email/commands/state.hpp"

namespace kestrova::email::sync {

inline constexpr std::size_t kRunBudget = 40;
inline constexpr std::string_view kEventName = "email-sync";
inline constexpr std::string_view kAlreadyRunning = "sync already running";

using FolderStates = std::vector<std::pair<std::string, FolderState>>;

// ---- storing -------------------------------------------------------------

// Every cursor row of the account with its state.
cache::Result<FolderStates> folder_states(const cache::Db& db, std::string_view account);
// Every cursor row of the account as (key, delta cursor).
cache::Result<std::vector<std::pair<std::string, std::optional<std::string>>>> graph_cursors(
    const cache::Db& db, std::string_view account);
// The message, then its attachments numbered from 0 (none clears them).
cache::Status store_parsed(const cache::Db& db, std::string_view account, std::string_view id,
                           std::string_view folder, const ParsedMessage& parsed, const Bytes& raw);
// All messages in order (each under its folder-qualified id, "INBOX:17"),
// then all folder states; the first failure ends it.
cache::Status store_imap(const cache::Db& db, std::string_view account, const std::vector<imap::FetchedMail>& fetched,
                         const FolderStates& states);

// Removal marks and messages in order, then each (folder id, cursor) pair:
// the folder's state read (the default when the read fails) with its delta
// cursor replaced ("" clears it) and saved.
cache::Status store_graph(const cache::Db& db, std::string_view account,
                          const std::vector<graph::FetchedMail>& fetched,
                          const std::vector<std::pair<std::string, std::string>>& cursors);

// ---- the run ---------------------------------------------------------------

// {"accountId","kind","folder","providerMessageId","message"}, all present.
nlohmann::ordered_json event_json(std::string_view account, std::string_view kind,
                                  const std::optional<std::string>& folder,
                                  const std::optional<std::string>& provider_message_id,
                                  const std::optional<std::string>& message);

// Delivers one event payload to the page; failures are dropped by the sink.
using EventSink = std::function<void(const nlohmann::ordered_json& payload)>;

// One run of one account: "started", the road by the stored secret's kind,
// then "finished" (status "ok", last_sync_at now) or, for a failure at the
// server, "error" (status "needs_reauth") with the same text as the result.
std::expected<void, std::string> run_inner(EmailState& state, const std::string& account_id,
                                           const EventSink& emit);

// The gate around run_inner: a second run of the account while one is under
// way fails with "sync already running" and sends nothing.
std::expected<void, std::string> email_sync(EmailState& state, const std::string& account_id,
                                            const EventSink& emit);

}  // namespace kestrova::email::sync
