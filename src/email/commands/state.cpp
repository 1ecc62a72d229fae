/*
 * Builds the e-mail state around one heap-allocated Shared block and supplies steps that commands
 * run on the cache. A new state holds its folder resolver but no connection; the first with_db
 * call opens the cache through ensure_open, and the connection then stays in the slot for later
 * calls. Pending sign-ins sit behind a mutex of their own, so handling them does not wait for a
 * cache step. The free functions taking a cache::Db expect it already open and belong inside a
 * with_db step.
 */
#include "src/email/commands/state.hpp"

#include "base/crypto.hpp"
#include "platform/paths.hpp"
#include "src/email/errors.hpp"

#include <limits>

namespace kestrova::email {

namespace {

// The built-in reports overflow where a plain subtraction would be undefined. The result can pass
// the upper limit only when b is negative and the lower one only when b is positive, so the sign
// of b picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_data_dir() { return platform::UserDirs().app_data_dir(); }

// A second sign-in under the same id replaces the first, secret included.
std::expected<void, std::string> PendingSignIns::insert(std::string id, PendingGraph entry) {
  auto map = entries_.lock();
  if (!map) return std::unexpected(base::poisoned_lock_text());
  (*map)->insert_or_assign(std::move(id), std::move(entry));
  return {};
}

std::expected<std::optional<PendingGraph>, std::string> PendingSignIns::take(std::string_view id) {
  auto map = entries_.lock();
  if (!map) return std::unexpected(base::poisoned_lock_text());
  auto it = (*map)->find(std::string(id));
  if (it == (*map)->end()) return std::optional<PendingGraph>();
  // The entry is moved out and erased under one lock, so two callers with the same id cannot both
  // receive the secret.
  std::optional<PendingGraph> out(std::move(it->second));
  (*map)->erase(it);
  return out;
}

EmailState::EmailState(DataDirResolver data_dir) : shared_(std::make_unique<Shared>()) {
  shared_->data_dir = std::move(data_dir);
}

EmailState EmailState::create() { return EmailState(default_data_dir); }
EmailState EmailState::create(DataDirResolver data_dir) { return EmailState(std::move(data_dir)); }
EmailState EmailState::create(DataDirResolver data_dir, std::shared_ptr<platform::SecretStore> secrets) {
  EmailState state(std::move(data_dir));
  state.shared_->secrets = std::move(secrets);
  return state;
}

EmailState EmailState::create(DataDirResolver data_dir, std::shared_ptr<platform::SecretStore> secrets,
                              std::shared_ptr<const graph::Connection> graph) {
  EmailState state = create(std::move(data_dir), std::move(secrets));
  state.shared_->graph = std::move(graph);
  return state;
}

// An error from the resolver or the opening leaves the slot empty, so the next with_db call tries
// both again.
std::expected<void, std::string> EmailState::ensure_open(std::optional<cache::Db>& slot) {
  if (slot) return {};
  auto dir = shared_->data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto db = cache::open(*dir / kCacheFileName);
  if (!db) return std::unexpected(std::move(db.error()));
  slot.emplace(std::move(*db));
  return {};
}

// A poisoned mutex answers false too, even when the slot still holds a connection.
bool EmailState::connected() {
  auto slot = shared_->db.lock();
  return slot && (*slot)->has_value();
}

cache::Result<AccountRow> account_lookup(const cache::Db& db, std::string_view account) {
  auto rows = cache::list_accounts(db);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows)
    if (row.id == account) return std::move(row);
  return std::unexpected(mailbox_not_found_text());
}

// The interval is in seconds and the times in milliseconds: with an interval of 300 and a last run
// at 1,000,000, the account is due from 1,300,000 on.
bool sync_due(const AccountRow& row, std::int64_t now) {
  if (!row.last_sync_at) return true;
  return saturating_sub(now, *row.last_sync_at) >= saturating_mul(row.interval_secs, 1000);
}

cache::Result<bool> sync_due_step(const cache::Db& db, std::string_view account) {
  auto row = account_lookup(db, account);
  if (!row) return std::unexpected(row.error());
  return sync_due(*row, cache::now_unix_ms());
}

// The outer error means the read failed and the inner none that nothing is stored; a stored
// attachment of zero bytes gives an empty string instead.
cache::Result<std::optional<std::string>> attachment_as_text(const cache::Db& db, std::string_view account,
                                                             std::string_view id, std::int64_t ordinal) {
  auto bytes = cache::read_attachment(db, account, id, ordinal);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  return std::optional<std::string>(base::base64_encode(**bytes));
}

}  // namespace kestrova::email
