// The grant and the server's item and listing records.
#include <gtest/gtest.h>

#include "KestrovaFileProviderHost/sync_grant.hpp"
#include "KestrovaFileProviderHost/sync_item.hpp"

namespace kestrova::host {
namespace {

// The ids are in lower case so that the change to upper case on decoding can be seen.
const char* kBridgeSession =
    R"({"credential":"tok-1","tenantId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://api.kestrova.example"})";

TEST(SyncGrantTest, DecodesTheBridgeSessionAndWritesUpperCaseIdsWithEscapedSlashes) {
  auto grant = SyncGrant::decode(kBridgeSession);
  ASSERT_TRUE(grant);
  // The scope is origin, tenant and user joined by bars. Since the ids are brought to upper case
  // first, two spellings of the same id give one scope.
  EXPECT_EQ(grant->scope(),
            "https://api.kestrova.example|6F9619FF-8B86-D011-B42D-00C04FC964FF|0F8FAD5B-D9CB-469F-A165-70867728950E");
  const std::string text = grant->encode();
  EXPECT_NE(text.find(R"("origin":"https:\/\/api.kestrova.example")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tenantId":"6F9619FF-8B86-D011-B42D-00C04FC964FF")"), std::string::npos) << text;
  // Encoding writes the upper-case ids and escaped slashes, and decoding that text must give an
  // equal grant, so a stored grant can be compared with a live one.
  auto again = SyncGrant::decode(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *grant);
}

TEST(SyncGrantTest, ScopeAndEqualityFollowEveryFieldButScopeIgnoresTheCredential) {
  auto a = *SyncGrant::decode(kBridgeSession);
  SyncGrant other_credential = a;
  // A new credential leaves the scope alone, so data filed under the scope is still found, while
  // equality does notice the change.
  other_credential.credential = "tok-2";
  EXPECT_EQ(a.scope(), other_credential.scope());
  EXPECT_FALSE(a == other_credential);

  SyncGrant trailing_slash = a;
  // The origin is compared as text. A trailing slash is not normalised away, so it gives another
  // scope even though both forms name the same host.
  trailing_slash.origin += "/";
  EXPECT_NE(a.scope(), trailing_slash.scope());
  EXPECT_FALSE(a == trailing_slash);
}

TEST(SyncGrantTest, RefusesMalformedGrants) {
  struct Case {
    const char* json;
    long code;
  };
  // A missing key and a null both count as value not found. A wrong type, an id in braces, an
  // origin that is not a URL, a top level that is not an object and cut-off JSON all count as
  // corrupt.
  const Case cases[] = {
      {R"({"tenantId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://a"})",
       cocoa::coderValueNotFound},
      {R"({"credential":"t","tenantId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","userId":null,"origin":"https://a"})",
       cocoa::coderValueNotFound},
      {R"({"credential":5,"tenantId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://a"})",
       cocoa::coderReadCorrupt},
      {R"({"credential":"t","tenantId":"{6f9619ff-8b86-d011-b42d-00c04fc964ff}","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://a"})",
       cocoa::coderReadCorrupt},
      {R"({"credential":"t","tenantId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"not a url"})",
       cocoa::coderReadCorrupt},
      {"[]", cocoa::coderReadCorrupt},
      {"{", cocoa::coderReadCorrupt},
  };
  for (const Case& c : cases) {
    auto grant = SyncGrant::decode(c.json);
    ASSERT_FALSE(grant) << c.json;
    EXPECT_EQ(grant.error(), HostError::cocoa(c.code)) << c.json;
  }
}

TEST(SyncGrantTest, AcceptsExtraKeysAndAnEmptyCredential) {
  // The credential must be present as a string but may be empty, and unknown keys are ignored. The
  // origin keeps its slash exactly as given.
  auto grant = SyncGrant::decode(
      R"({"credential":"","extra":[1],"tenantId":"6F9619FF-8B86-D011-B42D-00C04FC964FF","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://a/"})");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->credential, "");
  EXPECT_EQ(grant->origin, "https://a/");
}

TEST(SyncItemTest, DecodesOptionalFieldsAndClassifiesItems) {
  // A null size reads as absent, while the empty revision counts as present: what matters is
  // whether there is a revision, not what it contains.
  auto item = SyncItem::from_json(Json::parse(
      R"({"id":"document:x","parent":"root","name":"a.pdf","kind":"document","modifiedAt":"t","revision":"","size":null,"available":true,"unknown":1})"));
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->isDirectory());  // an empty revision is still a document
  EXPECT_FALSE(item->size);
  const std::string written = dump_json(item->to_json());
  // Absent optional fields are left out of the written form instead of being written as null. No
  // other key or value here contains these words, so a plain text search is enough.
  EXPECT_EQ(written.find("size"), std::string::npos);
  EXPECT_EQ(written.find("caseId"), std::string::npos);

  // A null revision is the same as none, which makes this item a directory.
  auto folder = SyncItem::from_json(Json::parse(
      R"({"id":"folder:f","parent":"root","name":"F","kind":"folder","modifiedAt":"t","revision":null,"available":false})"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isDirectory());
}

TEST(SyncItemTest, RefusesItemsThatBreakTheForm) {
  struct Case {
    const char* json;
    long code;
  };
  // Nothing is coerced: the string "true" is no boolean and 1.5 is no size. 18446744073709551615
  // is 2^64 - 1, beyond a signed 64-bit integer, and is refused rather than wrapped to a negative
  // size. Missing required fields get the other code.
  const Case cases[] = {
      {R"({"id":"a","parent":"root","name":"n","kind":"k","modifiedAt":"t"})", cocoa::coderValueNotFound},
      {R"({"id":"a","parent":"root","name":"n","kind":"k","modifiedAt":"t","available":"true"})", cocoa::coderReadCorrupt},
      {R"({"id":"a","parent":"root","name":"n","kind":"k","modifiedAt":"t","available":true,"size":1.5})",
       cocoa::coderReadCorrupt},
      {R"({"id":"a","parent":"root","name":"n","kind":"k","modifiedAt":"t","available":true,"size":18446744073709551615})",
       cocoa::coderReadCorrupt},
      {R"({"parent":"root","name":"n","kind":"k","modifiedAt":"t","available":true})", cocoa::coderValueNotFound},
  };
  for (const Case& c : cases) {
    auto item = SyncItem::from_json(Json::parse(c.json));
    ASSERT_FALSE(item) << c.json;
    EXPECT_EQ(item.error(), HostError::cocoa(c.code)) << c.json;
  }
}

TEST(SyncItemTest, WritableByIdPrefix) {
  // The colon belongs to the prefix, so "document" and "folderx:1" fail, while "folder:" passes
  // with nothing after it. Case matters, as "Case:1" shows.
  const std::pair<const char*, bool> cases[] = {
      {"case:1", true},         {"folder:", true},  {"document:x:y", true}, {"attachment:1", false},
      {"root", false},          {"Case:1", false},  {"document", false},    {"folderx:1", false},
  };
  for (const auto& [id, writable] : cases) {
    // Only the id is set, so the answer must not depend on any other field.
    SyncItem item;
    item.id = id;
    EXPECT_EQ(item.writable(), writable) << id;
  }
}

TEST(SyncListingTest, MemberNamesStandAndItemsAreRequired) {
  // The item is filed under "other" although its own id is folder:f: the map keeps the key from
  // the JSON and does not derive one from the item.
  auto listing = SyncListing::from_json(Json::parse(
      R"({"items":{"other":{"id":"folder:f","parent":"root","name":"F","kind":"folder","modifiedAt":"t","available":true}}})"));
  ASSERT_TRUE(listing);
  ASSERT_TRUE(listing->items.contains("other"));
  EXPECT_EQ(listing->items.at("other").id, "folder:f");
  EXPECT_EQ(dump_json(listing->to_json()).find("checkpoint"), std::string::npos);

  // An empty items object is a valid, empty listing. Leaving the key out is an error even when a
  // checkpoint is given, so an incomplete answer cannot pass for an empty folder.
  EXPECT_TRUE(SyncListing::from_json(Json::parse(R"({"items":{}})")));
  auto no_items = SyncListing::from_json(Json::parse(R"({"checkpoint":"k"})"));
  ASSERT_FALSE(no_items);
  EXPECT_EQ(no_items.error(), HostError::cocoa(cocoa::coderValueNotFound));
}

}  // namespace
}  // namespace kestrova::host
