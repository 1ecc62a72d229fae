/*
 * Loads, saves and clears the sync grant in the platform's secret store. Each operation takes the
 * current platform, builds the entry from the bundle settings through query, and then makes one
 * store call. Store failures are passed on as OS status errors, while missing settings give
 * unavailable before the store is touched.
 */
#include "KestrovaFileProviderHost/sync_keychain.hpp"

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::SyncKeychain {
namespace {

// Both settings must be strings; any other kind ends the operation here, so load, save and clear
// share the same failure for an incomplete bundle.
Result<platform::SecretEntry> query(const HostPlatform& p) {
  const BundleValue group = p.bundle->value(kKeychainGroupKey);
  if (group.kind != BundleValue::Kind::string) return fail(SyncFailure::unavailable);
  const BundleValue service = p.bundle->value(kKeychainServiceKey);
  if (service.kind != BundleValue::Kind::string) return fail(SyncFailure::unavailable);
  auto entry = platform::open_secret_entry(service.text, "active", group.text);
  if (!entry) return fail(HostError::os_status(entry.error().status));
  return std::move(*entry);
}

}  // namespace

Result<std::optional<SyncGrant>> load() {
  const auto p = platform();
  auto entry = query(*p);
  if (!entry) return fail(entry.error());
  auto found = p->secrets->get(*entry);
  if (!found) return fail(HostError::os_status(found.error().status));
  // No stored item is a success with an empty optional. Callers must test both levels: the result
  // for failure, then the optional for absence.
  if (!*found) return std::optional<SyncGrant>{};
  auto grant = SyncGrant::decode(**found);
  // An item that exists but can't be decoded is an error, not an absent grant.
  if (!grant) return fail(grant.error());
  return std::optional<SyncGrant>(std::move(*grant));
}

Status save(const SyncGrant& grant) {
  const auto p = platform();
  auto entry = query(*p);
  if (!entry) return fail(entry.error());
  // The store replaces the data of an existing item and creates a missing
  // one in the login collection, which only opens once the user has logged
  // in on this machine.
  if (auto s = p->secrets->set(*entry, grant.encode()); !s) return fail(HostError::os_status(s.error().status));
  return {};
}

Status clear() {
  const auto p = platform();
  auto entry = query(*p);
  if (!entry) return fail(entry.error());
  if (auto s = p->secrets->remove(*entry); !s) return fail(HostError::os_status(s.error().status));
  return {};
}

}  // namespace kestrova::host::SyncKeychain
