#pragma once
// The shared state of the e-mail subsystem: the one cache connection behind
// a mutex with a poison mark, the run gate, and the finished Microsoft
// sign-ins waiting to be committed. One instance lives for the whole process.
//
// The cache is reached only through with_db, which locks, opens the file on
// first use and lends the connection to one step:
//
//   auto page = state.with_db([&](const cache::Db& db) {
//     return cache::list_messages(db, account, folder, limit, offset);
//   });                                   // std::expected<MessagePage, std::string>
//
// A step returns its error as a value. An exception escaping a step (or the
// opening) poisons the mutex for the rest of the process and goes on to the
// caller; every later with_db then fails with base::poisoned_lock_text(). The mutex is not
// re-entrant: a step must never call with_db.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/lock.hpp"
#include "src/email/cache/cache.hpp"
#include "src/email/imap/connection.hpp"
#include "src/email/rules.hpp"
#include "src/email/secrets.hpp"

namespace kestrova::email {

namespace graph {
struct Connection;
}

inline constexpr std::string_view kUnknownPath = "unknown path";
inline constexpr std::string_view kCacheFileName = "email.sqlite";

// The Graph kind of a mailbox secret.
using GraphSecret = EmailSecret::Graph;

// A finished Microsoft sign-in waiting to be committed.
struct PendingGraph {
  std::string address;
  GraphSecret secret;
};

// The application data folder, or the resolver's error text.
using DataDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// The per-user data folder of the application ("unknown path" when it
// cannot be determined).
std::expected<std::filesystem::path, std::string> default_data_dir();

// The pending sign-ins by pending id (matched exactly), memory only. Each
// call holds the lock for one insertion or removal; once a holder has failed
// inside, every call answers base::poisoned_lock_text().
class PendingSignIns {
 public:
  std::expected<void, std::string> insert(std::string id, PendingGraph entry);
  // The entry taken out of the map, or none when the id is not there.
  std::expected<std::optional<PendingGraph>, std::string> take(std::string_view id);

 private:
  base::PoisonMutex<std::unordered_map<std::string, PendingGraph>> entries_;
};

class EmailState {
 public:
  // Empty: no connection, clear poison mark, empty gate, no sign-ins.
  // Opens nothing and resolves no path.
  static EmailState create();
  static EmailState create(DataDirResolver data_dir);
  // With the secret store that holds the mailboxes' secrets.
  static EmailState create(DataDirResolver data_dir, std::shared_ptr<platform::SecretStore> secrets);
  // With how the Microsoft services are reached (tests: a fake server).
  static EmailState create(DataDirResolver data_dir, std::shared_ptr<platform::SecretStore> secrets,
                           std::shared_ptr<const graph::Connection> graph);

  EmailState(EmailState&&) noexcept = default;
  EmailState& operator=(EmailState&&) noexcept = default;

  // Runs `step` (a function of const cache::Db& returning
  // std::expected<T, std::string>) under the cache mutex and returns its
  // result unchanged; the poison text, the resolver's text or the opening's
  // text come back in the same type.
  template <class Step>
  auto with_db(Step&& step) -> std::invoke_result_t<Step, const cache::Db&> {
    using R = std::invoke_result_t<Step, const cache::Db&>;
    auto slot = shared_->db.lock();
    if (!slot) return R(std::unexpect, base::poisoned_lock_text());
    // An exception from the opening or the step unwinds through `slot`,
    // which marks the mutex poisoned.
    if (auto opened = ensure_open(**slot); !opened) return R(std::unexpect, std::move(opened.error()));
    return std::forward<Step>(step)(***slot);
  }

  rules::RunGate& gate() { return shared_->gate; }
  PendingSignIns& pending() { return shared_->pending; }
  // The mailbox secrets' store; only a state made with one has it.
  platform::SecretStore& secrets() { return *shared_->secrets; }
  // How the Microsoft services are reached; null: the build's settings.
  const std::shared_ptr<const graph::Connection>& graph_connection() const { return shared_->graph; }

  // How IMAP connections are made: time-outs, and the test roots of a test
  // build (the product never sets any).
  const imap::Options& imap_options() const { return shared_->imap; }
  void set_imap_options(imap::Options options) { shared_->imap = std::move(options); }

  // Whether a connection is kept; opens nothing.
  bool connected();

 private:
  struct Shared {
    base::PoisonMutex<std::optional<cache::Db>> db;
    DataDirResolver data_dir;
    rules::RunGate gate;
    PendingSignIns pending;
    std::shared_ptr<platform::SecretStore> secrets;
    imap::Options imap;
    std::shared_ptr<const graph::Connection> graph;
  };
  explicit EmailState(DataDirResolver data_dir);
  // Opens the cache into the slot when it is empty; the caller holds the lock.
  std::expected<void, std::string> ensure_open(std::optional<cache::Db>& slot);

  std::unique_ptr<Shared> shared_;
};

// Steps of the commands that do more than call one cache service.

// The account whose id equals `account` byte for byte, or "mailbox not found".
cache::Result<AccountRow> account_lookup(const cache::Db& db, std::string_view account);

// Whether the account's next run is due at `now_ms`: never synchronised, or
// now - last >= interval * 1000, both computed saturating at the 64-bit limits.
bool sync_due(const AccountRow& row, std::int64_t now_ms);

// The account lookup and the due test against the current time.
cache::Result<bool> sync_due_step(const cache::Db& db, std::string_view account);

// The attachment's bytes as standard Base64, or none when it is not stored.
cache::Result<std::optional<std::string>> attachment_as_text(const cache::Db& db, std::string_view account,
                                                             std::string_view id, std::int64_t ordinal);

}  // namespace kestrova::email
