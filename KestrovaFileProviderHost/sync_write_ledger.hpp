#pragma once
// The write ledger: every local write from its staging until the server has
// confirmed it, and blocked writes until they are recovered. It lives under
// "writes" in the group container, which the file-provider extension shares:
//
//   writes/{scope hash}/                 one per account (origin, tenant, user)
//     {UUID}.staging                     a copy being staged
//     revision-{document}-{version}      digest of the content that made it
//     metadata-{change hash}             operation id of a metadata change
//     {operation hash}/lock              flock of whoever works on the write
//     {operation hash}/operation.json    the StagedWrite
//     {operation hash}/bytes             the content, until it is uploaded
//
// One ledger per process; its operations run one at a time, and an operation
// that waits on the server lets others run meanwhile. The "lock" file of each
// write serialises the work on it across processes and threads: a second
// claim fails at once with writeStatus(503), which is never recorded.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KestrovaFileProviderHost/sync_grant.hpp"
#include "KestrovaFileProviderHost/sync_write_records.hpp"
#include "base/file.hpp"

namespace kestrova::host {

namespace fs = std::filesystem;

// The claimed "lock" of one operation directory; closing it is the release.
class OperationLock {
 public:
  explicit OperationLock(base::file::Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  base::file::Fd fd_;
};

struct PendingWrite {
  fs::path location;  // the operation directory
  StagedWrite record;
};

struct StagedOperation {
  StagedWrite record;
  fs::path location;
  std::optional<fs::path> bytes;  // only for a write with content
};

class SyncWriteLedger {
 public:
  SyncWriteLedger() = default;
  virtual ~SyncWriteLedger() = default;
  SyncWriteLedger(const SyncWriteLedger&) = delete;
  SyncWriteLedger& operator=(const SyncWriteLedger&) = delete;

  // Lower-case hexadecimal SHA-256.
  static std::string hash(std::string_view bytes);
  // writes/{hash of the grant's scope}, made (0700) when missing.
  static Result<fs::path> scope(const SyncGrant& grant);
  // Opens "lock" (no symbolic link, 0600) and takes its flock without waiting.
  static Result<OperationLock> claim(const fs::path& location);
  // A missing "operation.json" is cocoa::fileReadNoSuchFile.
  static Result<StagedWrite> read(const fs::path& location);
  static Status save(const StagedWrite& record, const fs::path& in);

  // Records a local write (the extension's entry). `contents` absent: a
  // folder to create. The same target, identity and content always name the
  // same operation, so staging again completes what a crash left half done.
  Result<StagedOperation> stage(const SyncGrant& grant, const SyncWriteTarget& target,
                                std::string_view localIdentity, const std::optional<fs::path>& contents,
                                const std::optional<std::string>& name, const std::optional<std::string>& caseId);

  // The scope's unfinished writes whose record reads and whose content is
  // there, in name order.
  Result<std::vector<PendingWrite>> pending(const SyncGrant& grant);
  // One attempt of the write in `location`.
  Result<StagedWrite> apply(const SyncGrant& grant, const fs::path& location);
  // Whether the ledger made `revision` of `document` from content of `digest`.
  Result<bool> knownRevision(const SyncGrant& grant, const std::string& document, const std::string& revision,
                             const std::optional<std::string>& digest);
  // Bookkeeping of a finished document write: revision marker, record with
  // the result, content removed.
  Status complete(const SyncGrant& grant, const StagedWrite& record, const std::optional<fs::path>& bytes,
                  const std::optional<SyncWriteResult>& result);

  // One pass over the pending writes that are not blocked; true when one was
  // applied. A pass started while another runs answers false at once.
  virtual Result<bool> replay(const SyncGrant& grant);
  // The pending writes that carry content, blocked or waiting.
  virtual Result<std::vector<RecoverySnapshot>> recoveries(const SyncGrant& grant);
  // Closes a blocked write with the result of the bridge's own upload.
  virtual Status finishRecovery(const SyncGrant& grant, const std::string& operation, const SyncWriteResult& result);

  // A stable operation id for one metadata change, and its marker file.
  Result<std::pair<std::string, fs::path>> stageMetadata(const SyncGrant& grant, const SyncMetadataTarget& target);

  // The one ledger of the process, made on first use and never destroyed (a
  // replay may still run while the process exits).
  static SyncWriteLedger& shared();
  // Replaces the shared ledger (tests); the old one stays alive.
  static void install(std::shared_ptr<SyncWriteLedger> ledger);

 private:
  using Turn = std::unique_lock<std::mutex>;
  Result<std::vector<PendingWrite>> pending_(const SyncGrant& grant);
  Result<StagedWrite> apply_(Turn& turn, const SyncGrant& grant, const fs::path& location);
  Status complete_(const SyncGrant& grant, const StagedWrite& record, const std::optional<fs::path>& bytes,
                   const std::optional<SyncWriteResult>& result);

  // The ledger's executor: held by every operation, given up only while one
  // waits on the server.
  std::mutex turn_;
  bool replaying_ = false;
};

}  // namespace kestrova::host
