#pragma once
// The e-mail commands that work on stored mailboxes and the local cache:
// the account commands, the mailbox commit, reading messages and
// attachments, and the page's own marks, classifications and suggestions.
// None of them talks to a mail server. Each answers a JSON value or a plain
// error text that the page receives unchanged.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "src/email/records.hpp"
#include "src/email/commands/state.hpp"

namespace kestrova::email::commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// ---- shared routines ----------------------------------------------------

// The row whose id equals `account_id` byte for byte, or "mailbox not found".
std::expected<AccountRow, std::string> find_account(EmailState& state, std::string_view account_id);

// {"id","provider","address","intervalSecs","lastSyncAt","status","running"}
// with running always false.
nlohmann::ordered_json account_status_json(const AccountRow& row);
Answer account_status(EmailState& state, std::string_view account_id);

struct LoginParts {
  std::string host;
  std::string username;
  std::string password;
  bool operator==(const LoginParts&) const = default;
};

// The host, user name and password of an IMAP login. An empty password
// takes the stored one, but only for the stored server: naming another
// host with an empty password fails with "password is required".
std::expected<LoginParts, std::string> imap_login_parts(platform::SecretStore& secrets, std::string_view address,
                                                        std::string_view host, std::string_view username,
                                                        std::string_view password,
                                                        const std::optional<std::string>& account_id);

// ---- account commands -----------------------------------------------------

Answer list_accounts(EmailState& state);
Answer set_interval(EmailState& state, const std::string& account_id, std::int64_t seconds);
Answer sync_due(EmailState& state, const std::string& account_id,
                const std::function<std::int64_t()>& now_ms = cache::now_unix_ms);
Answer list_local_folders(EmailState& state, const std::string& account_id);
Answer disconnect(EmailState& state, platform::SecretStore& secrets, const std::string& account_id);

// ---- the mailbox commit ---------------------------------------------------

struct CommitArgs {
  std::optional<std::string> account_id;
  std::optional<std::string> pending_id;
  std::string provider;
  std::string address;
  std::string host;
  std::string username;
  std::string password;
  std::optional<std::string> sync_since;
  std::vector<std::string> folder_ids;
};

Answer commit_mailbox(EmailState& state, platform::SecretStore& secrets, const CommitArgs& args,
                      const std::function<std::string()>& new_id = {});

// ---- reading ----------------------------------------------------------------

Answer list_messages(EmailState& state, const std::string& account_id, const std::optional<std::string>& folder,
                     std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
Answer get_message(EmailState& state, const std::string& account_id, const std::string& message_id);
Answer list_attachments(EmailState& state, const std::string& account_id, const std::string& message_id);
// The content as standard padded Base64, or null.
Answer read_attachment(EmailState& state, const std::string& account_id, const std::string& message_id,
                       std::int64_t ordinal);

// ---- marks, classifications and suggestions --------------------------------

Answer is_ingested(EmailState& state, const std::string& account_id, const std::string& message_id);
Answer mark_ingested(EmailState& state, const std::string& account_id, const std::string& message_id);
Answer list_classified(EmailState& state, const std::string& account_id);
Answer mark_classified(EmailState& state, const std::string& account_id, const std::string& message_id);
Answer get_classification(EmailState& state, const std::string& account_id, const std::string& content_key);
Answer put_classification(EmailState& state, const std::string& account_id, const std::string& content_key,
                          const std::string& snapshot_key, const std::string& result_json);
Answer list_suggestions(EmailState& state, const std::string& account_id);
Answer put_suggestions(EmailState& state, const std::string& account_id, const std::string& message_id,
                       const std::vector<std::pair<std::string, std::string>>& suggestions);

}  // namespace kestrova::email::commands
