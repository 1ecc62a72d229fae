#pragma once
// The bodies behind the C entries, and the process-wide values they keep.
#include <cstdint>

#include "KestrovaFileProviderHost/host_platform.hpp"

namespace kestrova::host {

inline constexpr const char* kDomainDisplayName = "Kestrova";

// The process's domain: identifier from the bundle setting when it is text
// (an empty one included), else "kestrova"; read once per installed platform.
Domain syncDomain();
void forget_sync_domain();

// Logs one "Desktop sync host failed: <domain> <code>" line.
void log_failure(const HostError& error);

char* loadSyncSession();
int32_t startSync(const char* grant_json);
int32_t stopSync();
int32_t refreshSync();
char* syncLocation();
char* syncPath(const char* document);
char* syncRecoveries();
int32_t syncFinishRecovery(const char* completion_json);
void freeSyncString(char* text);

namespace testing {
// Waits until every background replay started so far has ended.
void drain();
}  // namespace testing

}  // namespace kestrova::host
