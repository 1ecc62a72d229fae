/*
 * Converts the ledger's records to JSON and reads them back with checks. Writers leave an absent
 * optional member out, and readers stop at the first bad member and return its error, so a caller
 * never receives a half-filled record. A staged write contains its target and, once finished, its
 * result, each converted by its own type. The JSON of the two target types is also hashed into
 * names in the ledger folder, so changing a key or its presence there would cut existing entries
 * off from repeated requests.
 */
#include "KestrovaFileProviderHost/sync_write_records.hpp"

namespace kestrova::host {
namespace {

// Absence is shown by a missing key, never by null.
void put(Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}
void put(Json& j, const char* key, const std::optional<int64_t>& v) {
  if (v) j[key] = *v;
}

// Reads an optional member into `out`; false (with `error` set) on failure.
template <class T>
bool take(Result<std::optional<T>> r, std::optional<T>& out, HostError& error) {
  if (!r) {
    error = r.error();
    return false;
  }
  // An absent value is a success too and leaves `out` empty; only a failed read stops the caller.
  out = std::move(*r);
  return true;
}

// A missing key and an explicit null both mean absent. Whole numbers are accepted as well, while
// text is corrupt data. `parent` must already be known to be an object.
Result<std::optional<double>> optional_number(const Json& parent, std::string_view key) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return fail(corrupt_data());
  return std::optional<double>(it->get<double>());
}

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double kReferenceEpoch = 978307200.0;

}  // namespace

// Fills only the parent and name; with no document id, apply_ skips its check for a known
// revision.
SyncWriteTarget SyncWriteTarget::newItem(std::string parent, std::string name) {
  return SyncWriteTarget{std::move(parent), std::move(name), std::nullopt, std::nullopt};
}

// Fills only the document and the revision it builds on, the pair apply_ needs to recognise
// unchanged content.
SyncWriteTarget SyncWriteTarget::newVersion(std::string documentId, std::string baseRevision) {
  return SyncWriteTarget{std::nullopt, std::nullopt, std::move(documentId), std::move(baseRevision)};
}

Json SyncWriteTarget::to_json() const {
  Json j = Json::object();
  put(j, "parent", parent);
  put(j, "name", name);
  put(j, "documentId", documentId);
  put(j, "baseRevision", baseRevision);
  return j;
}

Result<SyncWriteTarget> SyncWriteTarget::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  SyncWriteTarget t;
  HostError e;
  // The chain stops at the first failure, so `e` holds the error of the member that caused it.
  if (!take(json_read::optional_string(value, "parent"), t.parent, e) ||
      !take(json_read::optional_string(value, "name"), t.name, e) ||
      !take(json_read::optional_string(value, "documentId"), t.documentId, e) ||
      !take(json_read::optional_string(value, "baseRevision"), t.baseRevision, e))
    return fail(e);
  return t;
}

// Both ids are required, since a result without either could not name a revision.
Result<SyncWriteResult> SyncWriteResult::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  auto document = json_read::string(value, "documentId");
  if (!document) return fail(document.error());
  auto version = json_read::string(value, "versionId");
  if (!version) return fail(version.error());
  return SyncWriteResult{std::move(*document), std::move(*version)};
}

double reference_seconds(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // The result counts from 2001: Unix time 978307260 gives 60, and earlier dates give negative
  // values. Fractions of a second are kept.
  return duration<double>(when.time_since_epoch()).count() - kReferenceEpoch;
}

Json StagedWrite::to_json() const {
  Json j = Json::object();
  j["operation"] = operation;
  j["target"] = target.to_json();
  put(j, "size", size);
  put(j, "digest", digest);
  put(j, "name", name);
  put(j, "caseId", caseId);
  put(j, "status", status);
  put(j, "attempts", attempts);
  // Written directly because `put` has no overload for a double; the integer one would accept it
  // and cut off the fraction.
  if (retryAt) j["retryAt"] = *retryAt;
  if (result) j["result"] = result->to_json();
  put(j, "folderId", folderId);
  return j;
}

Result<StagedWrite> StagedWrite::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  StagedWrite w;
  // The operation id and the target are the only required members; the rest fill in as the write
  // progresses.
  auto operation = json_read::uuid(value, "operation");
  if (!operation) return fail(operation.error());
  w.operation = std::move(*operation);
  auto target_json = json_read::object(value, "target");
  if (!target_json) return fail(target_json.error());
  auto target = SyncWriteTarget::from_json(**target_json);
  if (!target) return fail(target.error());
  w.target = std::move(*target);
  HostError e;
  if (!take(json_read::optional_int64(value, "size"), w.size, e) ||
      !take(json_read::optional_string(value, "digest"), w.digest, e) ||
      !take(json_read::optional_string(value, "name"), w.name, e) ||
      !take(json_read::optional_string(value, "caseId"), w.caseId, e) ||
      !take(json_read::optional_int64(value, "status"), w.status, e) ||
      !take(json_read::optional_int64(value, "attempts"), w.attempts, e) ||
      !take(optional_number(value, "retryAt"), w.retryAt, e) ||
      !take(json_read::optional_string(value, "folderId"), w.folderId, e))
    return fail(e);
  // A missing or null result means the write is unfinished. A damaged one fails the whole record,
  // because treating it as unfinished could send the write again.
  if (auto it = value.find("result"); it != value.end() && !it->is_null()) {
    auto result = SyncWriteResult::from_json(*it);
    if (!result) return fail(result.error());
    w.result = std::move(*result);
  }
  return w;
}

Result<StagedWrite> StagedWrite::decode(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  return from_json(*value);
}

Json RecoverySnapshot::to_json() const {
  Json j = Json::object();
  j["operation"] = operation;
  j["name"] = name;
  put(j, "documentId", documentId);
  put(j, "parent", parent);
  put(j, "caseId", caseId);
  // Holds the path of the content file, not the content.
  j["bytes"] = bytes;
  j["blocked"] = blocked;
  return j;
}

// The ledger hashes this text to find the operation id of a repeated change, so equal changes must
// give equal JSON.
Json SyncMetadataTarget::to_json() const {
  Json j{{"item", item}, {"baseMetadata", baseMetadata}, {"parent", parent}};
  put(j, "name", name);
  return j;
}

Result<SyncMetadataResult> SyncMetadataResult::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  SyncMetadataResult r;
  // All four members are required text. The pairs point into `r`, which is dropped if one of them
  // fails.
  for (auto [key, field] : {std::pair{"id", &r.id}, std::pair{"name", &r.name}, std::pair{"parent", &r.parent},
                            std::pair{"metadataVersion", &r.metadataVersion}}) {
    auto text = json_read::string(value, key);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return r;
}

}  // namespace kestrova::host
