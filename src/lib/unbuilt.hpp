#pragma once
// Bodies of the commands whose subsystem is not part of this build yet. Each
// rejects, after its arguments were decoded, with
// "<command name> is not available in this build". The parameter lists are the
// ones the real bodies must take.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/command/args.hpp"

namespace kestrova {
class CommandContext;
}

namespace kestrova::unbuilt {

using std::int64_t;
using std::optional;
using std::string;
using std::vector;
using Ctx = CommandContext;

// E-mail
Reply email_probe_imap(Ctx&, string address, string host, string username, string password,
                       optional<string> account_id);
Reply email_mailbox_settings(Ctx&, string account_id);
Reply email_list_mailbox_folders(Ctx&, string account_id);
Reply email_test_mailbox(Ctx&, string account_id);
Reply email_sync(Ctx&, string account_id);

}  // namespace kestrova::unbuilt
