/*
 * Holds the bodies of the C entries, which turn host results into a status or a malloc'd string.
 * Entries that return a status run inside status(), which logs a failure once and stops
 * exceptions; the path entries reach it through logged_text(), while the load and recoveries
 * entries fail silently. The stored grant steers the flow: start saves it before adding the
 * domain, stop clears it first, and refresh replays pending writes on a detached thread that loads
 * it again before signalling. The domain and the replay count are process-wide, each behind its
 * own mutex.
 */
#include "KestrovaFileProviderHost/host.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "KestrovaFileProviderHost/include/kestrova_sync.h"
#include "KestrovaFileProviderHost/sync_keychain.hpp"
#include "KestrovaFileProviderHost/sync_store.hpp"
#include "KestrovaFileProviderHost/sync_write_ledger.hpp"

namespace kestrova::host {
namespace {

// A fault inside the host (an exception where none belongs) is still a
// logged failure, never an exception across the C interface.
const HostError kInternalFault{"KestrovaFileProviderHost.Fault", 0, 0};

// Allocated once and never deleted, like the other process-wide objects here, so a detached replay
// still running at exit cannot touch a destroyed one.
std::mutex& domain_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::optional<Domain>& domain_slot() {
  static auto* d = new std::optional<Domain>;
  return *d;
}

// Background replays, counted so tests can wait for them.
struct Replays {
  // Guards running; idle is notified under it when the count falls to zero.
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
Replays& replays() {
  static auto* r = new Replays;
  return *r;
}

// Input text up to its NUL, ill-formed bytes replaced by U+FFFD.
std::optional<std::string> text_in(const char* text) {
  // Null stays distinct from empty text, so callers can refuse it by itself.
  if (!text) return std::nullopt;
  gchar* valid = g_utf8_make_valid(text, -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

// A host-owned copy, or NULL when the text cannot travel as a C string.
char* text_out(const std::string& text) {
  // A C string ends at its first NUL, so text holding one would arrive cut short; it is refused
  // instead.
  if (text.find('\0') != std::string::npos) return nullptr;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return nullptr;
  // strdup allocates with malloc, which matches the free() in freeSyncString; it gives NULL when
  // memory runs out.
  return ::strdup(text.c_str());
}

// Maps the body's Status to 0 or 1. An exception thrown by the body becomes kInternalFault.
// Logging happens after the try block, which is fine because log_failure swallows its own
// exceptions.
template <class Body>
int32_t status(Body&& body) {
  HostError error;
  try {
    Status s = body();
    if (s) return 0;
    error = s.error();
  } catch (...) {
    error = kInternalFault;
  }
  log_failure(error);
  return 1;
}

// A path entry: the body's text, or NULL after one log line.
template <class Body>
char* logged_text(Body&& body) {
  std::optional<std::string> text;
  // The path is copied into the outer text because the body's result dies with this lambda.
  const int32_t st = status([&]() -> Status {
    auto r = body();
    if (!r) return fail(r.error());
    text = r->string();
    return {};
  });
  if (st != 0 || !text) return nullptr;
  try {
    return text_out(*text);
  } catch (...) {
    return nullptr;
  }
}

// Has three outcomes: an error when the list cannot be had, an empty optional when the domain is
// not registered, else the entry as the system listed it. Matching is by identifier alone, so a
// different display name still counts as found.
Result<std::optional<Domain>> registeredDomain() {
  const auto p = platform();
  auto all = p->domains->domains();
  if (!all) return fail(all.error());
  const Domain mine = syncDomain();
  for (const Domain& d : *all)
    if (d.identifier == mine.identifier) return std::optional<Domain>(d);
  return std::optional<Domain>{};
}

// Finding no registered domain is a success. The entry passed to remove() is the one the system
// listed, not the one syncDomain() builds.
Status remove_registered_domain() {
  auto found = registeredDomain();
  if (!found) return fail(found.error());
  if (*found) {
    if (auto s = platform()->domains->remove(**found); !s) return fail(s.error());
  }
  return {};
}

// The caller picks the failure for an absent grant: the path entries use unavailable, the recovery
// entries unauthorized. A failed load keeps its own error.
Result<SyncGrant> stored_grant_or(SyncFailure when_none) {
  auto stored = SyncKeychain::load();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(when_none);
  return std::move(**stored);
}

// Stored data that no longer decodes must not lock the user out of a new
// session: a start treats it as no grant and overwrites it.
bool unreadable_grant(const HostError& e) {
  return e.domain == kCocoaDomain || e.is(SyncFailure::invalidResponse) ||
         e == HostError::os_status(platform::secret_status::not_utf8);
}

void replay_in_background(SyncGrant grant, std::shared_ptr<DomainHandle> manager) {
  {
    std::lock_guard lock(replays().mutex);
    // Counted before the thread exists, so a drain() right after refreshSync() cannot see zero
    // while the replay has yet to begin.
    ++replays().running;
  }
  auto done = [] {
    std::lock_guard lock(replays().mutex);
    if (--replays().running == 0) replays().idle.notify_all();
  };
  try {
    // The thread owns its grant and manager, since refreshSync() returns while it runs.
    std::thread([grant = std::move(grant), manager = std::move(manager), done]() {
      try {
        auto applied = SyncWriteLedger::shared().replay(grant);
        if (applied && *applied) {
          auto again = SyncKeychain::load();
          // A stop, or a start with another grant, may have come during the replay; the signal is
          // sent only if the grant just loaded equals the replayed one.
          if (again && *again && **again == grant) (void)manager->signal(kWorkingSet);
        }
      } catch (...) {
        // Nothing the replay does is reported.
      }
      done();
    }).detach();
  } catch (...) {
    // Creating a thread can throw. The count is taken back so that drain() does not wait forever,
    // and status() in refreshSync() reports the rethrown exception.
    done();
    throw;
  }
}

}  // namespace

Domain syncDomain() {
  std::lock_guard lock(domain_mutex());
  // platform() takes the platform mutex while domain_mutex is held, so the lock order is domain
  // first, platform second. Code holding the platform mutex must not call in here.
  if (!domain_slot()) {
    const BundleValue v = platform()->bundle->value(kDomainKey);
    domain_slot() = Domain{v.kind == BundleValue::Kind::string ? v.text : "kestrova", kDomainDisplayName};
  }
  return *domain_slot();
}

void forget_sync_domain() {
  std::lock_guard lock(domain_mutex());
  domain_slot().reset();
}

void log_failure(const HostError& error) {
  try {
    platform()->log->error(fmt::format("Desktop sync host failed: {} {}", error.domain, error.code));
  } catch (...) {
  }
}

char* loadSyncSession() {
  try {
    auto stored = SyncKeychain::load();
    // A failed load and an absent grant give the same NULL.
    if (!stored || !*stored) return nullptr;
    return text_out((*stored)->encode());
  } catch (...) {
    return nullptr;
  }
}

int32_t startSync(const char* grant_json) {
  return status([&]() -> Status {
    const std::optional<std::string> text = text_in(grant_json);
    if (!text) return fail(corrupt_data());
    auto grant = SyncGrant::decode(*text);
    if (!grant) return fail(grant.error());

    auto stored = SyncKeychain::load();
    std::optional<SyncGrant> previous;
    if (stored) {
      previous = std::move(*stored);
    } else if (!unreadable_grant(stored.error())) {
      // Other load errors end the start here, before anything is removed, reset or overwritten.
      return fail(stored.error());
    }
    // A new grant with the same scope keeps the domain and the store. Another scope, or no
    // readable previous grant, removes the domain first and then resets the store.
    if (!previous || previous->scope() != grant->scope()) {
      if (auto s = remove_registered_domain(); !s) return fail(s.error());
      if (auto s = SyncStore::reset(); !s) return fail(s.error());
    }
    if (auto s = SyncKeychain::save(*grant); !s) return fail(s.error());

    Status registered = [&]() -> Status {
      auto found = registeredDomain();
      if (!found) return fail(found.error());
      if (!*found) return platform()->domains->add(syncDomain());
      return {};
    }();
    // A failed registration also clears the grant just saved, so that no session remains without
    // its domain. If clearing fails too, that error is the one reported.
    if (!registered) {
      if (auto cleared = SyncKeychain::clear(); !cleared) return fail(cleared.error());
      return fail(registered.error());
    }
    return {};
  });
}

int32_t stopSync() {
  return status([&]() -> Status {
    // Each step runs only if the one before it succeeded. With the grant cleared first, a later
    // failure still leaves no session to load.
    if (auto s = SyncKeychain::clear(); !s) return fail(s.error());
    if (auto s = remove_registered_domain(); !s) return fail(s.error());
    return SyncStore::reset();
  });
}

int32_t refreshSync() {
  return status([&]() -> Status {
    auto manager = platform()->domains->manager(syncDomain());
    if (!manager) return fail(SyncFailure::unavailable);
    if (auto s = manager->signal(kWorkingSet); !s) return fail(s.error());
    auto stored = SyncKeychain::load();
    if (!stored) return fail(stored.error());
    // Without a grant there is nothing to replay; the signal has been sent, so the refresh is a
    // success.
    if (!*stored) return {};
    replay_in_background(std::move(**stored), std::move(manager));
    return {};
  });
}

char* syncLocation() {
  return logged_text([]() -> Result<std::filesystem::path> {
    auto grant = stored_grant_or(SyncFailure::unavailable);
    if (!grant) return fail(grant.error());
    auto manager = platform()->domains->manager(syncDomain());
    if (!manager) return fail(SyncFailure::unavailable);
    return manager->userVisiblePath(kRootContainer);
  });
}

char* syncPath(const char* document) {
  std::optional<std::string> text;
  try {
    text = text_in(document);
  } catch (...) {
    return nullptr;
  }
  // Checked outside logged_text(), which would log the refusal.
  if (!text || !is_uuid_text(*text)) return nullptr;
  return logged_text([&]() -> Result<std::filesystem::path> {
    auto grant = stored_grant_or(SyncFailure::unavailable);
    if (!grant) return fail(grant.error());
    auto manager = platform()->domains->manager(syncDomain());
    if (!manager) return fail(SyncFailure::unavailable);
    // Either case is accepted at the entry, but the store gets lower case, unlike json_read::uuid,
    // which yields upper case.
    return SyncStore::path(*grant, lower_ascii(*text), *manager);
  });
}

char* syncRecoveries() {
  try {
    auto grant = stored_grant_or(SyncFailure::unauthorized);
    if (!grant) return nullptr;
    auto list = SyncWriteLedger::shared().recoveries(*grant);
    if (!list) return nullptr;
    Json array = Json::array();
    for (const RecoverySnapshot& r : *list) array.push_back(r.to_json());
    return text_out(dump_json(array));
  } catch (...) {
    return nullptr;
  }
}

int32_t syncFinishRecovery(const char* completion_json) {
  return status([&]() -> Status {
    const std::optional<std::string> text = text_in(completion_json);
    if (!text) return fail(corrupt_data());
    // The whole completion is decoded before the keychain or the ledger is touched, so malformed
    // input changes nothing.
    auto value = parse_json(*text);
    if (!value) return fail(value.error());
    if (!value->is_object()) return fail(corrupt_data());
    auto operation = json_read::uuid(*value, "operation");
    if (!operation) return fail(operation.error());
    auto result_json = json_read::object(*value, "result");
    if (!result_json) return fail(result_json.error());
    auto result = SyncWriteResult::from_json(**result_json);
    if (!result) return fail(result.error());

    auto grant = stored_grant_or(SyncFailure::unauthorized);
    if (!grant) return fail(grant.error());
    if (auto s = SyncWriteLedger::shared().finishRecovery(*grant, *operation, *result); !s) return fail(s.error());
    // The recovery is finished by now, so a missing manager or a failed signal does not turn it
    // into an error.
    if (auto manager = platform()->domains->manager(syncDomain())) (void)manager->signal(kWorkingSet);
    return {};
  });
}

void freeSyncString(char* text) {
  if (!text) return;
  // The grant's credential travels through these strings.
  ::explicit_bzero(text, std::strlen(text));
  std::free(text);
}

namespace testing {
void drain() {
  std::unique_lock lock(replays().mutex);
  // The predicate is tested before the first wait, so this returns at once when nothing runs.
  replays().idle.wait(lock, [] { return replays().running == 0; });
}
}  // namespace testing

}  // namespace kestrova::host

using namespace kestrova::host;

extern "C" {
char* kestrova_sync_load(void) { return loadSyncSession(); }
int32_t kestrova_sync_start(const char* grant_json) { return startSync(grant_json); }
int32_t kestrova_sync_stop(void) { return stopSync(); }
int32_t kestrova_sync_refresh(void) { return refreshSync(); }
char* kestrova_sync_location(void) { return syncLocation(); }
char* kestrova_sync_path(const char* document_uuid) { return syncPath(document_uuid); }
char* kestrova_sync_recoveries(void) { return syncRecoveries(); }
int32_t kestrova_sync_finish_recovery(const char* completion_json) { return syncFinishRecovery(completion_json); }
void kestrova_sync_free(char* text) { freeSyncString(text); }
}
