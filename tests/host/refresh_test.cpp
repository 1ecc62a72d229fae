// Refreshing containers into the stored projection, and locating documents.
#include <fstream>

#include "KestrovaFileProviderHost/file_io.hpp"
#include "KestrovaFileProviderHost/sync_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/host/host_fixture.hpp"

namespace kestrova::host::test {
namespace {

using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;

// Requests to this path show which containers a refresh asked for and in what order, so most tests
// here count, script or intercept it.
const char* kChildren = "/desktop/v1/children";

using kestrova::testing::read_text;

// Runs refreshes against a fake API and compares three things: the requests sent, the projection
// returned and the projection file on disk. The grant is stored before each test, because a
// refresh whose grant is not the stored one is refused. Races are staged by calling other_writer
// or store_grant from inside an answer handler, which lands the change between the refresh's read
// and its commit.
class RefreshTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    store_grant(grant());
  }
  // Takes the value of the first query pair of each request, in the order received, so it relies
  // on the container being sent as the first parameter. Repeats are kept, which is how a container
  // asked twice would show.
  std::vector<std::string> containers_asked() const {
    std::vector<std::string> out;
    for (const auto& r : api->requests(kChildren)) out.push_back(r.query.at(0).second);
    return out;
  }
  // What another writer (the extension) commits meanwhile.
  void other_writer(const std::function<void(SyncProjection&)>& change) {
    // Reads, changes and writes under the store's own lock. Handlers can call this during a
    // refresh because the refresh does not hold the lock while its requests run; otherwise this
    // would wait on the very refresh that waits for the answer.
    auto done = SyncStore::locked([&](const std::filesystem::path& file) -> Status {
      auto p = SyncStore::read(file, grant().scope());
      if (!p) return fail(p.error());
      change(*p);
      return write_file_atomically(file, p->encode());
    });
    // A fatal assertion returns from this helper alone, so a failed commit is recorded but the
    // calling test carries on.
    ASSERT_TRUE(done);
  }
  std::filesystem::path projection_file() const { return container / "projection.json"; }
};

TEST_F(RefreshTest, TheWorkingSetOfAFreshProjectionIsRootAlone) {
  api->tree({{"root", {item_json("case:1", "root", "Case", true)}}});
  // "workingSet" takes the place of the whole list: "folder:x" is named beside it and still gets
  // no request.
  auto p = SyncStore::refresh(grant(), std::vector<std::string>{"workingSet", "folder:x"});
  ASSERT_TRUE(p);
  EXPECT_EQ(containers_asked(), std::vector<std::string>{"root"});
  EXPECT_EQ(p->listings.at("root").checkpoint, "k-root");
  // One item new to the projection gives one journal entry, numbered 1, with the item and its
  // container.
  EXPECT_EQ(p->journal, (std::vector<SyncChange>{{1, "case:1", "root"}}));
  // Decoding the file separately shows that the returned projection is the one committed.
  auto stored = SyncProjection::decode(read_text(projection_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->listings, p->listings);

  // With "case:1" stored, the working set is root and then every stored container.
  other_writer([](SyncProjection& q) { q.listings["case:1"] = SyncListing{}; });
  api->clear_requests();
  ASSERT_TRUE(SyncStore::refresh(grant(), "workingSet"));
  EXPECT_EQ(containers_asked(), (std::vector<std::string>{"root", "case:1"}));
}

// The ids b, a, b become a, b: duplicates collapse, the rest are sorted, and root is not added by
// itself.
TEST_F(RefreshTest, GivenIdsAreAskedOnceEachInAscendingOrder) {
  ASSERT_TRUE(SyncStore::refresh(grant(), std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(containers_asked(), (std::vector<std::string>{"a", "b"}));
}

// An empty list is not the working set: it sends nothing, yet leaves a projection file behind.
// AFailedLaterTargetCommitsNothing uses this to get a file to compare with.
TEST_F(RefreshTest, NoContainersStillCommitsTheCurrentProjection) {
  auto p = SyncStore::refresh(grant(), std::vector<std::string>{});
  ASSERT_TRUE(p);
  EXPECT_TRUE(api->requests().empty());
  EXPECT_TRUE(std::filesystem::exists(projection_file()));
}

TEST_F(RefreshTest, ANewCheckpointFromAnotherWriterSendsTheRefreshRoundAgain) {
  api->tree({{"root", {item_json("case:1", "root", "Case", true)}}});
  ASSERT_TRUE(SyncStore::refresh(grant(), "root"));
  api->clear_requests();

  int raced = 0;
  // The other writer strikes during the first request alone. Round one therefore finds at its
  // commit that root's checkpoint has become "k-other", and round two starts from that value and
  // commits "k-mine".
  api->on(kChildren, [&](const ApiRequest&) {
    if (raced++ == 0) other_writer([](SyncProjection& q) { q.listings["root"].checkpoint = "k-other"; });
    return ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k-mine"})");
  });
  auto p = SyncStore::refresh(grant(), "root");
  ASSERT_TRUE(p);
  const auto sent = api->requests(kChildren);
  ASSERT_EQ(sent.size(), 2u);
  // The third query pair carries the checkpoint, so this proves that the second round read the
  // projection again instead of resending the old value.
  EXPECT_EQ(sent[1].query.at(2), (std::pair<std::string, std::string>{"checkpoint", "k-other"}));
  EXPECT_EQ(p->listings.at("root").checkpoint, "k-mine");
}

// Each request is overtaken: round one by "k-other-0", round two by "k-other-1". There is no third
// round, and the stored "k-other-1" shows both that two requests ran and that "k-mine" was not
// written.
TEST_F(RefreshTest, LosingTheRaceTwiceIsAResnapshotAndKeepsTheOtherWritersData) {
  int n = 0;
  api->on(kChildren, [&](const ApiRequest&) {
    other_writer([&](SyncProjection& q) { q.listings["root"].checkpoint = "k-other-" + std::to_string(n++); });
    return ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k-mine"})");
  });
  auto p = SyncStore::refresh(grant(), "root");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(SyncFailure::resnapshot));
  auto stored = SyncProjection::decode(read_text(projection_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->listings.at("root").checkpoint, "k-other-1");
}

// The commit must put its targets into the projection as it is at that moment. Writing back the
// copy read before the request would lose "theirs" on case:2.
TEST_F(RefreshTest, AnotherWritersContainerOutsideTheTargetsSurvivesTheCommit) {
  api->tree({{"root", {item_json("case:1", "root", "Case", true), item_json("case:2", "root", "Two", true)}}});
  ASSERT_TRUE(SyncStore::refresh(grant(), "root"));
  api->on(kChildren, [&](const ApiRequest&) {
    other_writer([](SyncProjection& q) { q.listings["case:2"].checkpoint = "theirs"; });
    return ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k-1"})");
  });
  auto p = SyncStore::refresh(grant(), "case:1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->listings.at("case:2").checkpoint, "theirs");
  EXPECT_EQ(p->listings.at("case:1").checkpoint, "k-1");
}

TEST_F(RefreshTest, AGrantReplacedWhileTheRequestsRunWritesNothing) {
  ASSERT_TRUE(SyncStore::refresh(grant(), "root"));
  const std::string before = read_text(projection_file());
  // The request goes out under the old grant and the stored one changes before the answer returns,
  // so the grant has to be checked again at commit time, not just at the start.
  api->on(kChildren, [&](const ApiRequest&) {
    store_grant(grant("tok-2"));
    return ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k-2"})");
  });
  auto p = SyncStore::refresh(grant(), "root");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(SyncFailure::unauthorized));
  EXPECT_EQ(read_text(projection_file()), before);
}

TEST_F(RefreshTest, AFailedLaterTargetCommitsNothing) {
  ASSERT_TRUE(SyncStore::refresh(grant(), std::vector<std::string>{}));
  const std::string before = read_text(projection_file());
  // Targets are asked in ascending order, so root takes the good answer and x the 500. The
  // unchanged file shows that root's result is not committed ahead of x.
  api->script(kChildren, ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k"})"));
  api->script(kChildren, ApiAnswer::json("{}", 500));
  auto p = SyncStore::refresh(grant(), std::vector<std::string>{"root", "x"});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(SyncFailure::invalidResponse));
  EXPECT_EQ(read_text(projection_file()), before);
}

// Adds a tree three containers deep, root, case:1, folder:f, with one document at the bottom, to
// test how a document id becomes a path.
class PathTest : public RefreshTest {
 protected:
  const std::string doc = "0f8fad5b-d9cb-469f-a165-70867728950e";
  void SetUp() override {
    RefreshTest::SetUp();
    api->tree({{"root", {item_json("case:1", "root", "Caso 1", true)}},
               {"case:1", {item_json("folder:f", "case:1", "Peças", true)}},
               {"folder:f", {item_json("document:" + doc, "folder:f", "brief.pdf", false)}}});
    // Root alone has a visible location, so the document's path has to be built from item names
    // until a test gives the document a location of its own.
    domains->visible[kRootContainer] = root / "Kestrova";
  }
  Result<std::filesystem::path> locate(const std::string& id) {
    auto handle = domains->manager(Domain{"kestrova", "Kestrova"});
    return SyncStore::path(grant(), id, *handle);
  }
};

TEST_F(PathTest, RefreshesTheChainFromRootDownAndFallsBackToTheNamesUnderTheRoot) {
  auto p = locate(upper(doc));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, root / "Kestrova" / "Caso 1" / "Peças" / "brief.pdf");
  // The id was passed in upper case and is sent in lower case.
  EXPECT_EQ(api->requests("/desktop/v1/path")[0].query.at(0).second, doc);
  EXPECT_EQ(containers_asked(), (std::vector<std::string>{"root", "case:1", "folder:f"}));
  EXPECT_EQ(domains->count("visible document:" + doc), 1u);

  // Once the document itself has a visible location, that answer is returned as it stands, even
  // outside the root folder.
  domains->visible["document:" + doc] = "/elsewhere/brief.pdf";
  EXPECT_EQ(*locate(doc), "/elsewhere/brief.pdf");
}

// An empty chain and one that begins at case:1 are both refused before any container is refreshed.
TEST_F(PathTest, RefusesAncestorsThatDoNotStartAtRoot) {
  for (const char* body : {R"({"ancestors":[]})", R"({"ancestors":["case:1","folder:f"]})"}) {
    api->script("/desktop/v1/path", ApiAnswer::json(body));
    auto p = locate(doc);
    ASSERT_FALSE(p) << body;
    EXPECT_TRUE(p.error().is(SyncFailure::invalidResponse));
  }
  EXPECT_EQ(api->count(kChildren), 0u);
}

TEST_F(PathTest, ADocumentMissingFromItsFolderIsUnavailable) {
  // The chain ends one level early, at case:1, whose listing holds folder:f but not the document.
  api->script("/desktop/v1/path", ApiAnswer::json(R"({"ancestors":["root","case:1"]})"));
  auto p = locate(doc);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(SyncFailure::unavailable));
}

TEST_F(PathTest, ANameFromTheSharedFileNeverStepsOutOfTheRoot) {
  // The stored listing names the case "..": an incremental page that does not
  // touch it keeps that name, and the path must not use it.
  SyncProjection planted = SyncProjection::create(grant().scope()).value();
  SyncItem up = *SyncItem::from_json(Json::parse(item_json("case:1", "root", "..", true)));
  planted.listings["root"].items.emplace("case:1", up);
  planted.listings["root"].checkpoint = "k-root";
  ASSERT_TRUE(write_file_atomically(projection_file(), planted.encode()));
  // This answers the first children request, the one for root. It mentions no items, so the
  // planted ".." stays in the listing until the path is built.
  api->script(kChildren, ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k-root"})"));
  auto p = locate(doc);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(SyncFailure::invalidResponse));
}

}  // namespace
}  // namespace kestrova::host::test
