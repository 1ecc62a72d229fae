#pragma once
// The one secret-store item that holds the sync grant (account "active";
// service and group from the bundle settings). Every call reads the store
// afresh: nothing is cached between operations.
#include <optional>

#include "KestrovaFileProviderHost/sync_grant.hpp"

namespace kestrova::host::SyncKeychain {

Result<std::optional<SyncGrant>> load();
Status save(const SyncGrant& grant);
Status clear();

}  // namespace kestrova::host::SyncKeychain
