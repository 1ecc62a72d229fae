#pragma once
// The mailbox commands that talk to the mail server: the probe of a mailbox
// about to be added, the folder list and the login test of a stored one, and
// its settings for the page's edit form. The road (IMAP or Microsoft 365) is
// chosen by the kind of the stored secret, never by the account row.
#include <expected>
#include <optional>
#include <utility>
#include <string>

#include "platform/secret_store.hpp"
#include "src/email/commands/commands.hpp"
#include "src/email/graph/settings.hpp"
#include "src/email/imap/connection.hpp"

namespace kestrova::email::commands {

// The profile address of a Microsoft 365 mailbox and its secret after the
// freshness check; the caller's secret stays as it was.
std::expected<std::pair<std::string, EmailSecret>, std::string> graph_probe(const graph::Connection& connection,
                                                                            const EmailSecret& secret);

// The folders of an IMAP mailbox with their default choice; stores nothing.
// An empty password takes the stored one of `account_id`, for its own server
// only.
Answer probe_imap(platform::SecretStore& secrets, const imap::Options& options, const std::string& address,
                  const std::string& host, const std::string& username, const std::string& password,
                  const std::optional<std::string>& account_id);
// The server's folders, checked exactly when chosen for the account.
Answer list_mailbox_folders(EmailState& state, const std::string& account_id);
// Logs in with the stored secret and sets the status "ok" or "needs_reauth"
// (last_sync_at untouched).
Answer test_mailbox(EmailState& state, const std::string& account_id);
// Address, provider, host, user name, start date and chosen folder ids
// (ascending); never the password.
Answer mailbox_settings(EmailState& state, const std::string& account_id);

}  // namespace kestrova::email::commands
