#pragma once
// The pure pieces of the IMAP transport: the server text split into name and
// port, which UIDs of a folder one run fetches, and how the folder's cursor
// moves afterwards. Nothing here keeps state or does I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/email/records.hpp"

namespace kestrova::email::imap {

inline constexpr std::uint16_t kDefaultPort = 993;

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultPort;
  bool operator==(const HostPort&) const = default;
};

// "host" or "host:port", split at the last colon when what follows is an
// optional "+" and decimal digits of at most 65535; otherwise the whole text
// with port 993. Nothing is trimmed; brackets stay.
HostPort split_host(std::string_view text);

// Inclusive UID ranges the cursor still owes: UIDs between the back-fill UID
// and the highest UID that a run could not take because its budget ran out
// while new mail was arriving.
//
// Stored in the IMAP folder row's delta cursor column (otherwise unused by
// IMAP) as ranges newest first, joined by ",", each "HIGH-LOW" or a single
// "UID" when HIGH equals LOW, for example "110-101,97". An absent cursor means
// no gaps; a text that does not read as ranges counts as none.
struct UidRange {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  bool operator==(const UidRange&) const = default;
};
using Gaps = std::vector<UidRange>;

std::string gaps_text(const Gaps& gaps);
Gaps parse_gaps(const std::optional<std::string>& text);
bool in_gaps(const Gaps& gaps, std::uint32_t uid);

// The UIDs to fetch, walking `uids_desc` (descending, no repeats): a UID is
// taken when it is above `highest`, when there is no back-fill UID yet, when
// it is below the back-fill UID, or when it lies in a gap; the walk stops at
// `remaining` UIDs. So new mail comes first, then the gaps, then the
// back-fill, each newest first.
std::vector<std::uint32_t> pick_uids(const std::vector<std::uint32_t>& uids_desc, std::int64_t highest,
                                     std::optional<std::int64_t> backfill, const Gaps& gaps,
                                     std::size_t remaining);

// Each UID in decimal, in the given order.
std::vector<std::string> uid_texts(const std::vector<std::uint32_t>& uids);
// The texts joined by "," (no spaces, no ranges).
std::string uid_set(const std::vector<std::uint32_t>& uids);

// The folder's cursor after a run took `wanted` (a prefix of the candidates
// of `uids_desc` under `state`): highest and back-fill UIDs move to cover the
// wanted UIDs (back-fill 0 when nothing was wanted), and every candidate left
// behind between the old back-fill UID and the new highest is recorded as a
// gap, so no UID between the two marks is ever skipped.
FolderState advance(const FolderState& state, const std::vector<std::uint32_t>& uids_desc,
                    const std::vector<std::uint32_t>& wanted);

// The cache key of an IMAP message: its folder path, ":", its UID. UIDs are
// unique only within one folder, so the UID alone would let the messages of
// two chosen folders overwrite each other.
std::string provider_message_id(std::string_view folder, std::string_view uid);

// The state a folder continues from: `stored` when its UIDVALIDITY equals the
// server's, otherwise a fresh one with the server's UIDVALIDITY.
FolderState continue_or_restart(const std::optional<FolderState>& stored, std::int64_t uid_validity);

}  // namespace kestrova::email::imap
