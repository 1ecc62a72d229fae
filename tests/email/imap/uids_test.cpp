/*
 * Checks the cursor arithmetic of a folder sync on plain values, along with host splitting.
 * continue_or_restart first decides whether a stored state still applies. pick_uids then chooses
 * from the search result, highest first, what to fetch within a budget, and advance turns the same
 * list and choice into the next state. New mail that did not fit travels between runs as text in
 * delta_cursor, written by gaps_text and read by parse_gaps.
 */
#include "src/email/imap/uids.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace kestrova::email::imap {
namespace {

// Counts down with both ends included. The test for 0 matters when to is 0: an unsigned u is never
// below 0, so the loop would wrap around and not end.
std::vector<std::uint32_t> down(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = from; u >= to && u != 0; --u) out.push_back(u);
  return out;
}

std::vector<std::uint32_t> cat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SplitHost, Table) {
  // The text after the last colon is the port if it reads as a number up to 65535; "::1" therefore
  // splits into ":" and 1. Otherwise the whole text stays the host, colon included, with port 993.
  // Spaces and brackets are kept.
  const struct {
    std::string text;
    HostPort want;
  } cases[] = {
      {"server", {"server", 993}},        {"server:143", {"server", 143}},   {"server:+143", {"server", 143}},
      {"server:00993", {"server", 993}},  {"server:0", {"server", 0}},       {"server:", {"server:", 993}},
      {"server:65536", {"server:65536", 993}}, {"server:abc", {"server:abc", 993}}, {"server:-1", {"server:-1", 993}},
      {"server:+", {"server:+", 993}},    {"a:b:143", {"a:b", 143}},         {"[::1]:993", {"[::1]", 993}},
      {"::1", {":", 1}},                  {"", {"", 993}},                   {" server ", {" server ", 993}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host(c.text), c.want) << c.text;
}

TEST(PickUids, TableOfTenDownToOne) {
  const auto uids = down(10, 1);
  // The fields are the arguments of pick_uids: highest UID seen, back-fill position, budget. With
  // 8, 5 and 3, UIDs 10 and 9 are new and 4 is the next below 5, while 8 to 5 count as done. A
  // back-fill of 0 is finished; nullopt means not begun.
  const struct {
    std::int64_t h;
    std::optional<std::int64_t> b;
    std::size_t n;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {0, std::nullopt, 3, {10, 9, 8}},
      {8, 5, 3, {10, 9, 4}},
      {8, 5, 10, {10, 9, 4, 3, 2, 1}},
      {10, 0, 5, {}},
      {10, 1, 5, {}},
      {8, 5, 0, {}},
      {0, std::nullopt, 0, {}},
      {0, std::nullopt, 1, {10}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_uids(uids, c.h, c.b, {}, c.n), c.want) << c.h << " " << c.n;
}

TEST(PickUids, GapsComeAfterNewMailAndBeforeTheBackfill) {
  const auto uids = down(160, 1);
  const Gaps gaps = {{110, 101}, {95, 95}};
  // Ten new UIDs and the ten of the first gap use up the budget of 20. With 23, the single UID 95
  // comes next, then 60 and 59 from below the back-fill position 61.
  EXPECT_EQ(pick_uids(uids, 150, 61, gaps, 20), cat(cat(down(160, 151), down(110, 101)), {}));
  EXPECT_EQ(pick_uids(uids, 150, 61, gaps, 23), cat(cat(cat(down(160, 151), down(110, 101)), {95}), {60, 59}));
}

TEST(UidSet, DecimalTextsJoinedWithoutRanges) {
  EXPECT_EQ(uid_texts({1207, 1205, 7}), (std::vector<std::string>{"1207", "1205", "7"}));
  EXPECT_EQ(uid_set({1207, 1205, 7}), "1207,1205,7");
  EXPECT_EQ(uid_set({4294967295u}), "4294967295");
}

TEST(GapsText, RoundTripsAndRefusesWhatIsNotRanges) {
  EXPECT_EQ(gaps_text({{110, 101}, {95, 95}}), "110-101,95");
  EXPECT_EQ(parse_gaps(std::string("110-101,95")), (Gaps{{110, 101}, {95, 95}}));
  EXPECT_EQ(parse_gaps(std::nullopt), Gaps{});
  // One bad piece makes the whole text count as no gaps: "1,,2" does not keep 1 and 2. Ranges run
  // from high to low, so "101-110" is refused, and 4294967296 is one more than 32 bits hold.
  for (const char* bad : {"x", "101-110", "1,,2", "-3", "4294967296", "+5", "5-"})
    EXPECT_EQ(parse_gaps(std::string(bad)), Gaps{}) << bad;
}

// The walk of the folder's cursor over runs, as the sync applies it:
// (search result, state) -> wanted, next state.
struct Run {
  std::vector<std::uint32_t> wanted;
  FolderState state;
};
// Nothing is fetched in between: advance gets the wanted list straight from pick_uids, with the
// same state and search result.
Run run(const std::vector<std::uint32_t>& uids, const FolderState& s, std::size_t n) {
  auto wanted = pick_uids(uids, s.highest_uid, s.backfill_uid, parse_gaps(s.delta_cursor), n);
  return {wanted, advance(s, uids, wanted)};
}

TEST(Advance, FirstRunsFollowTheNewestThenTheBackfill) {
  FolderState s{7, 0, std::nullopt, std::nullopt};
  auto first = run(down(100, 1), s, 40);
  EXPECT_EQ(first.wanted, down(100, 61));
  EXPECT_EQ(first.state, (FolderState{7, 100, 61, std::nullopt}));
  auto second = run(down(105, 1), first.state, 40);
  EXPECT_EQ(second.wanted, cat(down(105, 101), down(60, 26)));
  EXPECT_EQ(second.state, (FolderState{7, 105, 26, std::nullopt}));
}

TEST(Advance, NothingWantedEndsTheBackfillAndLaterMailStillComes) {
  auto none = run({}, FolderState{7, 100, 61, std::nullopt}, 40);
  EXPECT_TRUE(none.wanted.empty());
  EXPECT_EQ(none.state, (FolderState{7, 100, 0, std::nullopt}));
  // 101 is above the highest UID 100. 50 is older mail, and with the back-fill at 0 it is no
  // longer asked for.
  auto later = run({101, 50}, none.state, 40);
  EXPECT_EQ(later.wanted, (std::vector<std::uint32_t>{101}));
  EXPECT_EQ(later.state, (FolderState{7, 101, 0, std::nullopt}));
}

TEST(Advance, NewMailBeyondTheBudgetIsOwedAsAGapUntilFetched) {
  // Fifty UIDs are new and forty fit, so 110 to 101 are owed. The back-fill got no budget and
  // stays at 61.
  auto cut = run(down(150, 1), FolderState{7, 100, 61, std::nullopt}, 40);
  EXPECT_EQ(cut.wanted, down(150, 111));
  EXPECT_EQ(cut.state, (FolderState{7, 150, 61, std::string("110-101")}));
  // The ten owed UIDs come first and clear the gap; the other five of the budget take the
  // back-fill from 60 to 56.
  auto next = run(down(150, 1), cut.state, 15);
  EXPECT_EQ(next.wanted, cat(down(110, 101), down(60, 56)));
  EXPECT_EQ(next.state, (FolderState{7, 150, 56, std::nullopt}));
  // A gap partly fetched shrinks; one with holes keeps only what exists.
  auto part = run(down(150, 1), cut.state, 4);
  EXPECT_EQ(part.state.delta_cursor, std::string("106-101"));
  // Five UIDs lie above 100 and two are taken, 150 and 140. The rest, 130, 108 and 104, become one
  // range whose ends are UIDs that exist, not 139-101.
  std::vector<std::uint32_t> holes = {150, 140, 130, 108, 104, 100, 61, 60};
  auto owed = run(holes, FolderState{7, 100, 61, std::nullopt}, 2);
  EXPECT_EQ(owed.state.delta_cursor, std::string("130-104"));
  // After the back-fill finished, overflowing new mail is owed the same way.
  auto finished = run(down(200, 1), FolderState{7, 150, 0, std::nullopt}, 10);
  EXPECT_EQ(finished.state, (FolderState{7, 200, 0, std::string("190-151")}));
}

TEST(Advance, AWantedUidTheServerDidNotReturnStillCounts) {
  // advance looks at what was asked for, not at what came back.
  auto r = run({5, 4, 3}, FolderState{1, 0, std::nullopt, std::nullopt}, 2);
  // 5 and 4 were asked for, so the highest is 5 and the back-fill stands at 4. A message that
  // vanished before the fetch is not asked for again and again.
  EXPECT_EQ(r.state, (FolderState{1, 5, 4, std::nullopt}));
}

TEST(ContinueOrRestart, UidValidityDecides) {
  const FolderState stored{7, 100, 61, std::string("90-80")};
  EXPECT_EQ(continue_or_restart(stored, 7), stored);
  const FolderState fresh{8, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(continue_or_restart(stored, 8), fresh);
  EXPECT_EQ(continue_or_restart(std::nullopt, 8), fresh);
  // A state stored without a UIDVALIDITY cannot be matched to the folder, so it restarts. A stored
  // 0 is a value like the others and continues when the server's is 0 too.
  EXPECT_EQ(continue_or_restart(FolderState{std::nullopt, 100, 61, std::nullopt}, 8), fresh);
  EXPECT_EQ(continue_or_restart(FolderState{0, 5, 1, std::nullopt}, 0), (FolderState{0, 5, 1, std::nullopt}));
}

}  // namespace
}  // namespace kestrova::email::imap
