#pragma once
// The projection in the shared group container. Every access to
// "projection.json" happens under an exclusive flock on "sync.lock", which
// the file-provider extension takes too; no server request is made while it
// is held.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestrovaFileProviderHost/host_platform.hpp"
#include "KestrovaFileProviderHost/sync_api.hpp"
#include "KestrovaFileProviderHost/sync_grant.hpp"
#include "KestrovaFileProviderHost/sync_projection.hpp"

namespace kestrova::host::SyncStore {

namespace fs = std::filesystem;

inline constexpr const char* kLockFile = "sync.lock";
inline constexpr const char* kProjectionFile = "projection.json";

// The application group's container, unchanged: nothing appended or created.
Result<fs::path> directory();

namespace detail {
// Opens "sync.lock" (O_NOFOLLOW, 0600) and waits for the exclusive lock.
Result<int> acquire(const fs::path& container);
void release(int fd);

struct Held {
  int fd;
  explicit Held(int f) : fd(f) { ++host::detail::projection_locks_held; }
  ~Held() {
    --host::detail::projection_locks_held;
    release(fd);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};
}  // namespace detail

// Runs `body` with the location of "projection.json" while holding the lock;
// the lock is released however the body ends. Not re-entrant: a body that
// takes the lock again would wait for itself, so that is refused as a fault.
template <class Body>
auto locked(Body&& body) -> decltype(body(fs::path{})) {
  if (host::detail::projection_locks_held != 0) throw std::logic_error("the projection lock is not re-entrant");
  auto container = directory();
  if (!container) return fail(container.error());
  auto fd = detail::acquire(*container);
  if (!fd) return fail(fd.error());
  detail::Held held(*fd);
  return body(*container / kProjectionFile);
}

// The projection for `scope`: made and written when the file is missing; a
// file of another scope gives a fresh projection that is not written.
Result<SyncProjection> read(const fs::path& file, const std::string& scope);
// The stored grant must equal `grant` in all four fields.
Status requireCurrent(const SyncGrant& grant);
Result<SyncProjection> load(const SyncGrant& grant);
// Removes "projection.json" only.
Status reset();

// Fetches the containers' listings without the lock and commits them only
// when no other writer moved one of their checkpoints meanwhile; "workingSet"
// stands for "root" and every container already stored.
Result<SyncProjection> refresh(const SyncGrant& grant, const std::vector<std::string>& containers);
Result<SyncProjection> refresh(const SyncGrant& grant, const std::string& container);

// Where the user sees a document: refreshes the chain from "root" down to it,
// then asks the domain, else joins the checked names under the root folder.
Result<fs::path> path(const SyncGrant& grant, const std::string& document, DomainHandle& manager);

}  // namespace kestrova::host::SyncStore
