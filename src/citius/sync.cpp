#include "src/citius/sync.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace kestrova::citius {

namespace {

using Json = nlohmann::ordered_json;
namespace text = base::text;

Json typed(std::string_view type) { return typed_payload(type); }

void put_optional(Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

}  // namespace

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
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return text::trim(s.substr(0, dash));
}

}  // namespace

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

}  // namespace kestrova::citius
