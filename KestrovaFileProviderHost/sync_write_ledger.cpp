/*
 * Stages local writes on disk, sends them to the server and stores the outcome, so an interrupted
 * write can be taken up again from its record. Staging fills an operation directory; apply, or a
 * replay pass over the pending ones, reads the record back and saves a result, a time to retry or
 * a blocking status. Two locks overlap: the in-process turn, given up during server requests, and
 * the directory's flock, kept through them. Methods ending in an underscore expect the turn to be
 * held, and calling a public method that takes it from inside one would deadlock. The grant is
 * checked again after a request, before its outcome is stored.
 */
#include "KestrovaFileProviderHost/sync_write_ledger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "KestrovaFileProviderHost/sync_api.hpp"
#include "KestrovaFileProviderHost/sync_store.hpp"
#include "KestrovaFileProviderHost/write_steps.hpp"
#include "base/crypto.hpp"

namespace kestrova::host {
namespace {

constexpr const char* kLock = "lock";
constexpr const char* kRecord = "operation.json";
constexpr const char* kBytes = "bytes";
constexpr size_t kBlock = size_t{1} << 20;

HostError write_error(int err) {
  return HostError::cocoa(err == EACCES || err == EPERM ? 513 /* no permission */ : cocoa::fileWriteUnknown);
}

// Makes `dir` and any missing parent, each one made here with mode 0700.
Status make_dirs(const fs::path& dir) {
  // stat follows symbolic links, so a link to a directory is accepted as one; anything else at
  // this path is an error.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(HostError::cocoa(cocoa::fileWriteFileExists));
  }
  // The recursion ends at the first ancestor that exists, or where the path has no parent other
  // than itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto s = make_dirs(dir.parent_path()); !s) return s;
  }
  // EEXIST counts as success when a directory is there now: another process may have made it
  // between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return {};
  return fail(write_error(errno));
}

// lstat looks at the entry itself, so a dangling link counts as present. A failed lstat counts as
// absent, whatever the cause.
bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Copied {
  int64_t size = 0;
  std::string digest;
};

// Copies `from` into the new file `to` (the source's permission bits),
// hashing in blocks of at most 1 MiB, and flushes the copy.
Result<Copied> copy_and_hash(const fs::path& from, const fs::path& to, mode_t mode) {
  auto in = base::file::open(from, O_RDONLY | O_NOFOLLOW);
  if (!in) return fail(HostError::cocoa(in.error() == ENOENT ? cocoa::fileReadNoSuchFile : cocoa::fileReadUnknown));
  // O_EXCL makes an existing file an error, so a copy never overwrites one.
  auto out = base::file::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 07777);
  if (!out) return fail(write_error(out.error()));
  std::vector<char> block(kBlock);
  base::Sha256Stream digest;
  Copied copied;
  for (;;) {
    auto n = base::file::read_some(in->get(), block);
    if (!n) return fail(HostError::cocoa(cocoa::fileReadUnknown));
    if (*n == 0) break;
    const std::string_view piece(block.data(), *n);
    digest.update(base::as_bytes(piece));
    if (auto w = base::file::write_all(out->get(), piece); !w) return fail(write_error(w.error()));
    // The size is counted from the bytes copied, not taken from the earlier lstat, so size and
    // digest describe the same content even if the source changes meanwhile.
    copied.size += static_cast<int64_t>(*n);
  }
  // The content must be flushed before the caller renames it into place, or a power failure could
  // leave a complete-looking name with missing data.
  if (::fsync(out->get()) != 0) return fail(write_error(errno));
  copied.digest = base::hex_lower(digest.finish());
  return copied;
}

// Stored grant equal to `grant` in all four fields, or unauthorized.
Status grant_check(const SyncGrant& grant) { return SyncStore::requireCurrent(grant); }

// Marker names come from server ids: one that could leave the scope folder
// or exceed a file name's length gets no marker.
std::optional<std::string> revision_marker(const std::string& document, const std::string& version) {
  // The fixed parts take 10 bytes, so with a NAME_MAX of 255 the two ids may have 245 bytes
  // together. Without a marker the write still completes, but knownRevision will answer false for
  // that revision.
  std::string name = "revision-" + document + "-" + version;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.size() > NAME_MAX)
    return std::nullopt;
  return name;
}

// Decides between another attempt and a blocked write. Failures that carry no write status are
// retried, and so are 408, 429 and everything outside 400 to 499: 503 is tried again, 409 is
// final.
bool retryable(const HostError& e) {
  if (e.domain != kSyncFailureDomain || !e.is(SyncFailure::writeStatus)) return true;
  const int c = e.status;
  return c < 400 || c >= 500 || c == 408 || c == 429;
}

// 2 shifted left by n seconds; an edited negative count waits 1 s or none.
double backoff_seconds(int64_t n) {
  // apply_ caps n at 5, which keeps the shift in range and the longest wait at 2 << 5 = 64
  // seconds.
  if (n >= 0) return static_cast<double>(int64_t{2} << n);
  return n == -1 ? 1.0 : 0.0;
}

double now_seconds() { return reference_seconds(platform()->clock->now()); }

// Runs `work` with the executor given up, so other ledger operations can run
// while it waits on the server.
template <class Work>
auto away(std::unique_lock<std::mutex>& turn, Work&& work) {
  // The turn must be held on entry. Retake locks it again after the result is built, and also when
  // `work` throws, so the caller can go on using shared state. Other operations may have run in
  // between; only the flock still protects the write itself.
  turn.unlock();
  struct Retake {
    std::unique_lock<std::mutex>& t;
    ~Retake() { t.lock(); }
  } retake{turn};
  return work();
}

}  // namespace

std::string SyncWriteLedger::hash(std::string_view bytes) { return base::sha256_hex(bytes); }

Result<fs::path> SyncWriteLedger::scope(const SyncGrant& grant) {
  auto container = SyncStore::directory();
  if (!container) return fail(container.error());
  // Hashing gives a folder name of 64 characters without separators, whatever the scope text
  // contains.
  const fs::path dir = *container / "writes" / hash(grant.scope());
  if (auto s = make_dirs(dir); !s) return fail(s.error());
  return dir;
}

Result<OperationLock> SyncWriteLedger::claim(const fs::path& location) {
  const fs::path path = location / kLock;
  // Close-on-exec: a program the application starts must not keep the lock.
  auto fd = base::file::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) return fail(HostError::posix(fd.error() > 0 ? fd.error() : EIO));
  OperationLock lock(std::move(*fd));
  for (;;) {
    // A flock belongs to the open file, so a second claim conflicts even inside this process. Only
    // an interrupted call is repeated; a held lock is reported at once.
    if (::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EINTR) return fail(SyncFailure::writeStatus, 503);
  }
}

Result<StagedWrite> SyncWriteLedger::read(const fs::path& location) {
  auto text = read_whole_file(location / kRecord);
  if (!text) return fail(text.error());
  return StagedWrite::decode(*text);
}

Status SyncWriteLedger::save(const StagedWrite& record, const fs::path& in) {
  return write_file_atomically(in / kRecord, record.encode());
}

// Copies and hashes the content first, because the digest is part of the directory's name, then
// creates or completes the record under the claim and moves the copy in. A write that is being
// applied at that moment makes staging fail with 503.
Result<StagedOperation> SyncWriteLedger::stage(const SyncGrant& grant, const SyncWriteTarget& target,
                                               std::string_view localIdentity,
                                               const std::optional<fs::path>& contents,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& caseId) {
  Turn turn(turn_);
  if (auto s = grant_check(grant); !s) return fail(s.error());
  auto scope_dir = scope(grant);
  if (!scope_dir) return fail(scope_dir.error());

  std::optional<fs::path> staging;
  // Refers to `staging` itself, so resetting that after the rename cancels the removal. On every
  // other way out the copy is deleted, including when an earlier staging already supplied the
  // content.
  struct RemoveStaging {
    std::optional<fs::path>& path;
    ~RemoveStaging() {
      if (path) ::unlink(path->c_str());
    }
  } remove_staging{staging};

  std::optional<Copied> content;
  if (contents) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link fails the regular-file test below with 422,
    // just as a folder does.
    if (::lstat(contents->c_str(), &st) != 0) return fail(HostError::cocoa(errno == ENOENT ? cocoa::fileReadNoSuchFile : cocoa::fileReadUnknown));
    if (!S_ISREG(st.st_mode)) return fail(SyncFailure::writeStatus, 422);
    auto name_of_copy = random_uuid_upper();
    if (!name_of_copy) return fail(name_of_copy.error());
    // The copy lies in the scope folder so that the later rename stays within one file system. The
    // path is set before copying starts, so a partial copy is cleaned up too.
    staging = *scope_dir / (*name_of_copy + ".staging");
    auto copied = copy_and_hash(*contents, *staging, st.st_mode);
    if (!copied) return fail(copied.error());
    content = std::move(*copied);
    reached("stage.copied");
  }

  // The same target with changed content gets another directory and operation id, while an exact
  // repeat finds the old ones. The word "directory" cannot equal a digest of 64 hexadecimal
  // characters, so a folder never shares a key with a file.
  const std::string key =
      dump_json(target.to_json()) + "\n" + std::string(localIdentity) + "\n" + (content ? content->digest : "directory");
  const fs::path location = *scope_dir / hash(key);
  if (auto s = make_dirs(location); !s) return fail(s.error());
  std::optional<fs::path> bytes;
  if (contents) bytes = location / kBytes;

  StagedWrite record;
  {
    auto lock = claim(location);
    if (!lock) return fail(lock.error());
    reached("stage.claimed");
    auto existing = read(location);
    if (existing) {
      record = std::move(*existing);
    } else if (existing.error() == HostError::cocoa(cocoa::fileReadNoSuchFile)) {
      auto operation = random_uuid_upper();
      if (!operation) return fail(operation.error());
      record.operation = std::move(*operation);
      record.target = target;
      if (content) {
        record.size = content->size;
        record.digest = content->digest;
      }
    } else {
      return fail(existing.error());
    }
    // A new record has no name yet and is saved here. One that already has a name keeps it,
    // together with its caseId, when the write is staged again.
    if (!record.name) {
      record.name = name;
      record.caseId = caseId;
      if (auto s = save(record, location); !s) return fail(s.error());
      reached("stage.recorded");
    }
    // The content moves in after the record is saved. A crash in between leaves a record with a
    // size but no bytes, which pending_ skips and a repeated staging completes. A finished write
    // gets no content again, and existing bytes are kept because the key implies the same digest.
    if (staging && !record.result && !entry_exists(*bytes)) {
      if (::rename(staging->c_str(), bytes->c_str()) != 0) return fail(write_error(errno));
      staging.reset();
      (void)base::file::sync_folder(location);
      reached("stage.moved");
    }
  }
  return StagedOperation{std::move(record), location, std::move(bytes)};
}

Result<std::vector<PendingWrite>> SyncWriteLedger::pending(const SyncGrant& grant) {
  Turn turn(turn_);
  return pending_(grant);
}

Result<std::vector<PendingWrite>> SyncWriteLedger::pending_(const SyncGrant& grant) {
  if (auto s = grant_check(grant); !s) return fail(s.error());
  auto dir = scope(grant);
  if (!dir) return fail(dir.error());
  DIR* listing = ::opendir(dir->c_str());
  if (!listing) return fail(HostError::cocoa(cocoa::fileReadUnknown));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared first and read before
  // closedir can change it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return fail(HostError::cocoa(cocoa::fileReadUnknown));
  // The operation names are hashes, so this order is repeatable but says nothing about which write
  // was staged first.
  std::sort(names.begin(), names.end());

  std::vector<PendingWrite> out;
  for (const std::string& n : names) {
    const fs::path location = *dir / n;
    struct stat st {};
    // Markers and staging copies share this folder with the operation directories; being plain
    // files, they drop out here.
    if (::lstat(location.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Records are read without a claim, so the list is a snapshot. Blocked writes stay in it:
    // replay passes over them and recoveries reports them.
    auto record = read(location);
    if (!record || record->result || record->folderId) continue;
    if (record->size && !entry_exists(location / kBytes)) continue;
    out.push_back({location, std::move(*record)});
  }
  return out;
}

Result<StagedWrite> SyncWriteLedger::apply(const SyncGrant& grant, const fs::path& location) {
  Turn turn(turn_);
  return apply_(turn, grant, location);
}

Result<StagedWrite> SyncWriteLedger::apply_(Turn& turn, const SyncGrant& grant, const fs::path& location) {
  // The claim lasts until the method returns, also while the turn is given up, so nobody else can
  // send this write at the same time.
  auto lock = claim(location);
  if (!lock) return fail(lock.error());
  reached("apply.claimed");
  if (auto s = grant_check(grant); !s) return fail(s.error());
  // Read under the claim, since the record in a caller's list may be out of date.
  auto read_record = read(location);
  if (!read_record) return fail(read_record.error());
  StagedWrite record = std::move(*read_record);
  // The order matters: a finished write succeeds without a request, a blocked one repeats its
  // stored status, and one still waiting fails with 503 without using up an attempt.
  if (record.result || record.folderId) return record;
  if (record.status) return fail(SyncFailure::writeStatus, static_cast<int>(*record.status));
  if (record.retryAt && *record.retryAt > now_seconds()) return fail(SyncFailure::writeStatus, 503);

  const SyncAPI api(grant);
  const fs::path bytes = location / kBytes;
  std::optional<HostError> failure;
  bool done = false;
  // If this ledger made the base revision from the same content, nothing needs uploading. With
  // base revision r1 marked with digest d and a new write of digest d, the result is r1 itself.
  // The ancestors request must still succeed; otherwise its error is handled like a failed upload.
  if (record.target.documentId && record.target.baseRevision) {
    auto known = knownRevision(grant, *record.target.documentId, *record.target.baseRevision, record.digest);
    if (!known) {
      failure = known.error();
    } else if (*known) {
      auto ancestors = away(turn, [&] { return api.ancestors(*record.target.documentId); });
      if (!ancestors) {
        failure = ancestors.error();
      } else {
        record.result = SyncWriteResult{*record.target.documentId, *record.target.baseRevision};
        done = true;
      }
    }
  }
  if (!failure && !done) {
    // An absent size means a folder. An empty file has a size of 0, which is present, and is
    // therefore uploaded.
    if (!record.size) {
      auto folder = away(turn, [&] { return api.createFolder(record); });
      if (folder)
        record.folderId = std::move(*folder);
      else
        failure = folder.error();
    } else {
      auto written = away(turn, [&] { return api.write(record, bytes); });
      if (written)
        record.result = std::move(*written);
      else
        failure = written.error();
    }
  }

  if (failure) {
    // If the stored grant changed during the request, the failure is not recorded against this
    // write.
    if (auto s = grant_check(grant); !s) return fail(s.error());
    const HostError& e = *failure;
    // Must come before the general retry case, because `unavailable` also passes retryable. It is
    // stored as 404, which blocks the write.
    if (retryable(e) && e.is(SyncFailure::unavailable)) {
      record.status = 404;
    } else if (retryable(e)) {
      // Six failures in a row give waits of 2, 4, 8, 16, 32 and 64 seconds. After that the count
      // stays at 6 and the wait at 64.
      const int64_t n = std::min<int64_t>(record.attempts.value_or(0), 5);
      record.attempts = n + 1;
      record.retryAt = now_seconds() + backoff_seconds(n);
    } else {
      // A final status stops further requests, but the content stays in place for recovery.
      record.status = e.status;
    }
    if (auto s = save(record, location); !s) return fail(s.error());
    return fail(e);
  }
  reached("apply.sent");
  // Until the outcome is saved the write remains pending, so after a crash here it would be sent
  // again with the same operation id.
  if (record.result) {
    if (auto s = complete_(grant, record, bytes, record.result); !s) return fail(s.error());
    return record;
  }
  // A created folder has no marker or content to deal with, so saving the record is enough.
  if (auto s = grant_check(grant); !s) return fail(s.error());
  if (auto s = save(record, location); !s) return fail(s.error());
  return record;
}

Result<bool> SyncWriteLedger::knownRevision(const SyncGrant& grant, const std::string& document,
                                            const std::string& revision, const std::optional<std::string>& digest) {
  // Does not take the turn, because apply_ calls it while holding it. A write without a digest is
  // never known.
  if (!digest) return false;
  auto dir = scope(grant);
  if (!dir) return fail(dir.error());
  const auto marker = revision_marker(document, revision);
  if (!marker) return false;
  auto text = read_whole_file(*dir / *marker);
  // A missing or unreadable marker means "not known" rather than an error, so the worst case is
  // another upload.
  return text && *text == *digest;
}

Status SyncWriteLedger::complete(const SyncGrant& grant, const StagedWrite& record,
                                 const std::optional<fs::path>& bytes, const std::optional<SyncWriteResult>& result) {
  Turn turn(turn_);
  return complete_(grant, record, bytes, result);
}

Status SyncWriteLedger::complete_(const SyncGrant& grant, const StagedWrite& record,
                                  const std::optional<fs::path>& bytes, const std::optional<SyncWriteResult>& result) {
  if (auto s = grant_check(grant); !s) return fail(s.error());
  // Marker, record, removal: the order is deliberate. Once the result is saved the write is no
  // longer pending, so a marker left for later could be lost. Removing the content before that
  // save would hide an unfinished write from pending_.
  if (result && record.digest) {
    auto dir = scope(grant);
    if (!dir) return fail(dir.error());
    if (const auto marker = revision_marker(result->documentId, result->versionId)) {
      if (auto s = write_file_atomically(*dir / *marker, *record.digest, Writers::unlocked); !s)
        return fail(s.error());
    }
    reached("complete.marked");
    if (bytes) {
      StagedWrite finished = record;
      finished.result = *result;
      // A recovered write arrives here with its blocking status still set.
      finished.status.reset();
      // `bytes` must lie directly in the operation directory, since its parent is where the record
      // is saved.
      if (auto s = save(finished, bytes->parent_path()); !s) return fail(s.error());
      reached("complete.saved");
    }
  }
  // A failed removal is ignored; a saved result already keeps the write out of later passes.
  if (bytes) (void)remove_file(*bytes);
  return {};
}

Result<bool> SyncWriteLedger::replay(const SyncGrant& grant) {
  Turn turn(turn_);
  // The flag is read and changed only under the turn. It is needed because apply_ gives the turn
  // up during requests, which would let a second pass start.
  if (replaying_) return false;
  replaying_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }  // the executor is held again by then
  } clear{replaying_};
  // The list is fixed here; a write staged during the pass waits for the next one.
  auto list = pending_(grant);
  if (!list) return fail(list.error());
  bool changed = false;
  for (const PendingWrite& write : *list) {
    if (write.record.status) continue;
    auto applied = apply_(turn, grant, write.location);
    if (applied) {
      changed = true;
    } else if (applied.error().is(SyncFailure::unauthorized)) {
      break;
    }
  }
  return changed;
}

Result<std::vector<RecoverySnapshot>> SyncWriteLedger::recoveries(const SyncGrant& grant) {
  Turn turn(turn_);
  auto list = pending_(grant);
  if (!list) return fail(list.error());
  std::vector<RecoverySnapshot> out;
  for (const PendingWrite& w : *list) {
    // Folders carry no content to recover.
    if (!w.record.size) continue;
    RecoverySnapshot r;
    r.operation = w.record.operation;
    r.name = w.record.name.value_or(w.record.target.name.value_or(w.record.operation));
    r.documentId = w.record.target.documentId;
    r.parent = w.record.target.parent;
    r.caseId = w.record.caseId;
    r.bytes = (w.location / kBytes).string();
    r.blocked = w.record.status.has_value();
    out.push_back(std::move(r));
  }
  return out;
}

Status SyncWriteLedger::finishRecovery(const SyncGrant& grant, const std::string& operation,
                                       const SyncWriteResult& result) {
  Turn turn(turn_);
  auto list = pending_(grant);
  if (!list) return fail(list.error());
  // Ids are compared without regard to case, so either spelling of a UUID finds its write.
  const std::string wanted = upper_ascii(operation);
  auto found = std::find_if(list->begin(), list->end(),
                            [&](const PendingWrite& w) { return upper_ascii(w.record.operation) == wanted; });
  // No match counts as success, so repeating the call after the write has been closed does no
  // harm.
  if (found == list->end()) return {};
  auto lock = claim(found->location);
  if (!lock) return fail(lock.error());
  const StagedWrite& record = found->record;
  // Only a blocked write may be closed from outside; one that is still waiting belongs to replay.
  if (!record.status) return fail(SyncFailure::unauthorized);
  // The result must be for the document the write was aimed at. A write that creates a new item
  // has no document id and is refused.
  if (!record.target.documentId || lower_ascii(*record.target.documentId) != lower_ascii(result.documentId))
    return fail(SyncFailure::unauthorized);
  if (auto s = grant_check(grant); !s) return fail(s.error());
  return complete_(grant, record, found->location / kBytes, result);
}

Result<std::pair<std::string, fs::path>> SyncWriteLedger::stageMetadata(const SyncGrant& grant,
                                                                        const SyncMetadataTarget& target) {
  Turn turn(turn_);
  if (auto s = grant_check(grant); !s) return fail(s.error());
  auto dir = scope(grant);
  if (!dir) return fail(dir.error());
  // The name depends on the whole change, so repeating it finds the same marker and the same id.
  // If the marker is removed, the next identical change gets a new id.
  const fs::path marker = *dir / ("metadata-" + hash(dump_json(target.to_json())));
  if (entry_exists(marker)) {
    auto text = read_whole_file(marker);
    if (!text) return fail(text.error());
    auto value = parse_json(*text);
    if (!value) return fail(value.error());
    if (!value->is_string() || !is_uuid_text(value->get<std::string>())) return fail(corrupt_data());
    return std::pair{upper_ascii(value->get<std::string>()), marker};
  }
  auto operation = random_uuid_upper();
  if (!operation) return fail(operation.error());
  // The id is stored before it is returned, so a request made with it can be repeated under the
  // same id after a restart.
  if (auto s = write_file_atomically(marker, dump_json(Json(*operation)), Writers::unlocked); !s)
    return fail(s.error());
  return std::pair{std::move(*operation), marker};
}

namespace {
// Allocated and never freed, so it remains usable while static objects are destroyed at exit.
std::mutex& ledger_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Every ledger ever installed stays alive: a detached replay may still use it.
std::shared_ptr<SyncWriteLedger>& ledger_slot() {
  static auto* slot = new std::shared_ptr<SyncWriteLedger>(std::make_shared<SyncWriteLedger>());
  return *slot;
}
std::vector<std::shared_ptr<SyncWriteLedger>>& retired() {
  static auto* r = new std::vector<std::shared_ptr<SyncWriteLedger>>;
  return *r;
}
}  // namespace

SyncWriteLedger& SyncWriteLedger::shared() {
  std::lock_guard lock(ledger_mutex());
  // The reference is used after the mutex is released; it stays valid because install keeps the
  // replaced ledger.
  return *ledger_slot();
}

void SyncWriteLedger::install(std::shared_ptr<SyncWriteLedger> ledger) {
  std::lock_guard lock(ledger_mutex());
  retired().push_back(ledger_slot());
  ledger_slot() = std::move(ledger);
}

}  // namespace kestrova::host
