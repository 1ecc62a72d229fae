/*
 * Reads mail from Microsoft Graph one page per folder and turns each folder's stored cursor into
 * messages plus a cursor for the next run. sync_folders gets a usable token, lists the folders,
 * and by the cursor's prefix sends each chosen one to backfill or sync_folder. Both go through the
 * page's entries, download and parse the ones they keep, and return them in a FolderPage. Progress
 * is carried only by the cursors, so an error in one folder drops the outcome of the whole run and
 * leaves the old cursors as the place to start again.
 */
#include "src/email/graph/walk.hpp"

#include <algorithm>
#include <charconv>

#include "src/email/graph/folders.hpp"
#include "src/email/graph/requests.hpp"
#include "src/email/parse.hpp"
#include "src/email/rules.hpp"

namespace kestrova::email::graph {
namespace {

// Where a delta read starts: the URL and how many entries of its page were
// already handled by an earlier run.
struct DeltaStart {
  std::string url;
  std::size_t skip = 0;
  bool stored = false;  // the URL came from a stored cursor
};

// Turns the stored cursor into a request. "resume:40:LINK" gives the URL LINK with skip 40; any
// other text, including a resume cursor that does not parse, is used whole as the URL with skip 0.
DeltaStart delta_start(const Connection& c, const GraphFolder& folder, const std::optional<std::string>& cursor,
                       const std::optional<std::string>& since) {
  // "" (a finished back-fill) is stored as no cursor; read it the same way.
  if (!cursor || cursor->empty()) return {initial_delta_url(c.settings.graph_base_url, folder.id, since), 0, false};
  std::string_view text = *cursor;
  if (text.starts_with(kResumePrefix)) {
    std::string_view rest = text.substr(kResumePrefix.size());
    std::size_t skip = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), skip);
    // At least one digit and then a colon are required. Parsing stops at the first non-digit, so
    // colons inside the link itself stay part of the URL.
    if (ec == std::errc() && end != rest.data() && end < rest.data() + rest.size() && *end == ':')
      return {std::string(end + 1, rest.data() + rest.size()), skip, true};
  }
  return {std::string(text), 0, true};
}

const base::json::Value* string_member(const base::json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

// The result refers into `page`, which must outlive it. A page without a "value" array reads as an
// empty one, and the static vector gives that case something lasting to refer to.
const std::vector<base::json::Value>& entries_of(const base::json::Value& page) {
  static const std::vector<base::json::Value> none;
  const auto* value = page.is_object() ? page.find("value") : nullptr;
  return value && value->is_array() ? value->array : none;
}

// Downloads and parses one message; none when Graph no longer has it.
Result<std::optional<FetchedMail>> download(const Connection& c, std::string_view token, const GraphFolder& folder,
                                            const std::string& id) {
  auto raw = graph_fetch(c, token, c.settings.graph_base_url + "/me/messages/" + path_segment(id) + "/$value");
  if (!raw) {
    // Deleted between the listing and the download: the next delta page
    // reports its removal, so skipping it loses nothing.
    if (raw.error().status == 404) return std::optional<FetchedMail>();
    return std::unexpected(std::move(raw.error().text));
  }
  auto parsed = parse::parse_message(*raw);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  FetchedMail mail{id, folder.path, std::move(*parsed), Bytes(raw->begin(), raw->end()), false};
  return std::optional<FetchedMail>(std::move(mail));
}

}  // namespace

Result<FolderPage> sync_folder(const Connection& c, std::string_view access_token, const GraphFolder& folder,
                               const std::optional<std::string>& cursor, const std::optional<std::string>& since,
                               std::size_t remaining) {
  DeltaStart start = delta_start(c, folder, cursor, since);
  // The skipped entries come back with the page, so they are added to the size asked for: with 40
  // to skip and a budget of 15, 55 entries are requested.
  GetOptions options{start.skip + remaining};
  auto page = graph_fetch_json(c, access_token, start.url, options);
  // Only a stored link is retried, and only once. A 410 on a fresh initial URL falls through to
  // the error return below.
  if (!page && page.error().status == 410 && start.stored) {
    // The stored link expired: the folder starts its delta walk over.
    start = {initial_delta_url(c.settings.graph_base_url, folder.id, since), 0, false};
    options.max_page_size = remaining;
    page = graph_fetch_json(c, access_token, start.url, options);
  }
  if (!page) return std::unexpected(std::move(page.error().text));

  const auto& entries = entries_of(*page);
  FolderPage out;
  std::optional<std::string> smallest;
  bool kept_any = false;
  std::size_t read = 0;
  for (std::size_t i = start.skip; i < entries.size() && read < remaining; ++i) {
    const auto& entry = entries[i];
    // Counts entries looked at, not messages kept: removal marks, entries without an id and
    // messages that are too old count too. That makes start.skip + read a position in the page,
    // which the resume cursor depends on.
    ++read;
    const auto* id = string_member(entry, "id");
    if (entry.is_object() && entry.find("@removed")) {
      if (id) out.items.push_back({id->string, folder.path, {}, {}, true});
      continue;
    }
    if (!id) continue;
    if (const auto* received = string_member(entry, "receivedDateTime")) {
      if (since && !rules::received_on_or_after(received->string, *since)) continue;
      // The comparison is on text, which gives time order as long as the date-times share one
      // format.
      if (!smallest || received->string < *smallest) smallest = received->string;
    }
    kept_any = true;
    auto mail = download(c, access_token, folder, id->string);
    if (!mail) return std::unexpected(std::move(mail.error()));
    if (*mail) out.items.push_back(std::move(**mail));
  }

  // The order of these cases matters: a link to the next page must not be stored while this page
  // has unread entries. With 50 entries and a budget of 40, the first run stores "resume:40:" and
  // the link; the next one reads the last 10 and then moves on to the page's own links.
  if (start.skip + read < entries.size()) {
    // The budget cut the page: the next run reads the same page again and
    // skips what this one handled.
    out.cursor = std::string(kResumePrefix) + std::to_string(start.skip + read) + ":" + start.url;
  } else if (const auto* next = string_member(*page, "@odata.nextLink")) {
    out.cursor = next->string;
  } else if (entries.size() > 4999 && kept_any && smallest) {
    // Tested before the delta link, so a page that meets this condition switches the folder to
    // back-fill even when it carries one.
    out.cursor = std::string(kBackfillPrefix) + *smallest;
  } else if (const auto* delta = string_member(*page, "@odata.deltaLink")) {
    // With no link at all the cursor stays unset, and sync_folders then reports no new cursor for
    // the folder.
    out.cursor = delta->string;
  }
  return out;
}

Result<FolderPage> backfill(const Connection& c, std::string_view access_token, const GraphFolder& folder,
                            std::string_view cursor, const std::optional<std::string>& since,
                            std::size_t remaining) {
  // Strips the prefix however often it is repeated, leaving the bare date-time. The view points
  // into the caller's cursor text.
  std::string_view before = cursor;
  while (before.starts_with(kBackfillPrefix)) before.remove_prefix(kBackfillPrefix.size());
  auto page = graph_get(c, access_token, backfill_url(c.settings.graph_base_url, folder.id, before, since, remaining));
  if (!page) return std::unexpected(std::move(page.error()));

  const auto& entries = entries_of(*page);
  FolderPage out;
  std::optional<std::string> last;
  bool stopped = false;
  for (const auto& entry : entries) {
    const auto* id = string_member(entry, "id");
    if (!id) continue;
    if (const auto* received = string_member(entry, "receivedDateTime")) {
      // The page runs from newest to oldest, so the first message before `since` means that the
      // rest are too old as well.
      if (since && !rules::received_on_or_after(received->string, *since)) {
        stopped = true;
        break;
      }
      // Set before the download, so a message that has vanished in the meantime still moves the
      // cursor on.
      last = received->string;
    }
    auto mail = download(c, access_token, folder, id->string);
    if (!mail) return std::unexpected(std::move(mail.error()));
    if (*mail) out.items.push_back(std::move(**mail));
  }
  // A full page suggests that older mail remains: 15 entries for a budget of 15 continue below the
  // last date-time, while 14 end the back-fill. The end is an empty string rather than none,
  // because none would keep the old back-fill cursor.
  out.cursor = (!stopped && entries.size() >= remaining && last) ? std::string(kBackfillPrefix) + *last : std::string();
  return out;
}

std::expected<GraphSyncOutcome, WalkFailure> sync_folders(const Connection& c, const WalkInput& input,
                                                          const SecretSaver& save_refreshed) {
  auto fail = [](std::string text) { return std::unexpected(WalkFailure{std::move(text), true}); };
  if (input.secret.is_imap()) return fail(std::string(kNotGraph));
  auto fresh = ensure_fresh(c, input.secret);
  if (!fresh) return fail(std::move(fresh.error()));
  // An unchanged secret is not saved again. The saver may be empty; a refreshed secret then
  // reaches the caller only through the outcome.
  if (*fresh != input.secret && save_refreshed) {
    if (auto saved = save_refreshed(*fresh); !saved)
      return std::unexpected(WalkFailure{std::move(saved.error()), false});
  }
  auto token = access_of(*fresh);
  if (!token) return fail(std::move(token.error()));
  auto tree = list_folders(c, *token);
  if (!tree) return fail(std::move(tree.error()));

  GraphSyncOutcome out;
  for (const auto& folder : *tree) {
    // Iterating over the tree sets the order, and a chosen id that is not in the tree is passed
    // over without an error.
    if (std::find(input.chosen.begin(), input.chosen.end(), folder.id) == input.chosen.end()) continue;
    // Folders not reached get no cursor entry and so keep their stored one. The check also ensures
    // that `remaining` is at least 1: with a budget of 40 and 25 items fetched, the next folder
    // gets 15.
    if (out.fetched.size() >= input.budget) break;
    const std::size_t remaining = input.budget - out.fetched.size();
    std::optional<std::string> cursor;
    for (const auto& [key, stored] : input.stored_cursors) {
      if (key == folder.id) {
        cursor = stored;
        break;
      }
    }
    auto page = cursor && cursor->starts_with(kBackfillPrefix)
                    ? backfill(c, *token, folder, *cursor, input.since, remaining)
                    : sync_folder(c, *token, folder, cursor, input.since, remaining);
    if (!page) return fail(std::move(page.error()));
    for (auto& item : page->items) out.fetched.push_back(std::move(item));
    if (page->cursor) out.cursors.emplace_back(folder.id, std::move(*page->cursor));
  }
  out.secret = std::move(*fresh);
  return out;
}

}  // namespace kestrova::email::graph
