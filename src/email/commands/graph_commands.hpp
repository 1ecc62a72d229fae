#pragma once
// The Microsoft 365 sign-in commands: email_begin_graph signs the user in
// through the browser and keeps the result in memory under a new pending id
// until email_commit_mailbox stores it or email_cancel_pending drops it.
// Also the secret saver the sync run hands to the Graph walk.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/email/commands/commands.hpp"
#include "src/email/graph/settings.hpp"
#include "src/email/graph/sign_in.hpp"
#include "src/email/graph/walk.hpp"
#include "src/command/reply.hpp"

namespace fw {
class App;
}
namespace kestrova {
class CommandContext;
}

namespace kestrova::email::commands {

// The state's Microsoft connection, or the build's settings when it has none.
std::shared_ptr<const graph::Connection> graph_connection(const EmailState& state);

// Opens the authorize URL with the system's default browser.
graph::Opener browser_opener(const fw::App& app);

// Sign-in, folder choices, then a pending entry: {"pendingId","address","folders"}.
Answer begin_graph(EmailState& state, const graph::Opener& opener, const graph::SignInOptions& options = {},
                   const std::function<std::string()>& new_id = {});
// Drops the pending entry with exactly this id, if there is one; null.
Answer cancel_pending(EmailState& state, std::string_view pending_id);

// For the sync run: saves a refreshed secret at once, but only while the
// account row still exists (a mailbox disconnected meanwhile gets nothing
// written back). A cache or secret-store failure is the saver's error.
graph::SecretSaver graph_secret_saver(EmailState& state, platform::SecretStore& secrets, std::string account_id);

}  // namespace kestrova::email::commands

namespace kestrova::email::page {

Reply email_begin_graph(CommandContext& ctx);
Reply email_cancel_pending(CommandContext& ctx, std::string pending_id);

}  // namespace kestrova::email::page
