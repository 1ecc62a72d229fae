#pragma once
// The Microsoft 365 half of a synchronisation run. It refreshes the access
// token when needed (handing a refreshed secret to the caller at once, so a
// rotated refresh token is never lost to a later failure), reads the folder
// tree, and then reads one page for each chosen folder in tree order while
// the budget lasts: a delta page (new, changed and removed messages) or,
// once a folder has switched to back-fill, a page of older messages, newest
// first. Each kept message is downloaded raw and parsed. It only reads.
//
// The result is handed back whole, or not at all: on any failure nothing of
// the walk is returned, so the stored cursors stay and the next run repeats
// the same pages. The caller stores the outcome:
//
//   auto out = graph::sync_folders(connection, input, save_refreshed_secret);
//   if (!out) ... out.error().text, out.error().at_server ...
//   // out->fetched: messages (raw + parsed) and removal marks, with ids and folder paths
//   // out->cursors: (folder id, new cursor); "" means the folder has no cursor any more
//   // out->secret: the secret as refreshed (already handed to the saver)
//
// Cursors, per folder: none (first delta page), a Graph link (the next page
// or the delta link), "backfill:" + a received date-time (reading older
// mail), or "resume:" + count + ":" + a link: a delta page that held more
// entries than the budget allowed, re-read with that many entries skipped.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/email/graph/helpers.hpp"
#include "src/email/graph/settings.hpp"
#include "src/email/message.hpp"

namespace kestrova::email::graph {

inline constexpr std::string_view kBackfillPrefix = "backfill:";
inline constexpr std::string_view kResumePrefix = "resume:";
inline constexpr std::size_t kRunBudget = 40;

// One item of a walk: a downloaded message, or a removal mark (empty parsed
// record and raw bytes).
struct FetchedMail {
  std::string id;      // the message's immutable Graph id
  std::string folder;  // the folder's path
  ParsedMessage parsed;
  Bytes raw;
  bool removed = false;
};

struct GraphSyncOutcome {
  std::vector<FetchedMail> fetched;                         // folders in walk order, items in page order
  std::vector<std::pair<std::string, std::string>> cursors;  // (folder id, new cursor), in walk order
  EmailSecret secret;
};

struct WalkInput {
  EmailSecret secret;
  std::optional<std::string> since;  // "YYYY-MM-DD"
  std::vector<std::string> chosen;   // Graph folder ids
  std::vector<std::pair<std::string, std::optional<std::string>>> stored_cursors;  // (folder id, cursor)
  std::size_t budget = kRunBudget;   // messages and removal marks per run
};

struct WalkFailure {
  std::string text;
  // False when the failure was the caller's saver, not the Microsoft services.
  bool at_server = true;
};

// Receives a secret the token endpoint has just refreshed, before anything
// else is read. Its error ends the walk (at_server false). The sync run's
// saver checks that the account still exists before it writes.
using SecretSaver = std::function<Result<void>(const EmailSecret&)>;

std::expected<GraphSyncOutcome, WalkFailure> sync_folders(const Connection& c, const WalkInput& input,
                                                          const SecretSaver& save_refreshed);

// One folder's page, as the walk reads it.
struct FolderPage {
  std::vector<FetchedMail> items;
  std::optional<std::string> cursor;  // none: the folder keeps its stored cursor
};

// A delta page of `folder` from `cursor` (none, a link, or a resume cursor).
Result<FolderPage> sync_folder(const Connection& c, std::string_view access_token, const GraphFolder& folder,
                               const std::optional<std::string>& cursor, const std::optional<std::string>& since,
                               std::size_t remaining);
// A back-fill page of `folder` below the date-time in `cursor`; its cursor is always set.
Result<FolderPage> backfill(const Connection& c, std::string_view access_token, const GraphFolder& folder,
                            std::string_view cursor, const std::optional<std::string>& since, std::size_t remaining);

}  // namespace kestrova::email::graph
