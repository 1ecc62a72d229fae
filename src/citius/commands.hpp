#pragma once
// The bodies of the five short commands of the courts' platform. The long
// ones (the import and the synchronisation) live with their runs.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "src/citius/client.hpp"
#include "src/citius/error.hpp"

namespace kestrova::citius::commands {

using Json = nlohmann::ordered_json;

// {"configured":bool,"username":string|null,"fetchUnread":bool}; the lock is
// never taken.
Result<Json> get_status(platform::SecretStore& store);
// Writes the keychain first, then waits for the lock only to reset the client.
Result<void> save_credentials(CitiusState& state, std::string username, std::string password);
Result<void> clear_credentials(CitiusState& state);
Result<void> save_preferences(platform::SecretStore& store, bool fetch_unread);
// {"ok":true} or {"ok":false,"code":…,"message":…}; never fails. Holds the
// lock for the whole test.
Json test_connection(CitiusState& state);

}  // namespace kestrova::citius::commands
