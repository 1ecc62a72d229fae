/*
 * Answers the page's questions about a mailbox by asking its mail server. For a stored mailbox the
 * secret is loaded first, and its kind sends the call to the IMAP client or to the Graph
 * functions. Graph calls hand back a secret along with their result, and the commands for stored
 * mailboxes save it before they report success. The probe of a new IMAP mailbox takes its login
 * from the arguments instead and needs no account state.
 */
#include "src/email/commands/mailbox_commands.hpp"

#include <algorithm>

#include "src/email/account_records.hpp"
#include "src/email/graph/requests.hpp"
#include "src/email/graph/sign_in.hpp"
#include "src/email/commands/graph_commands.hpp"
#include "src/email/imap/client.hpp"
#include "src/email/secrets.hpp"

namespace kestrova::email::commands {
namespace {


// Loading has three outcomes: a store failure keeps its own error text, an absent entry becomes
// "mailbox secret is missing", and a found secret is moved out to the caller.
std::expected<EmailSecret, std::string> stored_secret(EmailState& state, const std::string& account_id) {
  auto secret = secrets::load(state.secrets(), account_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  if (!*secret) return std::unexpected(std::string("mailbox secret is missing"));
  return std::move(**secret);
}

// Brings IMAP folders into the form the Graph listing already has, so that both kinds go through
// folder_choices. Order and default marks are kept, and the path is what comes first in an offer.
std::vector<FolderOffer> offers(const std::vector<imap::FolderChoice>& folders) {
  std::vector<FolderOffer> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back({f.path, f.name, f.checked});
  return out;
}

// The account row, its stored secret and its chosen folder ids.
struct Stored {
  AccountRow row;
  EmailSecret secret;
  std::vector<std::string> chosen;
};

// The row is looked up first, so an unknown account answers "mailbox not found" before the secret
// store is read. Any failing step ends the load; callers never see a half-filled result.
std::expected<Stored, std::string> stored_mailbox(EmailState& state, const std::string& account_id) {
  auto row = find_account(state, account_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto secret = stored_secret(state, account_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto chosen = state.with_db([&](const cache::Db& db) { return cache::list_account_folders(db, account_id); });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return Stored{std::move(*row), std::move(*secret), std::move(*chosen)};
}

}  // namespace

std::expected<std::pair<std::string, EmailSecret>, std::string> graph_probe(const graph::Connection& connection,
                                                                            const EmailSecret& secret) {
  // The access part is read from the fresh secret, not from the argument, and the same fresh
  // secret is returned so that the caller can save it.
  auto fresh = graph::ensure_fresh(connection, secret);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  auto access = graph::access_of(*fresh);
  if (!access) return std::unexpected(std::move(access.error()));
  auto address = graph::profile_address(connection, *access);
  if (!address) return std::unexpected(std::move(address.error()));
  return std::pair{std::move(*address), std::move(*fresh)};
}

Answer probe_imap(platform::SecretStore& secrets, const imap::Options& options, const std::string& address,
                  const std::string& host, const std::string& username, const std::string& password,
                  const std::optional<std::string>& account_id) {
  auto parts = imap_login_parts(secrets, address, host, username, password, account_id);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto folders = imap::list_folder_choices(parts->host, parts->username, parts->password, options);
  if (!folders) return std::unexpected(std::move(folders.error()));
  // Without a list of chosen ids the marks that came with the folders decide what is checked.
  return to_json(folder_choices(offers(*folders), std::nullopt));
}

Answer list_mailbox_folders(EmailState& state, const std::string& account_id) {
  auto stored = stored_mailbox(state, account_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<FolderOffer> listed;
  // A null pointer here means the secret is not an IMAP one, and the Graph branch takes it.
  if (const auto* imap_secret = std::get_if<EmailSecret::Imap>(&stored->secret.value)) {
    auto folders = imap::list_folder_choices(imap_secret->host, imap_secret->username, imap_secret->password,
                                             state.imap_options());
    if (!folders) return std::unexpected(std::move(folders.error()));
    listed = offers(*folders);
  } else {
    auto choices = graph::list_choices(*graph_connection(state), stored->secret);
    if (!choices) return std::unexpected(std::move(choices.error()));
    // Written back refreshed or not; a failed write answers no folders.
    if (auto saved = secrets::save(state.secrets(), account_id, choices->second); !saved)
      return std::unexpected(std::move(saved.error()));
    listed = std::move(choices->first);
  }
  // The account's chosen ids replace the default marks: if the server offers A checked and B
  // unchecked and only B was chosen, the page gets B checked and A unchecked.
  MailboxFolderList list{stored->row.address, stored->row.sync_since, folder_choices(listed, stored->chosen)};
  return to_json(list);
}

// Reads only the secret, not the account row. When the secret cannot be loaded the command ends
// before the status is touched.
Answer test_mailbox(EmailState& state, const std::string& account_id) {
  auto secret = stored_secret(state, account_id);
  if (!secret) return std::unexpected(std::move(secret.error()));
  std::expected<void, std::string> tested;
  if (const auto* imap_secret = std::get_if<EmailSecret::Imap>(&secret->value)) {
    tested = imap::login(imap_secret->host, imap_secret->username, imap_secret->password, state.imap_options());
  } else {
    // Called on the spot, so that a failed probe and a failed save both land in `tested` and share
    // the status update below. A login that works but whose secret cannot be saved therefore also
    // counts as "needs_reauth".
    tested = [&]() -> std::expected<void, std::string> {
      auto probed = graph_probe(*graph_connection(state), *secret);
      if (!probed) return std::unexpected(std::move(probed.error()));
      return secrets::save(state.secrets(), account_id, probed->second);
    }();
  }
  (void)state.with_db([&](const cache::Db& db) {
    // The outcome of this write is dropped: the answer reports the test, even if the status could
    // not be stored.
    return cache::set_status(db, account_id, tested ? "ok" : "needs_reauth", false);
  });
  // Returned only now, after the status update, so that a failed test is recorded as well as
  // reported.
  if (!tested) return std::unexpected(std::move(tested.error()));
  return nlohmann::ordered_json(nullptr);
}

Answer mailbox_settings(EmailState& state, const std::string& account_id) {
  auto stored = stored_mailbox(state, account_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Host and user name start empty and stay so for a Microsoft 365 mailbox; only an IMAP secret
  // fills them in. Its password is not copied.
  MailboxSettings settings{stored->row.address, stored->row.provider, "", "", stored->row.sync_since,
                           stored->chosen};
  if (const auto* imap_secret = std::get_if<EmailSecret::Imap>(&stored->secret.value)) {
    settings.host = imap_secret->host;
    settings.username = imap_secret->username;
  }
  // The cache lists them in byte order already; the answer promises it.
  std::sort(settings.folder_ids.begin(), settings.folder_ids.end());
  return to_json(settings);
}

}  // namespace kestrova::email::commands
