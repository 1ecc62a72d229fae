/*
 * Keeps the projection file in step with the server for one grant. Reads and writes of the file
 * run inside locked, and load and refresh check there that the grant is still the stored one. A
 * refresh takes a snapshot under the lock, fetches listings without it, then locks again to merge
 * and write, provided the checkpoints of its targets have not moved. Finding a document's path
 * refreshes each container on the way down from the root.
 */
#include "KestrovaFileProviderHost/sync_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "KestrovaFileProviderHost/sync_keychain.hpp"

namespace kestrova::host::SyncStore {

// A missing setting and a failed container lookup both come back as unavailable; the lookup's own
// error is dropped.
Result<fs::path> directory() {
  const auto p = platform();
  const BundleValue group = p->bundle->value(kAppGroupKey);
  if (group.kind != BundleValue::Kind::string) return fail(SyncFailure::unavailable);
  auto container = p->containers->container(group.text);
  if (!container) return fail(SyncFailure::unavailable);
  return *container;
}

namespace detail {

// On success the caller owns the descriptor and must hand it to release. Each call opens the file
// anew, and flock belongs to the open file, so two threads of one process exclude each other just
// as two processes do. O_NOFOLLOW makes the open fail if the lock's name is a symbolic link.
Result<int> acquire(const fs::path& container) {
  const fs::path lock = container / kLockFile;
  // Close-on-exec: the application starts child processes while a host
  // thread may hold the lock.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return fail(HostError::posix(err > 0 ? err : EIO));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return fd;
    if (errno == EINTR) continue;  // a signal is not a lock failure
    ::close(fd);
    return fail(HostError::posix(EIO));
  }
}

void release(int fd) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace detail

// Must run under the lock, since a missing file is created here. A projection of another scope is
// answered with a fresh one that is not written: the old file stays until refresh commits over it.
Result<SyncProjection> read(const fs::path& file, const std::string& scope) {
  auto data = read_whole_file(file);
  if (!data) {
    // Only a missing file means there is no projection yet. Other read errors, and data that fails
    // to decode, are returned and leave the file untouched.
    if (data.error() != HostError::cocoa(cocoa::fileReadNoSuchFile)) return fail(data.error());
    auto fresh = SyncProjection::create(scope);
    if (!fresh) return fail(fresh.error());
    if (auto s = write_file_atomically(file, fresh->encode()); !s) return fail(s.error());
    return fresh;
  }
  auto projection = SyncProjection::decode(*data);
  if (!projection) return fail(projection.error());
  if (projection->scope == scope) return std::move(*projection);
  return SyncProjection::create(scope);
}

Status requireCurrent(const SyncGrant& grant) {
  auto stored = SyncKeychain::load();
  if (!stored) return fail(stored.error());
  // Equality covers the credential too, so a grant for the same account with a replaced credential
  // is also unauthorized.
  if (!*stored || !(**stored == grant)) return fail(SyncFailure::unauthorized);
  return {};
}

Result<SyncProjection> load(const SyncGrant& grant) {
  return locked([&](const fs::path& file) -> Result<SyncProjection> {
    if (auto s = requireCurrent(grant); !s) return fail(s.error());
    return read(file, grant.scope());
  });
}

Status reset() {
  return locked([](const fs::path& file) -> Status {
    auto removed = remove_file(file);
    // A file that is already gone counts as reset; the next read then creates a projection with a
    // new generation.
    if (!removed && removed.error() != HostError::cocoa(cocoa::fileNoSuchFile)) return fail(removed.error());
    return {};
  });
}

namespace {

std::vector<std::string> targets_of(const SyncProjection& snapshot, const std::vector<std::string>& containers) {
  std::vector<std::string> targets;
  // "workingSet" anywhere in the request overrides the other names and selects every stored
  // container. "root" goes first and is included even when nothing is listed yet, so a new
  // projection still has something to fetch.
  if (std::find(containers.begin(), containers.end(), "workingSet") != containers.end()) {
    targets.push_back("root");
    for (const auto& [key, listing] : snapshot.listings)
      if (key != "root") targets.push_back(key);
    return targets;
  }
  targets = containers;
  std::sort(targets.begin(), targets.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it: "b", "a", "b"
  // becomes "a", "b", and each container is fetched once.
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

// A container with no listing and a listing with no checkpoint both give nullopt, so refresh sees
// no difference between them.
std::optional<std::string> checkpoint_of(const SyncProjection& p, const std::string& container) {
  auto it = p.listings.find(container);
  if (it == p.listings.end()) return std::nullopt;
  return it->second.checkpoint;
}

}  // namespace

Result<SyncProjection> refresh(const SyncGrant& grant, const std::vector<std::string>& containers) {
  const SyncAPI api(grant);
  // An attempt is repeated only when a target's checkpoint moved during the fetch; errors return
  // at once. After two such collisions the caller gets resnapshot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto snapshot = load(grant);
    if (!snapshot) return fail(snapshot.error());
    const std::vector<std::string> targets = targets_of(*snapshot, containers);
    std::map<std::string, SyncListing> fetched;
    for (const std::string& target : targets) {
      std::optional<SyncListing> since;
      // The stored listing goes along with the request; a container not listed before is requested
      // with no earlier state.
      if (auto it = snapshot->listings.find(target); it != snapshot->listings.end()) since = it->second;
      auto listing = api.list(target, since);
      if (!listing) return fail(listing.error());
      fetched.insert_or_assign(target, std::move(*listing));
    }
    auto committed = locked([&](const fs::path& file) -> Result<std::optional<SyncProjection>> {
      // The grant may have been replaced or cleared while the lock was not held, so it is checked
      // again before anything is written.
      if (auto s = requireCurrent(grant); !s) return fail(s.error());
      auto current = read(file, grant.scope());
      if (!current) return fail(current.error());
      // If the snapshot had checkpoint "5" for a target and the file now has "6", another writer
      // got there first. Merging would overwrite its newer listing, so nothing is written and the
      // next attempt starts from "6".
      for (const std::string& target : targets)
        if (checkpoint_of(*current, target) != checkpoint_of(*snapshot, target)) return std::nullopt;
      // The merge goes into the projection just read, not the snapshot, which keeps what others
      // committed for containers outside the targets.
      current->replace(std::move(fetched));
      if (auto s = write_file_atomically(file, current->encode()); !s) return fail(s.error());
      return std::optional<SyncProjection>(std::move(*current));
    });
    if (!committed) return fail(committed.error());
    if (*committed) return std::move(**committed);
  }
  return fail(SyncFailure::resnapshot);
}

Result<SyncProjection> refresh(const SyncGrant& grant, const std::string& container) {
  return refresh(grant, std::vector<std::string>{container});
}

Result<fs::path> path(const SyncGrant& grant, const std::string& document, DomainHandle& manager) {
  const std::string id = lower_ascii(document);
  auto ancestors = SyncAPI(grant).ancestors(id);
  if (!ancestors) return fail(ancestors.error());
  if (ancestors->empty() || ancestors->front() != "root") return fail(SyncFailure::invalidResponse);
  const std::string item_id = "document:" + id;
  std::vector<std::string> chain = *ancestors;
  // With ancestors "root" and "case:1" the chain is "root", "case:1", "document:" plus the id. The
  // loop then looks up "case:1" in the listing of "root" and the document in that of "case:1".
  chain.push_back(item_id);

  std::vector<SyncItem> kept;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    auto projection = refresh(grant, chain[i]);
    if (!projection) return fail(projection.error());
    auto listing = projection->listings.find(chain[i]);
    if (listing == projection->listings.end()) return fail(SyncFailure::unavailable);
    auto child = listing->second.items.find(chain[i + 1]);
    if (child == listing->second.items.end()) return fail(SyncFailure::unavailable);
    // Copied because the projection it comes from ends with this round of the loop.
    kept.push_back(child->second);
  }

  // The manager's own path is preferred, but only after the walk has shown that each step is still
  // listed. The path built from item names is used when the manager gives none.
  if (auto visible = manager.userVisiblePath(item_id)) return *visible;
  auto root = manager.userVisiblePath(kRootContainer);
  if (!root) return fail(root.error());
  fs::path out = *root;
  for (const SyncItem& item : kept) {
    // The names come from a shared file; never let one step out of the root.
    if (!is_valid_item_name(item.name)) return fail(SyncFailure::invalidResponse);
    out /= item.name;
  }
  return out;
}

}  // namespace kestrova::host::SyncStore
