/*
 * Holds the shared e-mail state and the small steps that work on its cache database. The database
 * is opened on first need by ensure_open, in the folder the resolver names, and then kept in the
 * shared block. PoisonableLock guards shared data and refuses new holders once one has left by an
 * exception; the pending sign-ins use a lock of this kind too. The free functions take an already
 * open database and decide whether an account is due or fetch its data.
 */
#include "src/email/state.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>

namespace kestrova::email {

namespace {

constexpr std::string_view kBundleId = "tech.morvane.kestrova";

// Clamps instead of wrapping. Overflow needs operands of opposite sign, so b alone tells the
// direction: max - (-1) gives max, min - 1 gives min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A zero factor cannot overflow, so past the check the signs alone decide: different signs clamp
// to min, equal signs to max.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// A relative or empty variable counts as unset, so the result does not depend on the working
// directory. With only HOME=/home/u the folder is /home/u/.local/share/tech.morvane.kestrova.
std::expected<std::filesystem::path, std::string> default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kBundleId;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share" / kBundleId;
  return std::unexpected(std::string(kUnknownPath));
}

// The count is taken at the start because a Hold may be created while another exception is already
// unwinding: with 1 then and 1 at the end, the lock is not poisoned.
PoisonableLock::Hold::Hold(PoisonableLock* lock) : lock_(lock), uncaught_(std::uncaught_exceptions()) {}

PoisonableLock::Hold::~Hold() {
  if (!lock_) return;
  // More exceptions in flight than when the lock was taken: the holder is
  // leaving by unwinding, so what it guarded may be half-done.
  if (std::uncaught_exceptions() > uncaught_) lock_->poisoned_ = true;
  // The flag is set before this unlock, so the next holder is sure to see it.
  lock_->mutex_.unlock();
}

std::expected<PoisonableLock::Hold, std::string> PoisonableLock::acquire() {
  mutex_.lock();
  // No Hold exists yet on this path, so the mutex has to be released by hand.
  if (poisoned_) {
    mutex_.unlock();
    return std::unexpected(std::string(kPoisoned));
  }
  return Hold(this);
}

// Locks the mutex directly, since acquire would fail in the very case this has to report.
bool PoisonableLock::poisoned() const {
  std::lock_guard l(mutex_);
  return poisoned_;
}

std::expected<void, std::string> PendingSignIns::insert(std::string id, PendingGraph entry) {
  auto hold = lock_.acquire();
  if (!hold) return std::unexpected(std::move(hold.error()));
  entries_.insert_or_assign(std::move(id), std::move(entry));
  return {};
}

// Finding and erasing happen under one hold, so two callers with the same id cannot both get the
// entry. An unknown or already taken id gives an empty optional, not an error.
std::expected<std::optional<PendingGraph>, std::string> PendingSignIns::take(std::string_view id) {
  auto hold = lock_.acquire();
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::optional<PendingGraph>();
  std::optional<PendingGraph> out(std::move(it->second));
  entries_.erase(it);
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

// Takes no lock itself, whereas connected reads db under shared_->lock, so the caller has to hold
// that lock. A failure leaves db empty, and the next call resolves the folder and tries again.
std::expected<void, std::string> EmailState::ensure_open() {
  if (shared_->db) return {};
  auto dir = shared_->data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto db = cache::open(*dir / kCacheFileName);
  if (!db) return std::unexpected(std::move(db.error()));
  shared_->db.emplace(std::move(*db));
  return {};
}

bool EmailState::connected() {
  auto hold = shared_->lock.acquire();
  return hold && shared_->db.has_value();
}

cache::Result<AccountRow> account_lookup(const cache::Db& db, std::string_view account) {
  auto rows = cache::list_accounts(db);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows)
    if (row.id == account) return std::move(row);
  return std::unexpected(std::string("mailbox not found"));
}

// Times are in milliseconds and the interval in seconds. Last sync at 1,000,000 with an interval
// of 300 is due from 1,300,000 on; an account that never synced is due at once.
bool sync_due(const AccountRow& row, std::int64_t now) {
  if (!row.last_sync_at) return true;
  return saturating_sub(now, *row.last_sync_at) >= saturating_mul(row.interval_secs, 1000);
}

cache::Result<bool> sync_due_step(const cache::Db& db, std::string_view account) {
  auto row = account_lookup(db, account);
  if (!row) return std::unexpected(row.error());
  return sync_due(*row, now_ms());
}

cache::Result<std::optional<std::string>> attachment_as_text(const cache::Db& db, std::string_view account,
                                                             std::string_view id, std::int64_t ordinal) {
  auto bytes = cache::read_attachment(db, account, id, ordinal);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>();
  return std::optional<std::string>(base64_standard(**bytes));
}

}  // namespace kestrova::email
