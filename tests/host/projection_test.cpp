// Merging fetched listings into the projection, and its file form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "KestrovaFileProviderHost/sync_projection.hpp"

namespace kestrova::host {
namespace {

// The name is whatever follows the first colon. For an id without one, find returns npos, and npos
// + 1 wraps to 0, so the whole id is used. Revision and size stay empty, as for a directory.
SyncItem dir(const std::string& id, const std::string& parent) {
  return SyncItem{id, parent, id.substr(id.find(':') + 1), "folder", "t", std::nullopt, std::nullopt, true, {}, {}};
}
// The default revision makes two calls with the same ids compare equal, which the
// unchanged-listing tests need. Passing another revision yields a changed item.
SyncItem doc(const std::string& id, const std::string& parent, const std::string& rev = "r1") {
  return SyncItem{id, parent, id.substr(id.find(':') + 1), "document", "t", rev, 3, true, {}, {}};
}
// Items are keyed by their own id, and emplace keeps the first of two with the same id.
SyncListing listing(std::initializer_list<SyncItem> items, std::optional<std::string> checkpoint = "k") {
  SyncListing l;
  for (const auto& i : items) l.items.emplace(i.id, i);
  l.checkpoint = std::move(checkpoint);
  return l;
}
// Turns a braced list into a vector for comparison. The call's parentheses also keep the list's
// commas from splitting the arguments of EXPECT_EQ.
std::vector<SyncChange> changes(std::initializer_list<SyncChange> c) { return c; }

TEST(SyncProjectionTest, JournalsNewItemsFromSerialOneInIdOrderAndNothingForAnUnchangedListing) {
  SyncProjection p = SyncProjection::create("scope").value();
  // The items are given out of order on purpose. Serials follow the ids, so document:b gets 1,
  // document:c gets 2 and folder:a gets 3.
  p.replace({{"root", listing({doc("document:c", "root"), dir("folder:a", "root"), doc("document:b", "root")})}});
  EXPECT_EQ(p.journal, changes({{1, "document:b", "root"}, {2, "document:c", "root"}, {3, "folder:a", "root"}}));
  EXPECT_EQ(p.serial, 3u);

  // The same items fetched again must add no entry and leave the serial alone, or every refresh
  // would look like a change to whoever reads the journal.
  p.replace({{"root", listing({doc("document:c", "root"), dir("folder:a", "root"), doc("document:b", "root")})}});
  EXPECT_EQ(p.serial, 3u);
  EXPECT_EQ(p.journal.size(), 3u);
}

TEST(SyncProjectionTest, AMoveBetweenTwoFetchedListingsGivesTwoEntriesWithOneSerial) {
  SyncProjection p = SyncProjection::create("scope").value();
  p.replace({{"root", listing({dir("folder:a", "root"), dir("folder:b", "root")})},
             {"folder:a", listing({doc("document:x", "folder:a")})},
             {"folder:b", listing({})}});
  const uint64_t before = p.serial;
  // The root listing is left out and stays in place: replace merges the given listings into those
  // held. Both ends of the move are in one call, so it is seen as a single change, with serial 3
  // going to 4.
  p.replace({{"folder:a", listing({})}, {"folder:b", listing({doc("document:x", "folder:b")})}});
  ASSERT_EQ(p.serial, before + 1);
  // One entry names the container the document left and one the container it entered, so both can
  // be refreshed. Sharing a serial means the two must not be separated when the journal is cut.
  EXPECT_EQ(std::vector<SyncChange>(p.journal.end() - 2, p.journal.end()),
            changes({{before + 1, "document:x", "folder:a"}, {before + 1, "document:x", "folder:b"}}));
}

TEST(SyncProjectionTest, AChangedItemInTheSameContainerGivesOneEntry) {
  SyncProjection p = SyncProjection::create("scope").value();
  p.replace({{"root", listing({doc("document:x", "root", "r1")})}});
  p.replace({{"root", listing({doc("document:x", "root", "r2")})}});
  // Item and container are unchanged and only the revision differs, so a single entry is enough;
  // there is no second container to tell.
  EXPECT_EQ(p.journal.back(), (SyncChange{2, "document:x", "root"}));
  EXPECT_EQ(p.journal.size(), 2u);
}

TEST(SyncProjectionTest, UnreachableListingsAreDroppedInTheSameCall) {
  SyncProjection p = SyncProjection::create("scope").value();
  // No item reachable from root leads to folder:elsewhere, so its listing goes before the journal
  // is written, and document:y gets no entry at all.
  p.replace({{"root", listing({dir("folder:a", "root")})}, {"folder:elsewhere", listing({doc("document:y", "x")})}});
  EXPECT_FALSE(p.listings.contains("folder:elsewhere"));
  EXPECT_EQ(p.journal, changes({{1, "folder:a", "root"}}));
}

TEST(SyncProjectionTest, WithoutARootListingEverythingElseGoesAndIsJournalledAsRemoved) {
  SyncProjection p = SyncProjection::create("scope").value();
  // The listing is planted directly, because replace would drop it at once for want of a root.
  p.listings["folder:a"] = listing({doc("document:y", "folder:a")});
  // With no root nothing is reachable, even though this call brings no listings. The removal is
  // journalled under the container that held the item, in the same form as an addition.
  p.replace({});
  EXPECT_TRUE(p.listings.empty());
  EXPECT_EQ(p.journal, changes({{1, "document:y", "folder:a"}}));
}

TEST(SyncProjectionTest, ADirectoryThatDisappearsTakesEverythingBelowIt) {
  SyncProjection p = SyncProjection::create("scope").value();
  p.replace({{"root", listing({dir("folder:a", "root")})},
             {"folder:a", listing({dir("folder:b", "folder:a")})},
             {"folder:b", listing({doc("document:z", "folder:b")})}});
  const uint64_t s = p.serial;
  // Only root is fetched, now empty. The listings of folder:a and folder:b become unreachable and
  // their contents count as removed. With s = 3 the entries get serials 4, 5 and 6 in id order,
  // not tree order, each with the container the item was last in.
  p.replace({{"root", listing({})}});
  EXPECT_EQ(p.listings.size(), 1u);
  EXPECT_EQ(std::vector<SyncChange>(p.journal.end() - 3, p.journal.end()),
            changes({{s + 1, "document:z", "folder:b"}, {s + 2, "folder:a", "root"}, {s + 3, "folder:b", "folder:a"}}));
}

TEST(SyncProjectionTest, ACycleBetweenListingsIsWalkedOnceAndAnUnlistedDirectoryAddsNothing) {
  SyncProjection p = SyncProjection::create("scope").value();
  // folder:a and folder:b list each other, so the walk from root has to remember what it has
  // visited or it would not end. folder:unlisted is an item of root without a listing of its own,
  // and no empty listing may be invented for it.
  p.replace({{"root", listing({dir("folder:a", "root"), dir("folder:unlisted", "root")})},
             {"folder:a", listing({dir("folder:b", "folder:a")})},
             {"folder:b", listing({dir("folder:a", "folder:b")})}});
  EXPECT_EQ(p.listings.size(), 3u);
  EXPECT_TRUE(p.listings.contains("folder:b"));
  EXPECT_FALSE(p.listings.contains("folder:unlisted"));
}

TEST(SyncProjectionTest, VisitsIdsInCanonicalCompositionOrder) {
  // Decomposed "e" + U+0301 sorts before the precomposed letter by bytes,
  // but after it once composed.
  SyncProjection p = SyncProjection::create("scope").value();
  // Once composed, the second id is a prefix of the first and therefore sorts ahead of it. The
  // journal still holds each id in the bytes it came with; composition serves the ordering alone.
  p.replace({{"root", listing({doc("document:e\xcc\x81z", "root"), doc("document:\xc3\xa9", "root")})}});
  ASSERT_EQ(p.journal.size(), 2u);
  EXPECT_EQ(p.journal[0].id, "document:\xc3\xa9");
  EXPECT_EQ(p.journal[1].id, "document:e\xcc\x81z");
}

TEST(SyncProjectionTest, TrimsAJournalPastItsLimitToAtMost4095Entries) {
  struct Case {
    size_t entries;
    bool pair_at_cut;  // the entry at the cut shares its serial with the next
    size_t kept;
  };
  // The journal is cut once it exceeds 8192 entries. Entries whose serial is above that of the
  // entry at the cut survive. For 8193 entries the cut is at index 4097, which leaves 8193 - 4098
  // = 4095. If the next entry shares that serial it goes too, leaving 4094, so a pair is not
  // split.
  const Case cases[] = {{8192, false, 8192}, {8193, false, 4095}, {8193, true, 4094}};
  for (const Case& c : cases) {
    SyncProjection p = SyncProjection::create("scope").value();
    p.listings["root"] = listing({});
    uint64_t serial = 0;
    for (size_t i = 0; i < c.entries; ++i) {
      const bool shares = c.pair_at_cut && i == c.entries - kJournalKeep + 1;
      if (!shares) ++serial;
      p.journal.push_back({serial, "document:" + std::to_string(i), "root"});
    }
    p.serial = serial;
    // An empty fetch over an empty root adds no entries, so any change in the journal's size comes
    // from the trim.
    p.replace({});
    EXPECT_EQ(p.journal.size(), c.kept) << c.entries;
    EXPECT_EQ(p.journal.back().serial, serial);
  }
}

TEST(SyncProjectionTest, OneMergePastTheLimitKeepsWhatACutOfTheWholeJournalWould) {
  SyncProjection p = SyncProjection::create("scope").value();
  SyncListing a;
  for (int i = 0; i < 5000; ++i) {
    auto d = doc(fmt::format("document:{:05}", i), "folder:a");
    a.items.emplace(d.id, d);
  }
  p.replace({{"root", listing({dir("folder:a", "root"), dir("folder:b", "root")})}, {"folder:a", a}});
  ASSERT_EQ(p.serial, 5002u);
  // Every document moves: two entries under one serial each, 10,000 in all.
  SyncListing b;
  // The loop copies each item, so changing the parent here leaves listing a as it was.
  for (auto [id, item] : a.items) {
    item.parent = "folder:b";
    b.items.emplace(id, item);
  }
  p.replace({{"folder:a", listing({})}, {"folder:b", b}});
  EXPECT_EQ(p.serial, 10002u);
  // The journal would hold 5002 + 10,000 = 15,002 entries, with the cut 4096 from the end at index
  // 10,906. That is the first entry of document 02952, serial 7955. Both of its entries go, and
  // documents 02953 to 04999 keep two each: 2047 * 2 = 4094.
  ASSERT_EQ(p.journal.size(), 4094u);
  EXPECT_EQ(p.journal.front(), (SyncChange{7956, "document:02953", "folder:a"}));
  EXPECT_EQ(p.journal[1], (SyncChange{7956, "document:02953", "folder:b"}));
  EXPECT_EQ(p.journal.back(), (SyncChange{10002, "document:04999", "folder:b"}));
}

TEST(SyncProjectionTest, AnUnchangedFetchStillDropsAListingNothingReaches) {
  SyncProjection p = SyncProjection::create("scope").value();
  p.replace({{"root", listing({dir("folder:a", "root")})}});
  p.listings["folder:stale"] = listing({doc("document:z", "folder:stale")});  // as a shared file may hold
  // The fetched root equals the one held, yet the reachability pass must still run. Skipping it
  // for unchanged listings would keep the stale one, whose document is journalled as removed here.
  p.replace({{"root", listing({dir("folder:a", "root")})}});
  EXPECT_FALSE(p.listings.contains("folder:stale"));
  EXPECT_EQ(p.journal, changes({{1, "folder:a", "root"}, {2, "document:z", "folder:stale"}}));
}

TEST(SyncProjectionTest, TheTrimGoesByTheCutSerialEvenInAJournalReadOutOfOrder) {
  // The file is shared: a stale entry with a high serial at its front must not
  // keep the journal from ever being cut.
  SyncProjection p = SyncProjection::create("scope").value();
  p.listings["root"] = listing({});
  p.journal.push_back({9000, "document:stale", "root"});
  for (uint64_t s = 1; s <= kJournalLimit; ++s) p.journal.push_back({s, "document:" + std::to_string(s), "root"});
  p.serial = 9000;
  p.replace({});
  // With the stale entry in front, index and serial coincide from 1 on, so the cut at index 4097
  // has serial 4097. Serials 4098 to 8192 are 4095 entries, and the stale 9000 also lies above the
  // cut, giving 4096.
  ASSERT_EQ(p.journal.size(), 4096u);
  EXPECT_EQ(p.journal.front(), (SyncChange{9000, "document:stale", "root"}));
  EXPECT_EQ(p.journal[1].serial, kJournalLimit - 4094);
}

TEST(SyncProjectionTest, RoundTripsThroughItsFileForm) {
  SyncProjection p = SyncProjection::create("https://a|T|U").value();
  p.replace({{"root", listing({dir("folder:a", "root")})}});
  // The largest serial shows that the number is not passed through a double, which cannot hold
  // this value exactly.
  p.serial = UINT64_MAX;
  const std::string text = p.encode();
  EXPECT_NE(text.find(R"("scope":"https:\/\/a|T|U")"), std::string::npos);
  auto back = SyncProjection::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->generation, p.generation);
  EXPECT_EQ(back->listings, p.listings);
  EXPECT_EQ(back->journal, p.journal);
  EXPECT_EQ(back->serial, UINT64_MAX);
}

TEST(SyncProjectionTest, RefusesFilesThatBreakTheForm) {
  const std::string gen = R"("generation":"9b2f0c4e-1111-4222-8333-444455556666")";
  // This form is accepted as it stands, so each refused case below fails for the one thing it
  // changes.
  const std::string ok = R"({"scope":"s",)" + gen + R"(,"listings":{},"journal":[{"serial":1,"id":"a","parent":"root"}],"serial":1})";
  ASSERT_TRUE(SyncProjection::decode(ok));
  EXPECT_EQ(SyncProjection::decode(ok)->generation, "9B2F0C4E-1111-4222-8333-444455556666");
  // In order: no journal, a journal entry without a parent, a negative serial, a fractional
  // serial, a generation that is not a UUID, and a listing without items. Each refuses the whole
  // file; no part of it is salvaged.
  const std::string cases[] = {
      R"({"scope":"s",)" + gen + R"(,"listings":{},"serial":1})",
      R"({"scope":"s",)" + gen + R"(,"listings":{},"journal":[{"serial":1,"id":"a"}],"serial":1})",
      R"({"scope":"s",)" + gen + R"(,"listings":{},"journal":[],"serial":-1})",
      R"({"scope":"s",)" + gen + R"(,"listings":{},"journal":[],"serial":1.5})",
      R"({"scope":"s","generation":"nope","listings":{},"journal":[],"serial":1})",
      R"({"scope":"s",)" + gen + R"(,"listings":{"root":{}},"journal":[],"serial":1})",
  };
  for (const auto& c : cases) EXPECT_FALSE(SyncProjection::decode(c)) << c;
}

}  // namespace
}  // namespace kestrova::host
