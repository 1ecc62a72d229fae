#include "KestrovaFileProviderHost/sync_write_ledger.hpp"

#include <atomic>
#include <mutex>

#include "KestrovaFileProviderHost/sync_store.hpp"

namespace kestrova::host {

Result<SyncWriteResult> SyncWriteResult::from_json(const Json& value) {
  if (!value.is_object()) return fail(corrupt_data());
  auto document = json_read::string(value, "documentId");
  if (!document) return fail(document.error());
  auto version = json_read::string(value, "versionId");
  if (!version) return fail(version.error());
  return SyncWriteResult{std::move(*document), std::move(*version)};
}

Json RecoverySnapshot::to_json() const {
  Json j = Json::object();
  j["operation"] = operation;
  j["name"] = name;
  if (documentId) j["documentId"] = *documentId;
  if (parent) j["parent"] = *parent;
  if (caseId) j["caseId"] = *caseId;
  j["bytes"] = bytes;
  j["blocked"] = blocked;
  return j;
}

namespace {
std::mutex& ledger_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Every ledger ever installed stays alive: a detached replay may still use it.
std::shared_ptr<SyncWriteLedger>& ledger_slot() {
  static auto* slot = new std::shared_ptr<SyncWriteLedger>(std::make_shared<EmptyWriteLedger>());
  return *slot;
}
std::vector<std::shared_ptr<SyncWriteLedger>>& retired() {
  static auto* r = new std::vector<std::shared_ptr<SyncWriteLedger>>;
  return *r;
}
}  // namespace

SyncWriteLedger& SyncWriteLedger::shared() {
  std::lock_guard lock(ledger_mutex());
  return *ledger_slot();
}

void SyncWriteLedger::install(std::shared_ptr<SyncWriteLedger> ledger) {
  std::lock_guard lock(ledger_mutex());
  retired().push_back(ledger_slot());
  ledger_slot() = std::move(ledger);
}

Result<bool> EmptyWriteLedger::replay(const SyncGrant& grant) {
  if (auto s = SyncStore::requireCurrent(grant); !s) return fail(s.error());
  return false;
}

Result<std::vector<RecoverySnapshot>> EmptyWriteLedger::recoveries(const SyncGrant& grant) {
  if (auto s = SyncStore::requireCurrent(grant); !s) return fail(s.error());
  return std::vector<RecoverySnapshot>{};
}

Status EmptyWriteLedger::finishRecovery(const SyncGrant& grant, const std::string&, const SyncWriteResult&) {
  // No staged write carries the id, so there is nothing to close.
  if (auto s = SyncStore::requireCurrent(grant); !s) return fail(s.error());
  return {};
}

}  // namespace kestrova::host
