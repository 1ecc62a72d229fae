// The write ledger's records as they are stored in "operation.json".
#include <gtest/gtest.h>

#include <set>

#include "KestrovaFileProviderHost/sync_write_records.hpp"

namespace kestrova::host::test {
namespace {

// Collects the field names of an object. A field written as null would still appear here, so
// comparing names proves that absent fields are left out.
std::set<std::string> keys(const Json& j) {
  std::set<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  return out;
}

// Writing is exact and reading is loose: a target with no fields decodes, null counts as absent
// and unknown fields are skipped. A field of the wrong type, such as the name 7, still fails.
TEST(WriteRecordsTest, TargetsWriteOnlyTheirFieldsAndReadAnyCombination) {
  EXPECT_EQ(keys(SyncWriteTarget::newItem("p", "n").to_json()), (std::set<std::string>{"parent", "name"}));
  EXPECT_EQ(keys(SyncWriteTarget::newVersion("d", "r").to_json()),
            (std::set<std::string>{"documentId", "baseRevision"}));
  auto empty = SyncWriteTarget::from_json(Json::parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->parent || empty->name || empty->documentId || empty->baseRevision);
  auto null_parent = SyncWriteTarget::from_json(Json::parse(R"({"parent":null,"name":"a","x":1})"));
  ASSERT_TRUE(null_parent);
  EXPECT_FALSE(null_parent->parent);
  EXPECT_EQ(null_parent->name, "a");
  EXPECT_FALSE(SyncWriteTarget::from_json(Json::parse(R"({"name":7})")));
}

TEST(WriteRecordsTest, StagedWriteLeavesAbsentFieldsOutAndReadsStrictly) {
  StagedWrite w{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", SyncWriteTarget::newVersion("d", "r"), 3, "ab"};
  EXPECT_EQ(keys(w.to_json()), (std::set<std::string>{"operation", "target", "size", "digest"}));
  StagedWrite folder{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", SyncWriteTarget::newItem("p", "n"), {}, {}};
  // The comparison is by text, so it also fixes the order of the fields, name before parent, and
  // the lack of spaces.
  EXPECT_EQ(folder.encode(),
            R"({"operation":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427","target":{"name":"n","parent":"p"}})");

  struct Case {
    const char* text;
    bool decodes;
  };
  // The operation and the target are required, and the operation must be a UUID. The size must be
  // a number that fits in 64 signed bits; 9223372036854775808 is one too many. A result needs more
  // than its document id, while a null status reads as absent.
  const Case cases[] = {
      {R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","target":{},"extra":[1]})", true},
      {R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})", false},
      {R"({"operation":null,"target":{}})", false},
      {R"({"operation":"nope","target":{}})", false},
      {R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","target":{},"size":"3"})", false},
      {R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","target":{},"size":9223372036854775808})", false},
      {R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","target":{},"result":{"documentId":"d"}})", false},
      {R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","target":{},"retryAt":1.5,"status":null})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(StagedWrite::decode(c.text).has_value(), c.decodes) << c.text;

  auto lower = StagedWrite::decode(cases[0].text);
  ASSERT_TRUE(lower);
  // Decoding turns the id into upper case, so the same operation compares equal however it was
  // written.
  EXPECT_EQ(lower->operation, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_NE(lower->encode().find("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), std::string::npos);
}

TEST(WriteRecordsTest, RetryTimesCountFromTheReferenceDate) {
  using namespace std::chrono;
  // The reference date is 1 January 2001 UTC, 978307200 seconds after the Unix epoch. Ten seconds
  // later gives 10.0, and the epoch itself comes out negative.
  EXPECT_EQ(reference_seconds(system_clock::time_point(seconds(978307200 + 10))), 10.0);
  EXPECT_EQ(reference_seconds(system_clock::time_point{}), -978307200.0);
  StagedWrite w{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", {}, {}, {}};
  w.retryAt = 10.25;
  auto back = StagedWrite::decode(w.encode());
  ASSERT_TRUE(back);
  // 10.25 has an exact binary form, so the round trip can be compared without a tolerance.
  EXPECT_EQ(back->retryAt, 10.25);
}

}  // namespace
}  // namespace kestrova::host::test
