#pragma once
// What the C interface asks of the write ledger, and its shared instance.
// The staged writes themselves live under "writes" in the group container.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaFileProviderHost/sync_grant.hpp"

namespace kestrova::host {

struct SyncWriteResult {
  std::string documentId;
  std::string versionId;

  bool operator==(const SyncWriteResult&) const = default;
  Json to_json() const { return Json{{"documentId", documentId}, {"versionId", versionId}}; }
  static Result<SyncWriteResult> from_json(const Json& value);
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

class SyncWriteLedger {
 public:
  virtual ~SyncWriteLedger() = default;
  // One pass over the scope's pending writes; true when one was applied.
  virtual Result<bool> replay(const SyncGrant& grant) = 0;
  virtual Result<std::vector<RecoverySnapshot>> recoveries(const SyncGrant& grant) = 0;
  virtual Status finishRecovery(const SyncGrant& grant, const std::string& operation,
                                const SyncWriteResult& result) = 0;

  // The one ledger of the process, made on first use and never destroyed (a
  // replay may still run while the process exits).
  static SyncWriteLedger& shared();
  // Replaces the shared ledger (tests); the old one stays alive.
  static void install(std::shared_ptr<SyncWriteLedger> ledger);
};

// The ledger until writes can be staged: it checks the grant like the real
// one and finds nothing to replay, list or finish.
class EmptyWriteLedger final : public SyncWriteLedger {
 public:
  Result<bool> replay(const SyncGrant& grant) override;
  Result<std::vector<RecoverySnapshot>> recoveries(const SyncGrant& grant) override;
  Status finishRecovery(const SyncGrant& grant, const std::string& operation, const SyncWriteResult& result) override;
};

}  // namespace kestrova::host
