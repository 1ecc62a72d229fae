/*
 * Decides which UIDs of a folder to fetch and moves the folder's cursor afterwards. The cursor is
 * a highest UID, a back-fill UID and a list of gaps stored as text; pick_uids chooses against it
 * and advance computes its successor. Both walk the same descending listing and ask is_candidate,
 * and advance depends on that agreement to tell taken UIDs from those left behind.
 */
#include "src/email/imap/uids.hpp"

#include <algorithm>
#include <charconv>

namespace kestrova::email::imap {
namespace {

// UIDs are widened to 64 bits to compare with the signed marks. A back-fill of 0 makes the third
// test false for every UID, leaving new mail and gaps.
bool is_candidate(std::uint32_t uid, std::int64_t highest, std::optional<std::int64_t> backfill, const Gaps& gaps) {
  const auto wide = static_cast<std::int64_t>(uid);
  return wide > highest || !backfill || wide < *backfill || in_gaps(gaps, uid);
}

std::optional<std::uint32_t> read_uid(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

HostPort split_host(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(text), kDefaultPort};
  std::string_view port = text.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {std::string(text), kDefaultPort};
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + std::uint32_t(c - '0');
    // Checked after each digit, so value stays far below 32-bit overflow however long the digit
    // run is.
    if (value > 65535) return {std::string(text), kDefaultPort};
  }
  return {std::string(text.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

std::string gaps_text(const Gaps& gaps) {
  std::string out;
  for (const auto& g : gaps) {
    if (!out.empty()) out += ',';
    out += std::to_string(g.high);
    if (g.low != g.high) out += '-' + std::to_string(g.low);
  }
  return out;
}

Gaps parse_gaps(const std::optional<std::string>& text) {
  Gaps gaps;
  if (!text || text->empty()) return gaps;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    const auto dash = item.find('-');
    auto high = read_uid(item.substr(0, dash));
    auto low = dash == std::string_view::npos ? high : read_uid(item.substr(dash + 1));
    // One bad item discards the whole list, including ranges already read: "9-5,x", "5-9" and a
    // trailing comma all give no gaps.
    if (!high || !low || *low > *high) return {};
    gaps.push_back({*high, *low});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return gaps;
}

bool in_gaps(const Gaps& gaps, std::uint32_t uid) {
  return std::any_of(gaps.begin(), gaps.end(), [&](const UidRange& g) { return uid >= g.low && uid <= g.high; });
}

// With highest 8, back-fill 5, a gap at 7 and room for 4, the listing 10 down to 1 gives 10, 9, 7,
// 4.
std::vector<std::uint32_t> pick_uids(const std::vector<std::uint32_t>& uids_desc, std::int64_t highest,
                                     std::optional<std::int64_t> backfill, const Gaps& gaps,
                                     std::size_t remaining) {
  std::vector<std::uint32_t> picked;
  for (std::uint32_t uid : uids_desc) {
    if (picked.size() >= remaining) break;
    if (is_candidate(uid, highest, backfill, gaps)) picked.push_back(uid);
  }
  return picked;
}

std::vector<std::string> uid_texts(const std::vector<std::uint32_t>& uids) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (auto uid : uids) out.push_back(std::to_string(uid));
  return out;
}

std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (const auto& text : uid_texts(uids)) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

FolderState advance(const FolderState& state, const std::vector<std::uint32_t>& uids_desc,
                    const std::vector<std::uint32_t>& wanted) {
  FolderState next = state;
  const Gaps old_gaps = parse_gaps(state.delta_cursor);
  // An empty wanted counts as nothing left to fetch, whatever made it empty: the back-fill closes
  // and the recorded gaps are dropped.
  if (wanted.empty()) {
    next.backfill_uid = 0;
    next.delta_cursor.reset();
    return next;
  }
  const auto [low, high] = std::minmax_element(wanted.begin(), wanted.end());
  next.highest_uid = std::max<std::int64_t>(state.highest_uid, *high);
  next.backfill_uid = state.backfill_uid ? std::min<std::int64_t>(*state.backfill_uid, *low) : std::int64_t(*low);

  // Candidates past the wanted prefix that lie above the old back-fill UID
  // would fall between the marks: they become gaps. Runs of them that are
  // adjacent in the folder's listing form one range, so a range never covers
  // a UID already requested.
  Gaps gaps;
  std::size_t taken = 0;
  bool in_run = false;
  for (std::uint32_t uid : uids_desc) {
    const bool candidate = is_candidate(uid, state.highest_uid, state.backfill_uid, old_gaps);
    bool owed = false;
    if (candidate) {
      // Taken UIDs are recognised by count, not by value, so wanted must be the first candidates
      // under this same state and listing. With marks 100 and 50, listing 105 to 40 and wanted
      // 105, 104, the UIDs 103 to 101 become "103-101".
      if (taken < wanted.size()) {
        ++taken;
      } else {
        // Leftovers below the old back-fill UID need no gap, as the back-fill still reaches them.
        // On a first run there is no old mark, and the leftovers all lie below the new one.
        owed = state.backfill_uid && static_cast<std::int64_t>(uid) > *state.backfill_uid;
      }
    }
    if (owed) {
      if (in_run) {
        gaps.back().low = uid;
      } else {
        gaps.push_back({uid, uid});
      }
    }
    // Any UID that is not owed ends the run, so the next owed one opens a new range.
    in_run = owed;
  }
  if (gaps.empty()) {
    next.delta_cursor.reset();
  } else {
    next.delta_cursor = gaps_text(gaps);
  }
  return next;
}

std::string provider_message_id(std::string_view folder, std::string_view uid) {
  std::string id(folder);
  id += ':';
  id += uid;
  return id;
}

// UIDs lose their meaning when UIDVALIDITY changes, so the old marks and gaps must not carry over.
// A stored state without a UIDVALIDITY also restarts.
FolderState continue_or_restart(const std::optional<FolderState>& stored, std::int64_t uid_validity) {
  if (stored && stored->uid_validity && *stored->uid_validity == uid_validity) return *stored;
  FolderState fresh;
  fresh.uid_validity = uid_validity;
  return fresh;
}

}  // namespace kestrova::email::imap
