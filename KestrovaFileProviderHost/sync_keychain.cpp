#include "KestrovaFileProviderHost/sync_keychain.hpp"

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host::SyncKeychain {
namespace {

Result<SecretKey> query(const HostPlatform& p) {
  const BundleValue group = p.bundle->value(kKeychainGroupKey);
  if (group.kind != BundleValue::Kind::string) return fail(SyncFailure::unavailable);
  const BundleValue service = p.bundle->value(kKeychainServiceKey);
  if (service.kind != BundleValue::Kind::string) return fail(SyncFailure::unavailable);
  return SecretKey{service.text, "active", group.text};
}

Status check(int32_t status) {
  if (status == secret_status::success) return {};
  return fail(HostError::os_status(status));
}

}  // namespace

Result<std::optional<SyncGrant>> load() {
  const auto p = platform();
  auto key = query(*p);
  if (!key) return fail(key.error());
  SecretFind found = p->secrets->copy(*key);
  if (found.status == secret_status::itemNotFound) return std::optional<SyncGrant>{};
  if (auto s = check(found.status); !s) return fail(s.error());
  if (!found.data) return fail(SyncFailure::invalidResponse);
  auto grant = SyncGrant::decode(*found.data);
  if (!grant) return fail(grant.error());
  return std::optional<SyncGrant>(std::move(*grant));
}

Status save(const SyncGrant& grant) {
  const auto p = platform();
  auto key = query(*p);
  if (!key) return fail(key.error());
  const std::string data = grant.encode();
  const int32_t updated = p->secrets->update(*key, data);
  if (updated == secret_status::itemNotFound) return check(p->secrets->add(*key, data, /*this_device_only=*/true));
  return check(updated);
}

Status clear() {
  const auto p = platform();
  auto key = query(*p);
  if (!key) return fail(key.error());
  const int32_t removed = p->secrets->remove(*key);
  if (removed == secret_status::itemNotFound) return {};
  return check(removed);
}

}  // namespace kestrova::host::SyncKeychain
