/*
 * Checks the records the cache keeps per account beside its messages: ingested and classified ids,
 * classifications and suggestions. Each test starts from an empty cache, writes through the cache
 * functions and reads back through them or by SQL. The SQL counts show whether a repeated write
 * added a row, which a lookup alone would not.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/email/cache/cache_fixture.hpp"

namespace kestrova::email {
namespace {

using testing::CacheTest;
using Marks = CacheTest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(Marks, IngestionMarksArePerAccountAndIdempotent) {
  EXPECT_FALSE(*cache::is_ingested(db_, "a", "m1"));
  ASSERT_TRUE(cache::mark_ingested(db_, "a", "m1"));
  ASSERT_TRUE(cache::mark_ingested(db_, "a", "m1"));
  EXPECT_TRUE(*cache::is_ingested(db_, "a", "m1"));
  EXPECT_FALSE(*cache::is_ingested(db_, "b", "m1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingested"), 1);
}

TEST_F(Marks, ClassifiedIdsListInByteOrder) {
  for (const char* id : {"b", "A", "a", "10", "9", "a"}) ASSERT_TRUE(cache::mark_classified(db_, "acc", id));
  // "0" would sort first, so a row leaking in from the other account would show at the head of the
  // list.
  ASSERT_TRUE(cache::mark_classified(db_, "other", "0"));
  // "a" was marked twice but is listed once. "10" precedes "9" because '1' is the smaller byte,
  // and capitals precede small letters.
  EXPECT_EQ(*cache::list_classified(db_, "acc"), (std::vector<std::string>{"10", "9", "A", "a", "b"}));
}

TEST_F(Marks, ClassificationsKeepTheLastWriteWhateverTheSnapshot) {
  EXPECT_EQ(*cache::get_classification(db_, "a", "k"), std::nullopt);
  ASSERT_TRUE(cache::put_classification(db_, "a", "k", "s1", "r1"));
  // The result text is stored as given, so even broken JSON must come back unchanged.
  ASSERT_TRUE(cache::put_classification(db_, "a", "k", "s2", "not json {"));
  EXPECT_EQ(*cache::get_classification(db_, "a", "k"), "not json {");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM classifications WHERE snapshot_key = 's2'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM classifications"), 1);
}

// Puts the rows in a fixed order, so that the comparison does not depend on the order of the
// listing.
std::vector<SuggestionRow> sorted(std::vector<SuggestionRow> rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return std::tie(x.provider_message_id, x.case_id) < std::tie(y.provider_message_id, y.case_id);
  });
  return rows;
}

TEST_F(Marks, SuggestionsAreReplacedPerMessage) {
  ASSERT_TRUE(cache::replace_suggestions(db_, "a", "m1", {{"c1", "r1"}, {"c2", "r2"}}));
  ASSERT_TRUE(cache::replace_suggestions(db_, "a", "m2", {{"c9", "r9"}}));
  ASSERT_TRUE(cache::replace_suggestions(db_, "a", "m1", {{"c3", "r3"}}));
  EXPECT_EQ(sorted(*cache::list_suggestions(db_, "a")),
            (std::vector<SuggestionRow>{{"m1", "c3", "r3"}, {"m2", "c9", "r9"}}));
  // An empty list clears the message's suggestions and leaves those of m2.
  ASSERT_TRUE(cache::replace_suggestions(db_, "a", "m1", {}));
  EXPECT_EQ(*cache::list_suggestions(db_, "a"), (std::vector<SuggestionRow>{{"m2", "c9", "r9"}}));
  EXPECT_EQ(to_json(*cache::list_suggestions(db_, "a")).dump(),
            R"([{"providerMessageId":"m2","caseId":"c9","reason":"r9"}])");
}

TEST_F(Marks, RepeatedCaseIdFailsPartWay) {
  ASSERT_TRUE(cache::replace_suggestions(db_, "a", "m1", {{"old", "r0"}}));
  auto s = cache::replace_suggestions(db_, "a", "m1", Pairs{{"c1", "r1"}, {"c1", "r2"}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "UNIQUE constraint failed: suggestions.account_id, suggestions.provider_message_id, suggestions.case_id");
  // The old row was deleted and the first c1 inserted before the second c1 failed, and neither
  // step is undone.
  EXPECT_EQ(*cache::list_suggestions(db_, "a"), (std::vector<SuggestionRow>{{"m1", "c1", "r1"}}));
}

TEST_F(Marks, UnreadableSuggestionFailsTheWholeListing) {
  ASSERT_TRUE(cache::replace_suggestions(db_, "a", "m1", {{"c1", "r1"}, {"c2", "r2"}}));
  // A blob in a text column makes c2 unreadable, and the good row c1 must not be returned alone.
  exec("UPDATE suggestions SET reason = x'00' WHERE case_id = 'c2'");
  auto rows = cache::list_suggestions(db_, "a");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Invalid column type Blob at index: 2, name: reason");
}

}  // namespace
}  // namespace kestrova::email
