/*
 * Answers the e-mail commands: it checks arguments, runs cache steps through state.with_db and
 * turns the results into JSON or an error text. Most commands are one cache_step with a small
 * conversion at the end. Connecting a mailbox is the long path: commit_mailbox validates the input
 * and settles the credentials, store_mailbox saves the secret and then the rows, and the reply is
 * the account status read back from the cache. Credentials live in the secret store and everything
 * else in the cache, so the order of writes across the two matters.
 */
#include "src/email/commands/commands.hpp"


#include "base/text.hpp"
#include "base/uuid.hpp"
#include "framework/json.hpp"
#include "src/email/cache/cache.hpp"
#include "src/email/errors.hpp"
#include "src/email/rules.hpp"
#include "src/email/secrets.hpp"

namespace kestrova::email::commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kRequired = "address, username, and password are required";

// One cache step whose result becomes the answer through `to_answer`.
template <class Step, class ToAnswer>
Answer cache_step(EmailState& state, Step&& step, ToAnswer&& to_answer) {
  // The conversion runs inside with_db as well, so the mutex is still held while the JSON is
  // built. Neither callable should enter with_db again; they work on the Db passed in.
  return state.with_db([&](const cache::Db& db) -> Answer {
    auto result = step(db);
    if (!result) return std::unexpected(std::move(result.error()));
    // A step with a void result has no value to hand on, so its converter takes no arguments, as
    // null_answer does. The test has to be if constexpr, because moving out of a void result would
    // not compile.
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
      return to_answer();
    } else {
      return to_answer(std::move(*result));
    }
  });
}

// The reply of commands that only write: JSON null is success, while failures travel as the error
// side of Answer.
Answer null_answer() { return Json(nullptr); }

// Treats blank text like a missing value but returns other text untouched: "  " gives nothing, and
// " a " keeps its spaces.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text || base::text::is_blank(*text)) return std::nullopt;
  return text;
}

// Used when the caller of commit_mailbox supplies no id source. A failing random source is
// reported and never replaced by a weaker id.
std::expected<std::string, std::string> random_account_id() {
  auto id = base::Uuid::create_v4();
  if (!id) return std::unexpected("no random source: " + id.error());
  return id->to_lower();
}

// The row before a change; a change may not switch the mailbox's provider.
std::expected<AccountRow, std::string> stored_row_of_kind(EmailState& state, const std::string& account_id,
                                                          std::string_view provider) {
  auto row = find_account(state, account_id);
  if (!row) return row;
  if (row->provider != provider) return std::unexpected(std::string("mailbox provider cannot be changed"));
  return row;
}

// The two or three cache writes of one commit, under one hold of the mutex.
std::expected<void, std::string> write_mailbox(EmailState& state, const std::string& id,
                                               const std::optional<AccountRow>& before, std::string_view provider,
                                               std::string_view address, const std::optional<std::string>& since,
                                               const std::vector<std::string>& folders) {
  return state.with_db([&](const cache::Db& db) -> std::expected<void, std::string> {
    // The provider goes only into a new row. For an existing one stored_row_of_kind has already
    // made sure that it is unchanged.
    auto written = before ? cache::update_mailbox(db, id, address, since)
                          : cache::insert_account(db, id, provider, address, since);
    if (!written) return written;
    if (auto f = cache::replace_account_folders(db, id, folders); !f) return f;
    // An earlier (or no) start date means the stored cursors skipped mail
    // the new range wants.
    if (before && before->sync_since && (!since || *since < *before->sync_since)) {
      // Example: with a stored start of "2024-03-01", a new start of "2024-01-01" or none at all
      // clears the cursors, while "2024-05-01" keeps them. The comparison is between texts, so it
      // needs dates whose text order is their time order. A mailbox stored without a start date
      // never gets here.
      return cache::clear_folder_cursors(db, id);
    }
    return {};
  });
}

// Settles the id, saves the secret, writes the rows and reads the status back, in that order.
// Saving the secret first means that no row is written for a mailbox whose credentials could not
// be stored. An account_id means a change to an existing mailbox; without one the id comes from
// new_id if that is set, else from the random source.
Answer store_mailbox(EmailState& state, platform::SecretStore& secrets, const std::optional<std::string>& account_id,
                     const std::optional<AccountRow>& before, std::string_view provider, std::string_view address,
                     const std::optional<EmailSecret>& secret, const std::optional<std::string>& since,
                     const std::vector<std::string>& folders, const std::function<std::string()>& new_id) {
  std::string id;
  if (account_id) {
    id = *account_id;
  } else if (new_id) {
    id = new_id();
  } else {
    auto drawn = random_account_id();
    if (!drawn) return std::unexpected(drawn.error());
    id = std::move(*drawn);
  }
  // The secret is absent only when an existing graph mailbox is changed without a new sign-in;
  // what is stored for it then stays as it is.
  if (secret) {
    if (auto saved = secrets::save(secrets, id, *secret); !saved) return std::unexpected(saved.error());
  }
  if (auto written = write_mailbox(state, id, before, provider, address, since, folders); !written) {
    // A new mailbox whose row could not be written keeps no secret behind.
    if (!account_id) (void)secrets::remove(secrets, id);
    // The caller gets the write error. The result of the removal above is dropped so that it
    // cannot hide the real cause.
    return std::unexpected(written.error());
  }
  return account_status(state, id);
}

}  // namespace


// Enters with_db itself, so it is for callers outside a cache step. Code that already holds a Db
// calls account_lookup directly, as sync_due does.
std::expected<AccountRow, std::string> find_account(EmailState& state, std::string_view account_id) {
  return state.with_db([&](const cache::Db& db) { return account_lookup(db, account_id); });
}

Json account_status_json(const AccountRow& row) {
  Json j;
  j["id"] = row.id;
  j["provider"] = row.provider;
  j["address"] = row.address;
  j["intervalSecs"] = row.interval_secs;
  j["lastSyncAt"] = fw::or_null(row.last_sync_at);
  j["status"] = row.status;
  // A constant, not read from the row: the cache row has no field for a sync in progress.
  j["running"] = false;
  return j;
}

Answer account_status(EmailState& state, std::string_view account_id) {
  auto row = find_account(state, account_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return account_status_json(*row);
}

// Works out host, user name and password for an IMAP login from what was typed, the stored secret
// and the address. A typed password means the secret store is not read, and a blank host is then
// derived from the address. An empty password is allowed only for an existing account and brings
// in the stored secret, which also fills a blank user name or host.
std::expected<LoginParts, std::string> imap_login_parts(platform::SecretStore& secrets, std::string_view address,
                                                        std::string_view host, std::string_view username,
                                                        std::string_view password,
                                                        const std::optional<std::string>& account_id) {
  // Host and user name are trimmed, but the password is kept exactly as typed, since spaces may
  // belong to it. A password of only spaces therefore counts as given.
  LoginParts parts{std::string(base::text::trim(host)), std::string(base::text::trim(username)),
                   std::string(password)};
  if (parts.password.empty()) {
    if (!account_id || account_id->empty()) return std::unexpected(password_required_text());
    auto stored = secrets::load(secrets, *account_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(std::string("mailbox secret is missing"));
    // The secret is a variant over provider kinds; get_if returns null when the account holds
    // another kind, which has no IMAP password to reuse.
    const auto* imap = std::get_if<EmailSecret::Imap>(&(*stored)->value);
    if (!imap) return std::unexpected(std::string("mailbox is not an IMAP account"));
    // The stored password goes only to the server it was stored for.
    const std::string_view stored_host = base::text::trim(imap->host);
    // A blank host passes and takes the stored one below. The comparison is exact, so even a
    // difference in letter case asks for the password again.
    if (!parts.host.empty() && parts.host != stored_host) return std::unexpected(password_required_text());
    parts.password = imap->password;
    if (parts.username.empty()) parts.username = imap->username;
    if (parts.host.empty()) parts.host = stored_host;
  }
  // Checked only now because the stored secret had its chance to fill the gaps first.
  if (parts.username.empty() || parts.password.empty()) return std::unexpected(std::string(kRequired));
  if (parts.host.empty()) {
    auto at = address.find('@');
    // Takes the part between the first and a second "@", if there is one: "a@b@c" gives domain "b"
    // and host "imap.b". An address without "@", or with nothing after it, ends in the error
    // below.
    std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
    domain = domain.substr(0, domain.find('@'));
    if (domain.empty()) return std::unexpected(std::string("mailbox address has no domain"));
    parts.host = "imap." + std::string(domain);
  }
  return parts;
}

Answer list_accounts(EmailState& state) {
  return cache_step(state, [](const cache::Db& db) { return cache::list_accounts(db); },
                    [](std::vector<AccountRow> rows) -> Answer {
                      // Starts as an array so that a cache without accounts answers [] and not
                      // null.
                      Json out = Json::array();
                      for (const auto& row : rows) out.push_back(account_status_json(row));
                      return out;
                    });
}

Answer set_interval(EmailState& state, const std::string& account_id, std::int64_t seconds) {
  // The limit is inclusive: 299 is refused and 300 is accepted, before the cache is touched.
  if (seconds < 300) return std::unexpected(std::string("interval must be at least 300 seconds"));
  return cache_step(state, [&](const cache::Db& db) { return cache::set_interval(db, account_id, seconds); },
                    null_answer);
}

Answer sync_due(EmailState& state, const std::string& account_id, const std::function<std::int64_t()>& now_ms) {
  // The clock is read after the row, within the same hold of the mutex, so the time compared is
  // not older than the row.
  return cache_step(state, [&](const cache::Db& db) { return account_lookup(db, account_id); },
                    [&](AccountRow row) -> Answer { return Json(email::sync_due(row, now_ms())); });
}

Answer list_local_folders(EmailState& state, const std::string& account_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::list_local_folders(db, account_id); },
                    [](std::vector<std::string> folders) -> Answer { return Json(folders); });
}

// The secret goes first. If that fails the cache row stays, so the account is still listed and the
// command can be repeated; the other order could leave credentials behind for an account nobody
// sees.
Answer disconnect(EmailState& state, platform::SecretStore& secrets, const std::string& account_id) {
  if (auto removed = secrets::remove(secrets, account_id); !removed) return std::unexpected(removed.error());
  return cache_step(state, [&](const cache::Db& db) { return cache::delete_account(db, account_id); }, null_answer);
}

// Creates a mailbox or changes an existing one, depending on whether account_id has text. Folders
// and start date are checked before the provider branches, so a bad value is refused before a
// pending sign-in is taken or a secret is written.
Answer commit_mailbox(EmailState& state, platform::SecretStore& secrets, const CommitArgs& args,
                      const std::function<std::string()>& new_id) {
  // The cleaned list is tested, not the one passed in, so entries that cleaning removes do not
  // count as a choice.
  auto folders = cache::clean_folder_ids(args.folder_ids);
  if (folders.empty()) return std::unexpected(std::string("choose at least one folder"));
  auto since = rules::normalize_sync_since(args.sync_since);
  if (!since) return std::unexpected(std::move(since.error()));
  const auto account_id = present(args.account_id);
  const auto pending_id = present(args.pending_id);

  if (args.provider == "imap") {
    std::string address(base::text::trim(args.address));
    // A blank user name is refused here, before imap_login_parts could fill it from the stored
    // secret. That fallback is for its other callers.
    if (address.empty() || base::text::is_blank(args.username)) return std::unexpected(std::string(kRequired));
    auto login = imap_login_parts(secrets, address, args.host, args.username, args.password, account_id);
    if (!login) return std::unexpected(std::move(login.error()));
    // The secret is rebuilt whole. With an empty password field it carries the stored password on,
    // so changing only the folders saves the same password again.
    EmailSecret secret{EmailSecret::Imap{login->username, login->password, login->host}};
    std::optional<AccountRow> before;
    if (account_id) {
      auto row = stored_row_of_kind(state, *account_id, "imap");
      if (!row) return std::unexpected(std::move(row.error()));
      before = std::move(*row);
    }
    return store_mailbox(state, secrets, account_id, before, "imap", address, secret, *since, folders, new_id);
  }
  if (args.provider != "graph") return std::unexpected(std::string("unknown mailbox provider"));

  // Three cases remain: a sign-in alone creates a mailbox, an account alone changes its folders or
  // start date, and both together renew the sign-in of an existing account.
  if (!pending_id && !account_id) return std::unexpected(std::string("microsoft sign-in is missing"));
  std::optional<PendingGraph> signed_in;
  if (pending_id) {
    auto taken = state.pending().take(*pending_id);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // No entry under the id is reported as an expired sign-in; the user has to sign in again.
    if (!*taken) return std::unexpected(std::string("microsoft sign-in expired"));
    signed_in = std::move(*taken);
  }
  std::optional<AccountRow> before;
  if (account_id) {
    auto row = stored_row_of_kind(state, *account_id, "graph");
    if (!row) return std::unexpected(std::move(row.error()));
    before = std::move(*row);
  }
  std::optional<EmailSecret> secret;
  // The address comes from the stored row, or from the new sign-in, which wins when both exist.
  // The check above guarantees that at least one source is there. The address in the arguments is
  // not used for this provider.
  std::string address = before ? before->address : std::string();
  if (signed_in) {
    secret = EmailSecret{signed_in->secret};
    address = signed_in->address;
  }
  return store_mailbox(state, secrets, account_id, before, "graph", address, secret, *since, folders, new_id);
}

// Limit and offset pass through unchecked; the cache query gives absent and negative values their
// meaning.
Answer list_messages(EmailState& state, const std::string& account_id, const std::optional<std::string>& folder,
                     std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return cache_step(state,
                    [&](const cache::Db& db) { return cache::list_messages(db, account_id, folder, limit, offset); },
                    [](MessagePage page) -> Answer { return to_json(page); });
}

// An unknown message answers JSON null, not an error.
Answer get_message(EmailState& state, const std::string& account_id, const std::string& message_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::get_message(db, account_id, message_id); },
                    [](std::optional<MessageDetail> m) -> Answer { return m ? to_json(*m) : Json(nullptr); });
}

Answer list_attachments(EmailState& state, const std::string& account_id, const std::string& message_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::list_attachments(db, account_id, message_id); },
                    [](std::vector<AttachmentSummary> list) -> Answer { return to_json(list); });
}

// Answers with the text form that attachment_as_text makes, not the stored bytes; an empty result
// becomes JSON null.
Answer read_attachment(EmailState& state, const std::string& account_id, const std::string& message_id,
                       std::int64_t ordinal) {
  return cache_step(
      state, [&](const cache::Db& db) { return attachment_as_text(db, account_id, message_id, ordinal); },
      [](std::optional<std::string> text) -> Answer { return fw::or_null(text); });
}

Answer is_ingested(EmailState& state, const std::string& account_id, const std::string& message_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::is_ingested(db, account_id, message_id); },
                    [](bool b) -> Answer { return Json(b); });
}

Answer mark_ingested(EmailState& state, const std::string& account_id, const std::string& message_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::mark_ingested(db, account_id, message_id); },
                    null_answer);
}

// These marks are kept per message id in a table of their own, apart from the classification
// results, which are keyed by content key.
Answer list_classified(EmailState& state, const std::string& account_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::list_classified(db, account_id); },
                    [](std::vector<std::string> ids) -> Answer { return Json(ids); });
}

Answer mark_classified(EmailState& state, const std::string& account_id, const std::string& message_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::mark_classified(db, account_id, message_id); },
                    null_answer);
}

// The lookup uses the content key alone. The snapshot key given to put_classification is stored
// beside the result but is not compared here.
Answer get_classification(EmailState& state, const std::string& account_id, const std::string& content_key) {
  return cache_step(state,
                    [&](const cache::Db& db) { return cache::get_classification(db, account_id, content_key); },
                    [](std::optional<std::string> r) -> Answer { return fw::or_null(r); });
}

// The result is handled as plain text and not parsed, so get_classification returns it as a JSON
// string that the caller must parse.
Answer put_classification(EmailState& state, const std::string& account_id, const std::string& content_key,
                          const std::string& snapshot_key, const std::string& result_json) {
  return cache_step(state,
                    [&](const cache::Db& db) {
                      return cache::put_classification(db, account_id, content_key, snapshot_key, result_json);
                    },
                    null_answer);
}

Answer list_suggestions(EmailState& state, const std::string& account_id) {
  return cache_step(state, [&](const cache::Db& db) { return cache::list_suggestions(db, account_id); },
                    [](std::vector<SuggestionRow> rows) -> Answer { return to_json(rows); });
}

// The table is keyed by account, message and case, so one message can carry several suggestions,
// one for each case.
Answer put_suggestions(EmailState& state, const std::string& account_id, const std::string& message_id,
                       const std::vector<std::pair<std::string, std::string>>& suggestions) {
  return cache_step(
      state, [&](const cache::Db& db) { return cache::replace_suggestions(db, account_id, message_id, suggestions); },
      null_answer);
}

}  // namespace kestrova::email::commands
