/*
 * Runs one synchronisation: makes sure of a session, indexes the unread notifications, then takes
 * the chosen cases one after another and reports progress and data as events. The command body
 * takes the client lock and hands over to run_sync, which calls sync_one_case for each case. What
 * was found leaves through the event sink, while return values tell only how a step ended. CaseRun
 * lends the per-case functions the sink, client, index, folder and shared counters by reference. A
 * failure inside a case becomes a warning or error event, and the loop goes on with the next case.
 */
#include "src/citius/sync.hpp"

#include <algorithm>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "src/citius/detail.hpp"
#include "src/citius/historico.hpp"
#include "src/citius/html.hpp"
#include "src/citius/processos.hpp"
#include "src/command/context.hpp"

namespace kestrova::citius {

namespace {

using Json = nlohmann::ordered_json;
namespace text = base::text;

// ordered_json keeps insertion order, so the builders below start from this object and their
// assignment order is the key order of the payload.
Json typed(std::string_view type) { return typed_payload(type); }

// The test comes first because operator[] on a missing key would insert it with a null value.
void put_optional(Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

}  // namespace

// The order of the field calls is also the position order of the array form, so
// ["c1","12/20",["R1"]] reads as case, number, references. Reordering the calls changes that form.
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SyncCaseOptions& out) {
  return d.record(v, "struct SyncCaseOptions")
      .field("caseId", out.case_id)
      .field("courtCaseNumber", out.court_case_number)
      .field("knownReferences", out.known_references)
      .finish();
}

base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SyncOptions& out) {
  return d.record(v, "struct SyncOptions").field("fetchUnread", out.fetch_unread).field("cases", out.cases).finish();
}

SyncEvent SyncEvent::started() { return {typed("started")}; }

SyncEvent SyncEvent::unread_notifications(const std::vector<NotificationRow>& rows) {
  Json j = typed("unreadNotifications");
  // Set before the loop so that an empty list is sent as [] and the key is still there.
  j["notifications"] = Json::array();
  for (const NotificationRow& row : rows) j["notifications"].push_back(row);
  return {std::move(j)};
}

SyncEvent SyncEvent::case_started(std::string_view case_id, std::string_view court_case_number) {
  Json j = typed("caseStarted");
  j["caseId"] = case_id;
  j["courtCaseNumber"] = court_case_number;
  return {std::move(j)};
}

SyncEvent SyncEvent::case_skipped(std::string_view case_id, std::string_view reason) {
  Json j = typed("caseSkipped");
  j["caseId"] = case_id;
  j["reason"] = reason;
  return {std::move(j)};
}

SyncEvent SyncEvent::case_movements_planned(std::string_view case_id, std::uint32_t total) {
  Json j = typed("caseMovementsPlanned");
  j["caseId"] = case_id;
  j["total"] = total;
  return {std::move(j)};
}

SyncEvent SyncEvent::case_header(std::string_view case_id, const CaseHeaderFields& header) {
  Json j = typed("caseHeader");
  j["caseId"] = case_id;
  put_optional(j, "court", header.court);
  put_optional(j, "courtSection", header.court_section);
  put_optional(j, "species", header.species);
  put_optional(j, "actionValue", header.action_value);
  put_optional(j, "filedAt", header.filed_at);
  return {std::move(j)};
}

SyncEvent SyncEvent::party(std::string_view case_id, const Party& party) {
  Json j = typed("party");
  j["caseId"] = case_id;
  j["role"] = party.role;
  j["name"] = party.name;
  put_optional(j, "taxId", party.tax_id);
  j["citiusIntervenienteId"] = party.id;
  put_optional(j, "parentCitiusIntervenienteId", party.parent_id);
  // Unlike the optional keys around it, contacts is present even for a party without any, as an
  // empty array.
  j["contacts"] = Json::array();
  for (const PartyContact& contact : party.contacts) j["contacts"].push_back(contact);
  put_optional(j, "email", party.email);
  return {std::move(j)};
}

SyncEvent SyncEvent::movement(std::string_view case_id, const MovementFields& m) {
  Json j = typed("movement");
  j["caseId"] = case_id;
  j["reference"] = m.reference;
  put_optional(j, "occurredAt", m.occurred_at);
  j["name"] = m.name;
  put_optional(j, "destination", m.destination);
  put_optional(j, "quality", m.quality);
  put_optional(j, "partyName", m.party_name);
  j["isUnread"] = m.is_unread;
  j["willFetchAttachments"] = m.will_fetch_attachments;
  return {std::move(j)};
}

SyncEvent SyncEvent::attachment(std::string_view case_id, std::string_view reference, std::uint32_t ordinal,
                                std::string_view name, std::string_view path) {
  Json j = typed("attachment");
  j["caseId"] = case_id;
  j["reference"] = reference;
  j["ordinal"] = ordinal;
  j["name"] = name;
  j["path"] = path;
  return {std::move(j)};
}

namespace {

// Shared by warning and error so both have the same shape; a nullopt case marks a message about
// the run as a whole.
SyncEvent message_event(std::string_view type, std::optional<std::string_view> case_id, std::string_view message) {
  return {message_payload(type, "caseId", case_id, message)};
}

}  // namespace

SyncEvent SyncEvent::warning(std::optional<std::string_view> case_id, std::string_view message) {
  return message_event("warning", case_id, message);
}

SyncEvent SyncEvent::error(std::optional<std::string_view> case_id, std::string_view message) {
  return message_event("error", case_id, message);
}

SyncEvent SyncEvent::case_finished(std::string_view case_id) {
  Json j = typed("caseFinished");
  j["caseId"] = case_id;
  return {std::move(j)};
}

SyncEvent SyncEvent::done(std::uint32_t cases_processed, std::uint32_t movements_emitted,
                          std::uint32_t attachments_emitted) {
  Json j = typed("done");
  j["casesProcessed"] = cases_processed;
  j["movementsEmitted"] = movements_emitted;
  j["attachmentsEmitted"] = attachments_emitted;
  return {std::move(j)};
}

namespace sync {

void emit(const EventSink& sink, SyncEvent event) {
  emit_logged(sink, sync_event_name, sync_log_target, std::move(event.payload));
}

}  // namespace sync

// Rows without a case number or reference are dropped, and repeated references collapse in the
// set. Rows (" 12/20 ", R1), ("12/20", R2) and ("", R3) give one entry, "12/20" with R1 and R2.
// The linear search over a vector is what keeps the entries in first-seen order.
UnreadIndex index_unread(const std::vector<NotificationRow>& rows) {
  UnreadIndex index;
  for (const NotificationRow& row : rows) {
    std::string key(text::trim(row.processo));
    if (key.empty() || row.referencia.empty()) continue;
    auto entry = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.first == key; });
    if (entry == index.end())
      index.push_back({std::move(key), {row.referencia}});
    else
      entry->second.insert(row.referencia);
  }
  return index;
}

namespace {

// The text before the first "-", trimmed; nothing without a "-".
std::optional<std::string_view> before_hyphen(std::string_view s) {
  // The result is a view into s and lasts no longer than its text. A leading "-" gives an empty
  // view, not nullopt.
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return text::trim(s.substr(0, dash));
}

}  // namespace

// Either side may carry a suffix the other lacks: case "12/20-A" matches key "12/20", and case
// "12/20" matches key "12/20-A". Two different suffixes, "12/20-A" and "12/20-B", do not match,
// since the prefixes are not compared with each other. References from all matching entries are
// merged.
std::set<std::string> unread_refs_for_case(const UnreadIndex& index, std::string_view court_case_number) {
  const std::string_view n = text::trim(court_case_number);
  const auto n_prefix = before_hyphen(n);
  std::set<std::string> refs;
  for (const auto& [key, references] : index) {
    const auto key_prefix = before_hyphen(key);
    if (text::equals_ignore_ascii_case(key, n) || (key_prefix && text::equals_ignore_ascii_case(*key_prefix, n)) ||
        (n_prefix && text::equals_ignore_ascii_case(*n_prefix, key)))
      refs.insert(references.begin(), references.end());
  }
  return refs;
}

// ---- the run ----------------------------------------------------------------------------

Result<std::filesystem::path> citius_attachments_dir(const CacheDirFn& cache_dir) {
  auto base = cache_dir();
  if (!base) return fail(CitiusErrorCode::UnexpectedResponse, "failed to resolve app cache dir: " + base.error());
  std::filesystem::path dir = *base / "citius";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code is tested instead of the return value, because create_directories also returns
  // false when the folder already exists.
  if (ec)
    return fail(CitiusErrorCode::UnexpectedResponse,
                "failed to create citius attachments dir: " + base::os_error_text(ec.value()));
  return dir;
}

namespace {

// The case page step: exactly one of caseHeader, caseSkipped or warning.
// False when the case was skipped.
bool case_header_step(const CaseRun& run, std::string_view case_id, const ProcessRef& process) {
  // The lambda folds a failed request, an error page and a bad status into one Result, so all
  // three end in the same warning below.
  auto fetched = [&]() -> Result<std::string> {
    auto page = run.client.get_text(page_path("dp.aspx", process.id, process.uno));
    if (!page) return std::unexpected(std::move(page.error()));
    // Checked ahead of the status, so an error page is reported with the address it came from
    // whatever its status code was.
    if (html::looks_like_erro_page(page->body, page->url))
      return fail(CitiusErrorCode::UnexpectedResponse, "dp.aspx redirected to error at " + page->url);
    if (auto ok = require_2xx("dp.aspx", *page); !ok) return std::unexpected(ok.error());
    return std::move(page->body);
  }();
  if (!fetched) {
    sync::emit(run.sink, SyncEvent::warning(case_id, "failed to fetch case header: " + fetched.error().message));
    // The header is not needed for the rest of the case, so a failed fetch still lets parties and
    // movements be read.
    return true;
  }
  auto outcome = parse_case_header(*fetched);
  // A string in the variant is the reason the page was refused; it is passed on as the skip reason
  // and ends the case.
  if (auto* refusal = std::get_if<std::string>(&outcome)) {
    sync::emit(run.sink, SyncEvent::case_skipped(case_id, *refusal));
    return false;
  }
  sync::emit(run.sink, SyncEvent::case_header(case_id, std::get<CaseHeader>(outcome)));
  return true;
}

// Needs row.popup_token to be set, as it is dereferenced unchecked; the caller ensures this
// through will_fetch_attachments. Failures stay here as one warning, so the remaining movements
// are still handled.
void movement_documents(const CaseRun& run, std::string_view case_id, const HistoricoRow& row) {
  auto stored = download_attachments(run.client, *row.popup_token, row.reference, run.dir);
  if (!stored) {
    sync::emit(run.sink, SyncEvent::warning(case_id, "failed to download attachments for " + row.reference + ": " +
                                                         stored.error().message));
    return;
  }
  if (stored->empty()) {
    sync::emit(run.sink, SyncEvent::warning(case_id, "movement " + row.reference +
                                                         " has a Doc link but attachments were not downloadable"));
    return;
  }
  for (const DownloadedAttachment& file : *stored) {
    sync::emit(run.sink, SyncEvent::attachment(case_id, row.reference, file.ordinal, file.name,
                                               text::utf8_lossy(file.path.string())));
    // run is const, but its counters member is a reference, so the run's totals can still be
    // raised from here.
    ++run.counters.attachments_emitted;
  }
}

}  // namespace

// Search and history failures end the case with an error, while header and parties failures only
// cost a warning. History is read in full before the first movement is sent, so a failed walk
// leaves the movement count untouched.
Result<bool> sync_one_case(const CaseRun& run, const SyncCaseOptions& options) {
  const std::string& case_id = options.case_id;
  auto found = search_by_process_number(run.client, options.court_case_number);
  if (!found) return std::unexpected(std::move(found.error()));
  // Two layers: the outer Result is a failed search, the inner optional a search that worked but
  // found no such process.
  if (!*found) {
    sync::emit(run.sink, SyncEvent::case_skipped(case_id, "process not found in CITIUS Processos search"));
    return false;
  }
  const ProcessRef& process = **found;
  if (!case_header_step(run, case_id, process)) return false;

  if (auto parties = fetch_parties(run.client, process.id, process.uno)) {
    for (const Party& party : *parties) sync::emit(run.sink, SyncEvent::party(case_id, party));
  } else {
    sync::emit(run.sink, SyncEvent::warning(case_id, "failed to fetch parties: " + parties.error().message));
  }

  const std::set<std::string> known(options.known_references.begin(), options.known_references.end());
  const std::set<std::string> unread = unread_refs_for_case(run.unread, options.court_case_number);
  auto movements = walk_historico(run.client, process.id, process.uno, known);
  if (!movements) return std::unexpected(std::move(movements.error()));
  // Sent even for 0 rows and ahead of the first movement; the loop below sends exactly this many
  // movement events.
  sync::emit(run.sink, SyncEvent::case_movements_planned(case_id, static_cast<std::uint32_t>(movements->size())));

  for (const HistoricoRow& row : *movements) {
    // Filled by position, so the order must follow the first six members of MovementFields. The
    // two flags start false and are set next.
    MovementFields fields{row.reference, row.occurred_at, row.act_name, row.destination, row.quality, row.party_name};
    fields.is_unread = unread.contains(row.reference);
    // A row needs a popup token, and if marked unread also the fetch_unread option. With a token,
    // unread and the option off this is false; the same row not marked unread gives true.
    fields.will_fetch_attachments = row.popup_token && (!fields.is_unread || run.fetch_unread);
    sync::emit(run.sink, SyncEvent::movement(case_id, fields));
    ++run.counters.movements_emitted;
    // Runs after the movement event, so a receiver knows the movement before its attachments
    // arrive.
    if (fields.will_fetch_attachments) movement_documents(run, case_id, row);
  }
  return true;
}

Result<void> run_sync(const EventSink& sink, CitiusClient& client, platform::SecretStore& store,
                      const SyncOptions& options, const CacheDirFn& cache_dir) {
  sync::emit(sink, SyncEvent::started());
  auto dir = citius_attachments_dir(cache_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Without a session no case can be read: the error goes out without a case id, done closes the
  // stream with zero counts, and the caller gets the same failure.
  if (auto session = client.ensure_session(store); !session) {
    sync::emit(sink, SyncEvent::error(std::nullopt, session.error().message));
    sync::emit(sink, SyncEvent::done(0, 0, 0));
    return session;
  }

  // Stays empty when the fetch fails; the run then continues with an empty index and marks no
  // movement as unread.
  std::vector<NotificationRow> rows;
  if (auto fetched = fetch_unread_notifications(client)) {
    rows = std::move(*fetched);
    sync::emit(sink, SyncEvent::unread_notifications(rows));
  } else {
    sync::emit(sink, SyncEvent::warning(std::nullopt, "failed to fetch unread notifications: " + fetched.error().message));
  }
  const UnreadIndex unread = index_unread(rows);

  SyncCounters counters;
  // Built by position in CaseRun's member order. It holds references to these locals, so they must
  // outlive it, and one counters object serves all cases.
  const CaseRun run{sink, client, unread, *dir, options.fetch_unread, counters};
  for (const SyncCaseOptions& item : options.cases) {
    sync::emit(sink, SyncEvent::case_started(item.case_id, item.court_case_number));
    auto outcome = sync_one_case(run, item);
    // Each caseStarted is closed by one of caseFinished, caseSkipped or error. With one case
    // finished, one skipped and one failed, casesProcessed is 1; the skipped case has already sent
    // its own event.
    if (!outcome) {
      sync::emit(sink, SyncEvent::error(item.case_id, outcome.error().message));
    } else if (*outcome) {
      ++counters.cases_processed;
      sync::emit(sink, SyncEvent::case_finished(item.case_id));
    }
  }
  sync::emit(sink, SyncEvent::done(counters.cases_processed, counters.movements_emitted, counters.attachments_emitted));
  // Success here means the loop was completed, even if single cases failed; those failures are
  // found only in the events.
  return {};
}

Result<void> sync_cases(const EventSink& sink, CitiusState& state, const SyncOptions& options,
                        const CacheDirFn& cache_dir) {
  // Kept in a named local so the lock lasts until run_sync has returned.
  auto client = state.client().lock();
  return run_sync(sink, *client, state.secrets(), options, cache_dir);
}

// The answer is plain null because the data went out as events; on failure only the message text
// is kept, not the error code. The lambda may hold app by reference since the run ends before this
// function does.
Reply citius_sync(CommandContext& ctx, SyncOptions options) {
  const fw::App& app = ctx.app();
  auto outcome = sync_cases(app_events(app), ctx.state<CitiusState>(), options,
                            [&app] { return app.path().app_cache_dir(); });
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kestrova::citius
