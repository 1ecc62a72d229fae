#pragma once
// The write ledger's records and the write protocol's bodies, with their JSON
// forms. Absent optionals are left out when written; on reading, a missing
// key and null are the same and unknown keys are ignored. The host's JSON
// objects keep their keys sorted, which is the order staging and hashing ask
// for and a fine order everywhere else.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaFileProviderHost/host_json.hpp"

namespace kestrova::host {

// Where a write goes: a new item {parent, name} or a new version
// {documentId, baseRevision}.
struct SyncWriteTarget {
  std::optional<std::string> parent;
  std::optional<std::string> name;
  std::optional<std::string> documentId;
  std::optional<std::string> baseRevision;

  static SyncWriteTarget newItem(std::string parent, std::string name);
  static SyncWriteTarget newVersion(std::string documentId, std::string baseRevision);

  Json to_json() const;
  static Result<SyncWriteTarget> from_json(const Json& value);
};

struct SyncWriteResult {
  std::string documentId;
  std::string versionId;

  bool operator==(const SyncWriteResult&) const = default;
  Json to_json() const { return Json{{"documentId", documentId}, {"versionId", versionId}}; }
  static Result<SyncWriteResult> from_json(const Json& value);
};

// Seconds since 2001-01-01T00:00:00Z, the reference date of the records.
double reference_seconds(std::chrono::system_clock::time_point when);

// One staged write, the content of its "operation.json".
struct StagedWrite {
  StagedWrite() = default;
  // The other seven fields start absent.
  StagedWrite(std::string op, SyncWriteTarget to, std::optional<int64_t> bytes, std::optional<std::string> sha)
      : operation(std::move(op)), target(std::move(to)), size(bytes), digest(std::move(sha)) {}

  std::string operation;  // upper-case UUID
  SyncWriteTarget target;
  std::optional<int64_t> size;         // absent: a folder to create
  std::optional<std::string> digest;   // lower-case hex SHA-256 of the content
  std::optional<std::string> name;
  std::optional<std::string> caseId;
  std::optional<int64_t> status;       // the HTTP status that blocked it
  std::optional<int64_t> attempts;     // failed tries so far
  std::optional<double> retryAt;       // reference seconds of the next try
  std::optional<SyncWriteResult> result;
  std::optional<std::string> folderId;

  Json to_json() const;
  static Result<StagedWrite> from_json(const Json& value);
  std::string encode() const { return dump_json(to_json()); }
  static Result<StagedWrite> decode(std::string_view text);
};

// A staged document write as the recovery list reports it.
struct RecoverySnapshot {
  std::string operation;  // upper-case UUID
  std::string name;
  std::optional<std::string> documentId;
  std::optional<std::string> parent;
  std::optional<std::string> caseId;
  std::string bytes;  // path of the preserved content
  bool blocked = false;

  Json to_json() const;
};

// A change of an item's folder and, optionally, its name.
struct SyncMetadataTarget {
  std::string item;
  std::string baseMetadata;
  std::string parent;
  std::optional<std::string> name;

  Json to_json() const;
};

struct SyncMetadataResult {
  std::string id;
  std::string name;
  std::string parent;
  std::string metadataVersion;

  static Result<SyncMetadataResult> from_json(const Json& value);
};

}  // namespace kestrova::host
