#pragma once
// The synchronisation of chosen cases: its argument (SyncOptions), the
// "citius-sync" event records, and the index of unread notifications by case
// number.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/secret_store.hpp"
#include "src/citius/client.hpp"
#include "src/command/reply.hpp"
#include "src/citius/events.hpp"
#include "src/citius/notifications.hpp"
#include "src/citius/parties.hpp"

namespace kestrova {
class CommandContext;
}

namespace kestrova::citius {

inline constexpr std::string_view sync_event_name = "citius-sync";
inline constexpr std::string_view sync_log_target = "app_lib::citius::sync";

struct SyncCaseOptions {
  std::string case_id;
  std::string court_case_number;
  std::vector<std::string> known_references;
};

struct SyncOptions {
  bool fetch_unread = false;
  std::vector<SyncCaseOptions> cases;
};

// Object form (keys by name, unknown keys ignored) or array form (by
// position); every field required, none null.
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SyncCaseOptions& out);
base::json::Status json_decode(const base::json::Decoder& d, const base::json::Value& v, SyncOptions& out);

// What a "caseHeader" event carries besides the case; each left out when the
// case page does not show it.
struct CaseHeaderFields {
  std::optional<std::string> court;
  std::optional<std::string> court_section;
  std::optional<std::string> species;
  std::optional<std::string> action_value;
  std::optional<std::string> filed_at;
};

// One history row as a "movement" event carries it.
struct MovementFields {
  std::string reference;
  std::optional<std::string> occurred_at;
  std::string name;
  std::optional<std::string> destination;
  std::optional<std::string> quality;
  std::optional<std::string> party_name;
  bool is_unread = false;
  bool will_fetch_attachments = false;
};

// One "citius-sync" payload: "type" first, then the variant's keys in their
// fixed order; optional keys without a value are left out, never null.
struct SyncEvent {
  nlohmann::ordered_json payload;

  static SyncEvent started();
  static SyncEvent unread_notifications(const std::vector<NotificationRow>& rows);
  static SyncEvent case_started(std::string_view case_id, std::string_view court_case_number);
  static SyncEvent case_skipped(std::string_view case_id, std::string_view reason);
  static SyncEvent case_movements_planned(std::string_view case_id, std::uint32_t total);
  static SyncEvent case_header(std::string_view case_id, const CaseHeaderFields& header);
  static SyncEvent party(std::string_view case_id, const Party& party);
  static SyncEvent movement(std::string_view case_id, const MovementFields& movement);
  static SyncEvent attachment(std::string_view case_id, std::string_view reference, std::uint32_t ordinal,
                              std::string_view name, std::string_view path);
  static SyncEvent warning(std::optional<std::string_view> case_id, std::string_view message);
  static SyncEvent error(std::optional<std::string_view> case_id, std::string_view message);
  static SyncEvent case_finished(std::string_view case_id);
  static SyncEvent done(std::uint32_t cases_processed, std::uint32_t movements_emitted,
                        std::uint32_t attachments_emitted);
};

namespace sync {
// Sends "citius-sync"; a failure is one warning record and nothing else.
void emit(const EventSink& sink, SyncEvent event);
}  // namespace sync

// References of unread notifications by case number: entries in the order
// their number first appeared, numbers compared byte for byte.
using UnreadIndex = std::vector<std::pair<std::string, std::set<std::string>>>;

UnreadIndex index_unread(const std::vector<NotificationRow>& rows);
// The references of every entry whose number is the case's (A-Z folded), or
// either one's part before its first "-".
std::set<std::string> unread_refs_for_case(const UnreadIndex& index, std::string_view court_case_number);

// ---- the run ----

// A directory the run may store into, or the framework's error text.
using CacheDirFn = std::function<std::expected<std::filesystem::path, std::string>()>;

// The cache directory's "citius" folder, created when missing.
Result<std::filesystem::path> citius_attachments_dir(const CacheDirFn& cache_dir);

struct SyncCounters {
  std::uint32_t cases_processed = 0;
  std::uint32_t movements_emitted = 0;
  std::uint32_t attachments_emitted = 0;
};

// What one case needs from the run besides its options.
struct CaseRun {
  const EventSink& sink;
  CitiusClient& client;
  const UnreadIndex& unread;
  const std::filesystem::path& dir;
  bool fetch_unread = false;
  SyncCounters& counters;  // the case adds to the movement and attachment counts
};

// True when the case ran to its end, false when it was skipped (its
// "caseSkipped" sent), or the error that ended it.
Result<bool> sync_one_case(const CaseRun& run, const SyncCaseOptions& options);

// From "started" to "done"; the caller holds the state's lock. Fails, with
// the message the events carried, only when the run stopped before the cases.
Result<void> run_sync(const EventSink& sink, CitiusClient& client, platform::SecretStore& store,
                      const SyncOptions& options, const CacheDirFn& cache_dir);

// Takes the state's lock for the whole run.
Result<void> sync_cases(const EventSink& sink, CitiusState& state, const SyncOptions& options,
                        const CacheDirFn& cache_dir);

// The command table's body.
Reply citius_sync(CommandContext& ctx, SyncOptions options);

}  // namespace kestrova::citius
