#pragma once
// Small decisions several e-mail parts share: the sync-since date and what
// it means for IMAP searches and Graph pages, which folders are offered as
// chosen by default, which vanished cached message a new one revives, and the
// gate that keeps two runs of one account from overlapping.
//
// Everything but RunGate is a pure function, safe on any thread.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::email::rules {

inline constexpr std::string_view kDateError = "sync date must be YYYY-MM-DD";

struct Date {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  bool operator==(const Date&) const = default;
};

// A calendar date of the Gregorian calendar with the year 1970 to 9999.
bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day);

// "2025-7-1", "+2025-07-01": three "-"-separated decimal pieces, each
// optionally led by one "+"; nothing is trimmed.
std::expected<Date, std::string> parse_iso_date(std::string_view text);

// None or blank gives no date; otherwise the canonical "YYYY-MM-DD" of the
// trimmed text.
std::expected<std::optional<std::string>, std::string> normalize_sync_since(
    const std::optional<std::string>& text);

// "ALL", or "SINCE 01-Jul-2025".
std::expected<std::string, std::string> imap_search_criteria(const std::optional<std::string>& since);

// The first ten bytes of `date` compared bytewise with `since`; a date
// shorter than ten bytes passes.
bool received_on_or_after(std::string_view date, std::string_view since);

// False for junk and trash folders (by flag, or by the last path segment's
// name in English or Portuguese), true for every other folder.
bool folder_checked_by_default(std::string_view path, bool junk, bool trash);

// An earlier cached message considered for revival.
struct StoredIdentity {
  std::string provider_message_id;
  std::string message_id;  // "" when the row has none
  std::string sender;
  bool vanished = false;
};

// The provider id of the first vanished identity with the same Message-ID
// (angle brackets, blanks and case aside) and sender (blanks and case aside);
// a blank Message-ID never matches. The view points into `identities`.
std::optional<std::string_view> reconcile_vanished(const std::vector<StoredIdentity>& identities,
                                                   std::string_view message_id, std::string_view sender);

// The accounts whose synchronisation run is under way. Its lock is held for
// one set operation only, during which nothing can fail.
class RunGate {
 public:
  // True when the run may start (and the account is now running).
  bool try_start(std::string_view account);
  // Removes the account; one that is not running is no error.
  void finish(std::string_view account);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> running_;
};

// Full Unicode lower-casing; invalid UTF-8 sequences become U+FFFD first.
std::string unicode_lower(std::string_view text);

}  // namespace kestrova::email::rules
