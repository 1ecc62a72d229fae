#pragma once
// The bodies of the five short commands of the courts' platform. The long
// ones (the import and the synchronisation) live with their runs.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "src/citius/client.hpp"
#include "src/citius/error.hpp"
#include "src/command/args.hpp"

namespace kestrova {
class CommandContext;
}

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

namespace kestrova::citius {

// The command table's bodies: the shared CitiusState comes from the context;
// a failure answers with the error's message alone.
Reply citius_get_status(CommandContext& ctx);
Reply citius_save_credentials(CommandContext& ctx, std::string username, std::string password);
Reply citius_clear_credentials(CommandContext& ctx);
Reply citius_save_preferences(CommandContext& ctx, bool fetch_unread);
Reply citius_test_connection(CommandContext& ctx);

}  // namespace kestrova::citius
