/*
 * Holds the decisions around mail synchronisation: from which date to fetch, which folders start
 * out checked, whether a new message is a vanished one come back, and whether an account may start
 * a run. Date input goes through one strict parser, and both the normalised form and the IMAP
 * search term are built from its result. Apart from RunGate, whose set of running accounts is
 * guarded by a mutex, the functions keep no state between calls.
 */
#include "src/email/rules.hpp"

#include "base/text.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <charconv>
#include <limits>

namespace kestrova::email::rules {

namespace {

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool is_leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// One or more decimal digits, optionally after one "+", fitting T.
template <class T>
std::optional<T> read_piece(std::string_view piece) {
  // from_chars does not accept a leading "+", so it is removed first. Only one is: "++5" fails the
  // digit check below.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  // Rejects a minus sign, which from_chars would accept for a signed T.
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Digits too large for T end here as a range error instead of wrapping.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::unexpected<std::string> date_error() { return std::unexpected(std::string(kDateError)); }

// Leading and trailing "<" and ">" in any mix.
std::string_view strip_angles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  // g_utf8_strdown needs valid UTF-8, so malformed bytes are replaced first. This also gives a
  // NUL-terminated copy, which the -1 length below relies on and a string_view does not promise.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

bool valid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, since month 0 or 13 would index outside kDays.
  if (month < 1 || month > 12) return false;
  std::uint32_t length = kDays[month - 1];
  if (month == 2 && is_leap(year)) length = 29;
  if (day < 1 || day > length) return false;
  // The upper limit keeps years to four digits, so formatted dates have a fixed width.
  return year >= 1970 && year <= 9999;
}

// Pieces need not be padded: "2024-1-5" is accepted, while "2024-01" and "2024-01-05-" fail on the
// number of pieces.
std::expected<Date, std::string> parse_iso_date(std::string_view text) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    if (count == pieces.size()) return date_error();  // a fourth piece
    pieces[count++] = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 3) return date_error();
  const auto year = read_piece<std::int32_t>(pieces[0]);
  const auto month = read_piece<std::uint32_t>(pieces[1]);
  const auto day = read_piece<std::uint32_t>(pieces[2]);
  if (!year || !month || !day || !valid_date(*year, *month, *day)) return date_error();
  return Date{*year, *month, *day};
}

// Absent or blank text means no limit and is a success, not an error. Otherwise the date is
// rewritten with padding, so "2024-1-5" becomes "2024-01-05".
std::expected<std::optional<std::string>, std::string> normalize_sync_since(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  const std::string_view trimmed = base::text::trim(*text);
  if (trimmed.empty()) return std::optional<std::string>();
  auto date = parse_iso_date(trimmed);
  if (!date) return std::unexpected(date.error());
  return std::optional<std::string>(fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day));
}

std::expected<std::string, std::string> imap_search_criteria(const std::optional<std::string>& since) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!since) return std::string("ALL");
  const std::string_view trimmed = base::text::trim(*since);
  if (trimmed.empty()) return std::string("ALL");
  auto date = parse_iso_date(trimmed);
  if (!date) return std::unexpected(date.error());
  // For "2024-01-05" this gives "SINCE 05-Jan-2024". The month index is in range because
  // parse_iso_date has validated it.
  return fmt::format("SINCE {:02}-{}-{}", date->day, kMonths[date->month - 1], date->year);
}

// Compares as text, which matches date order only when both sides are padded YYYY-MM-DD: against
// "2024-1-5", the later "2024-01-20" would count as earlier. A date too short to compare lets the
// message through.
bool received_on_or_after(std::string_view date, std::string_view since) {
  if (date.size() < 10) return true;
  return date.substr(0, 10).compare(since) >= 0;
}

bool folder_checked_by_default(std::string_view path, bool junk, bool trash) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "spam",
      "junk",
      "trash",
      "deleted",
      "junk email",
      "deleted items",
      "deleted messages",
      "lixo",
      "lixo eletronico",
      "lixo eletr\u00f3nico",
      "itens excluidos",
      "itens exclu\u00eddos",
      "itens eliminados",
      "correio nao solicitado",
      "correio n\u00e3o solicitado",
  };
  if (junk || trash) return false;
  // Only the last path segment is judged: "INBOX/Spam" is left unchecked, but "Spam/2023" is
  // checked because its segment is "2023".
  const std::size_t cut = path.find_last_of("/.");
  const std::string_view segment = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const std::string name = unicode_lower(base::text::trim(segment));
  for (auto n : kNames)
    if (name == n) return false;
  return true;
}

// Finds the first vanished entry with the same message id and sender, ignoring case, outer spaces
// and angle brackets. The returned view points into identities, so that vector must outlive it.
std::optional<std::string_view> reconcile_vanished(const std::vector<StoredIdentity>& identities,
                                                   std::string_view message_id, std::string_view sender) {
  const std::string wanted_id = unicode_lower(strip_angles(base::text::trim(message_id)));
  // Without this, a message lacking an id would match any vanished entry from the same sender that
  // also lacks one.
  if (wanted_id.empty()) return std::nullopt;
  const std::string wanted_sender = unicode_lower(base::text::trim(sender));
  for (const auto& identity : identities) {
    if (!identity.vanished) continue;
    const auto stored_id = strip_angles(base::text::trim(identity.message_id));
    const auto stored_sender = base::text::trim(identity.sender);
    if (base::text::equals_ignore_ascii_case(stored_id, wanted_id) && base::text::equals_ignore_ascii_case(stored_sender, wanted_sender))
      return std::string_view(identity.provider_message_id);
  }
  return std::nullopt;
}

// Test and insert happen under one lock, so of two simultaneous callers for an account just one
// gets true. That caller must call finish, or later attempts keep returning false.
bool RunGate::try_start(std::string_view account) {
  std::lock_guard lock(mutex_);
  return running_.emplace(account).second;
}

void RunGate::finish(std::string_view account) {
  std::lock_guard lock(mutex_);
  // Finishing an account that is not running does nothing.
  if (auto it = running_.find(account); it != running_.end()) running_.erase(it);
}

}  // namespace kestrova::email::rules
