// The read protocol against the fake API server.
#include <sys/stat.h>

#include <fstream>

#include "KestrovaFileProviderHost/sync_api.hpp"
#include "tests/host/host_fixture.hpp"

namespace kestrova::host::test {
namespace {

using kestrova::testing::ApiAnswer;
using kestrova::testing::FakeHeaders;
using namespace std::chrono_literals;

// Drives SyncAPI against a fake HTTPS server. A test queues answers for a path, calls through
// client(), then checks both the returned value and the requests the server recorded. Queued
// answers are used up in order, one per request, so the order of script() calls is the order of
// the pages. The grant, the server and the directory root come from HostFixture, and DownloadTest
// adds an output directory for files. Checking the recorded requests matters as much as checking
// the result, because several rules are about what must not be sent.
const char* kChildren = "/desktop/v1/children";

// Joins raw JSON text without escaping or checking it, so a caller can build pages that break the
// protocol. The tail holds the closing members: page({}, "\"cursor\":\"c1\"") gives
// {"items":[],"removed":[],"cursor":"c1"}. An empty tail leaves out its comma and yields a page
// with neither checkpoint nor cursor.
std::string page(const std::vector<std::string>& items, const std::string& tail,
                 const std::string& removed = "[]") {
  std::string j = "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) j += (i ? "," : "") + items[i];
  return j + "],\"removed\":" + removed + (tail.empty() ? "" : "," + tail) + "}";
}

class ApiTest : public HostFixture {
 protected:
  // Builds a new SyncAPI from the fixture's grant on each call, so two calls in one test share no
  // client object.
  SyncAPI client() const { return SyncAPI(grant()); }
};

TEST_F(ApiTest, ListsRootWithExactlyTheTwoQueryItemsAndOnlyTheBearerCredential) {
  api->script(kChildren, ApiAnswer::json(page({item_json("folder:a", "root", "A", true)}, R"("checkpoint":"k1")")));
  auto listing = client().list("root", std::nullopt);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->checkpoint, "k1");
  ASSERT_TRUE(listing->items.contains("folder:a"));

  const auto sent = api->requests(kChildren);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The whole query is compared, so an extra or missing item fails the test. The container "root"
  // is what brings in caseFolderNames.
  EXPECT_EQ(sent[0].query, (FakeHeaders{{"container", "root"}, {"caseFolderNames", "internal"}}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(sent[0].has_header("Cookie"));
  EXPECT_FALSE(sent[0].has_header("Accept"));
  EXPECT_TRUE(sent[0].body.empty());

  // The special case for the root container is case-sensitive: "Root" is sent as an ordinary
  // identifier, without caseFolderNames. Index 1 is used below because the first listing's request
  // is still recorded.
  api->script(kChildren, ApiAnswer::json(page({}, R"("checkpoint":"k1")")));
  ASSERT_TRUE(client().list("Root", std::nullopt));
  EXPECT_EQ(api->requests(kChildren)[1].query, (FakeHeaders{{"container", "Root"}}));
}

TEST_F(ApiTest, PagesCarryTheStartingCheckpointAndThePreviousCursor) {
  // Starting from a known listing makes the call incremental: its checkpoint goes into the query
  // and its items are the base that the pages are merged into.
  SyncListing since;
  since.checkpoint = "k0";
  since.items.emplace("document:old", *SyncItem::from_json(Json::parse(item_json("document:old", "folder:f", "o", false))));
  // A cursor means that another page follows, while a checkpoint ends the listing. These two
  // answers therefore form one listing, fetched with two requests.
  api->script(kChildren, ApiAnswer::json(page({item_json("document:1", "folder:f", "one", false)}, R"("cursor":"c1")")));
  api->script(kChildren, ApiAnswer::json(page({item_json("document:2", "folder:f", "two", false)}, R"("checkpoint":"k2")")));
  auto listing = client().list("folder:f", since);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->checkpoint, "k2");
  // One item from the starting listing plus one from each page makes three.
  EXPECT_EQ(listing->items.size(), 3u);
  EXPECT_EQ(since.checkpoint, "k0");  // the caller's listing is untouched
  EXPECT_EQ(since.items.size(), 1u);

  const auto sent = api->requests(kChildren);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, (FakeHeaders{{"container", "folder:f"}, {"checkpoint", "k0"}}));
  // The second request repeats k0 as well as sending c1. A cursor is sent in addition to the
  // starting checkpoint, not in place of it.
  EXPECT_EQ(sent[1].query, (FakeHeaders{{"container", "folder:f"}, {"checkpoint", "k0"}, {"cursor", "c1"}}));
}

TEST_F(ApiTest, RemovalsComeFirstAndAListingWithoutCheckpointKeepsItsItems) {
  // The checkpoint stays unset here, so the request carries none, yet both items must still serve
  // as the base for the merge.
  SyncListing since;
  since.items.emplace("document:a", *SyncItem::from_json(Json::parse(item_json("document:a", "root", "a", false))));
  since.items.emplace("document:b", *SyncItem::from_json(Json::parse(item_json("document:b", "root", "b", false))));
  // The page removes document:b and also delivers it under a new name. Applying removals after the
  // items would lose it and leave one entry instead of two. The unknown identifier document:none
  // must be passed over without an error.
  api->script(kChildren, ApiAnswer::json(page({item_json("document:b", "root", "b2", false)}, R"("checkpoint":"k")",
                                              R"(["document:b","document:none"])")));
  auto listing = client().list("root", since);
  ASSERT_TRUE(listing);
  EXPECT_EQ(api->requests(kChildren)[0].query, (FakeHeaders{{"container", "root"}, {"caseFolderNames", "internal"}}));
  ASSERT_EQ(listing->items.size(), 2u);
  EXPECT_EQ(listing->items.at("document:b").name, "b2");
}

TEST_F(ApiTest, ACursorMayRepeatOneFromTwoPagesEarlierButNotTheOneJustSent) {
  // The requests send no cursor, then c1, c2 and c1 again. No answer returns the cursor its own
  // request carried, so the listing goes on to the fourth page and its checkpoint.
  for (const char* cursor : {"c1", "c2", "c1"})
    api->script(kChildren, ApiAnswer::json(page({}, std::string("\"cursor\":\"") + cursor + "\"")));
  api->script(kChildren, ApiAnswer::json(page({}, R"("checkpoint":"k")")));
  EXPECT_TRUE(client().list("folder:f", std::nullopt));

  // Here the second request sends c1 and gets c1 back, which would ask for the same page again, so
  // the listing fails instead.
  api->script(kChildren, ApiAnswer::json(page({}, R"("cursor":"c1")")));
  api->script(kChildren, ApiAnswer::json(page({}, R"("cursor":"c1")")));
  auto repeated = client().list("folder:f", std::nullopt);
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().is(SyncFailure::invalidResponse));
}

TEST_F(ApiTest, EndlessPagingStopsAtThePageLimit) {
  // The limit is a global that the test lowers to keep the loop short.
  detail::max_listing_pages = 5;
  int n = 0;
  // The cursors alternate between c0 and c1, so each differs from the one just sent. The repeat
  // check lets them through, and the page limit is what has to stop the loop.
  api->on(kChildren, [&](const auto&) { return ApiAnswer::json(page({}, "\"cursor\":\"c" + std::to_string(n++ % 2) + "\"")); });
  auto listing = client().list("folder:f", std::nullopt);
  // Restored before the first assertion, because a failed ASSERT returns from the test at once and
  // would leave the limit at 5 for the tests that follow.
  detail::max_listing_pages = kMaxListingPages;
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().is(SyncFailure::invalidResponse));
  // The fifth page is still requested and a sixth is not.
  EXPECT_EQ(api->count(kChildren), 5u);
}

TEST_F(ApiTest, RefusesPagesThatBreakTheRules) {
  // Pairs a page body with the exact error it must give. Broken protocol rules report
  // invalidResponse, while bodies that cannot be decoded keep their decoding error.
  struct Case {
    std::string body;
    HostError error;
  };
  const HostError invalid = HostError::sync(SyncFailure::invalidResponse);
  // The item's parent matches the listed folder and the page ends properly, so the name is the one
  // thing left to refuse.
  auto bad_name = [&](const std::string& name) {
    return Case{page({item_json("document:x", "folder:f", name, false)}, R"("checkpoint":"k")"), invalid};
  };
  // A page must have exactly one of checkpoint and cursor, so both together and neither are
  // refused alike. An item must name the listed container as its parent. The NUL is written as a
  // JSON escape, since a real one in the literal would end the string after "a". A missing items
  // or removed list counts as a missing value, not as an empty list.
  const Case cases[] = {
      {page({}, R"("checkpoint":"k","cursor":"c")"), invalid},
      {page({}, ""), invalid},
      {page({item_json("document:x", "folder:other", "x", false)}, R"("checkpoint":"k")"), invalid},
      bad_name(""),
      bad_name("."),
      bad_name(".."),
      bad_name("a/b"),
      bad_name("a\\u0000b"),
      {R"({"items":[],"checkpoint":"k"})", HostError::cocoa(cocoa::coderValueNotFound)},
      {R"({"removed":[],"checkpoint":"k"})", HostError::cocoa(cocoa::coderValueNotFound)},
      {"not json", HostError::cocoa(cocoa::coderReadCorrupt)},
  };
  for (const Case& c : cases) {
    api->script(kChildren, ApiAnswer::json(c.body));
    auto listing = client().list("folder:f", std::nullopt);
    ASSERT_FALSE(listing) << c.body;
    EXPECT_EQ(listing.error(), c.error) << c.body;
  }
  // Just the exact names "." and ".." are refused; longer names that begin with a dot are ordinary
  // file names.
  for (const char* name : {"...", ".hidden"}) {
    api->script(kChildren, ApiAnswer::json(page({item_json("document:x", "folder:f", name, false)}, R"("checkpoint":"k")")));
    EXPECT_TRUE(client().list("folder:f", std::nullopt)) << name;
  }
}

TEST_F(ApiTest, AConflictRestartsOnceFromAnEmptyListing) {
  SyncListing since;
  since.checkpoint = "k0";
  since.items.emplace("document:gone", *SyncItem::from_json(Json::parse(item_json("document:gone", "folder:f", "g", false))));
  // The conflict arrives on the second page, when a cursor is already in use and the starting
  // items have been loaded. The restart has to drop all of that.
  api->script(kChildren, ApiAnswer::json(page({}, R"("cursor":"c1")")));
  api->script(kChildren, ApiAnswer::json("{}", 409));
  api->script(kChildren, ApiAnswer::json(page({item_json("document:new", "folder:f", "n", false)}, R"("checkpoint":"k9")")));
  auto listing = client().list("folder:f", since);
  ASSERT_TRUE(listing);
  // document:gone came from the old listing, and its absence shows that the old base was thrown
  // away and not merged again.
  EXPECT_EQ(listing->items.size(), 1u);
  EXPECT_TRUE(listing->items.contains("document:new"));
  // The third request carries neither k0 nor c1, so the server sees a fresh listing.
  EXPECT_EQ(api->requests(kChildren)[2].query, (FakeHeaders{{"container", "folder:f"}}));

  // Clearing the record lets the count below start from zero. A second conflict in the same call
  // ends it with resnapshot after two requests, which keeps a server that keeps answering 409 from
  // holding the caller in a loop.
  api->clear_requests();
  api->script(kChildren, ApiAnswer::json("{}", 409));
  api->script(kChildren, ApiAnswer::json("{}", 409));
  auto twice = client().list("folder:f", std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(SyncFailure::resnapshot));
  EXPECT_EQ(api->count(kChildren), 2u);
}

TEST_F(ApiTest, MapsStatusesAndNeverFollowsARedirect) {
  const std::pair<int, SyncFailure> cases[] = {
      {302, SyncFailure::invalidResponse}, {401, SyncFailure::unauthorized}, {403, SyncFailure::unauthorized},
      {404, SyncFailure::unavailable},     {500, SyncFailure::invalidResponse}, {418, SyncFailure::invalidResponse},
  };
  for (const auto& [status, failure] : cases) {
    // The body would be a valid answer with a success status, so each failure must come from the
    // status alone.
    ApiAnswer a = ApiAnswer::json("{\"ancestors\":[\"root\"]}", status);
    // The redirect points at a path on the same fake server, so following it would show up in the
    // count after the loop.
    if (status == 302) a.headers = {{"Location", api->origin() + "/blob/1"}};
    api->script("/desktop/v1/path", a);
    auto r = client().ancestors("x");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), HostError::sync(failure)) << status;
  }
  EXPECT_EQ(api->count("/blob/1"), 0u);

  // 204 passes the status check, and the call then fails on decoding the empty body. That is why
  // the error is a decoding error and not a SyncFailure.
  api->script("/desktop/v1/path", ApiAnswer::json("", 204));
  auto empty = client().ancestors("x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), HostError::cocoa(cocoa::coderReadCorrupt));
}

TEST_F(ApiTest, TransportRuleIsCheckedOnTheRawText) {
  const std::pair<const char*, bool> cases[] = {
      {"https://h/p?q=1", true},         {"https://h:8443", true},     {"https:///x", true},
      {"http://h/", false},              {"HTTPS://h/", false},        {"//h/x", false},
      {"https://user@h/", false},        {"https://u:p@h/", false},    {"https://h/#", false},
      {"https://h/p#frag", false},       {"https://h/a@b", true},      {"ftp://h/", false},
      // The transport reads an authority after "https:" with any run of
      // slashes, or none at all.
      {"https:u@h/x", false},            {"https:/u:p@h/", false},     {"https:\\\\u@h/", false},
      {"https:h/a@b", true},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(SyncAPI::transportAllowed(url), allowed) << url;
}

TEST_F(ApiTest, BuildsEndpointUrlsUnderTheOriginPathWithEveryReservedByteEncoded) {
  // The desktop/v1 part is appended to whatever path the origin has, and a trailing slash on the
  // origin must not produce a double slash.
  EXPECT_EQ(SyncAPI::endpoint_url("https://h", "children", {}), "https://h/desktop/v1/children");
  EXPECT_EQ(SyncAPI::endpoint_url("https://h/api", "path", {}), "https://h/api/desktop/v1/path");
  EXPECT_EQ(SyncAPI::endpoint_url("https://h/api/", "path", {}), "https://h/api/desktop/v1/path");
  // Encoding "&", "=", "+", "#" and "%" keeps the value in one piece. The space becomes %20 and
  // not "+", so it cannot be confused with the encoded plus sign %2B.
  EXPECT_EQ(SyncAPI::endpoint_url("https://h/", "path", {{"document", "a&b=c+d#e%f g"}}),
            "https://h/desktop/v1/path?document=a%26b%3Dc%2Bd%23e%25f%20g");

  api->script("/desktop/v1/path", ApiAnswer::json(R"({"ancestors":["root","case:1"]})"));
  auto ancestors = client().ancestors("a&b=c");
  ASSERT_TRUE(ancestors);
  EXPECT_EQ(*ancestors, (std::vector<std::string>{"root", "case:1"}));
  // The server decodes the query back to a single item, which shows that "&" and "=" inside an
  // identifier do not split it.
  EXPECT_EQ(api->requests("/desktop/v1/path")[0].query, (FakeHeaders{{"document", "a&b=c"}}));
}

TEST_F(ApiTest, AnOriginThatIsNotHttpsIsRefusedBeforeAnyRequest) {
  SyncGrant plain = grant();
  // The rest of the grant stays as it was, so the scheme is what gets the origin refused.
  plain.origin = "http://127.0.0.1:" + std::to_string(api->port());
  auto r = SyncAPI(plain).ancestors("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SyncFailure::invalidResponse));
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(ApiTest, AUserNameWithoutSlashesAfterTheSchemeNeverReachesTheNetwork) {
  const std::string at = "@127.0.0.1:" + std::to_string(api->port());
  for (const std::string& origin : {"https:u:p" + at, "https:/u" + at}) {
    SyncGrant g = grant();
    g.origin = origin;
    auto r = SyncAPI(g).ancestors("x");
    ASSERT_FALSE(r) << origin;
    EXPECT_TRUE(r.error().is(SyncFailure::invalidResponse)) << origin;
  }
  // The same rule has to cover the URL inside a download answer. The grant is good here, so the
  // download endpoint is asked, and the refusal comes before the content is fetched.
  api->script("/desktop/v1/download", ApiAnswer::json(Json{{"url", "https:u" + at + "/blob/1"}}.dump()));
  SyncItem doc = *SyncItem::from_json(Json::parse(item_json("document:1", "root", "n", false)));
  auto r = client().download(doc, root / "never");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(SyncFailure::invalidResponse));
  EXPECT_EQ(api->count("/desktop/v1/path"), 0u);
  EXPECT_EQ(api->count("/blob/1"), 0u);
}

// A download takes two steps: the download endpoint returns a URL, and the content is then fetched
// from it, here from /blob/1. The helpers build items directly and inspect the output directory,
// so the tests can tell a finished file from a temporary one left behind.
class DownloadTest : public ApiTest {
 protected:
  // The defaults describe an item that can be downloaded if its identifier has a suitable prefix.
  // A refusal test can then change one property at a time.
  SyncItem item(const std::string& id, std::optional<std::string> revision = "r7", bool available = true) {
    SyncItem i;
    i.id = id;
    i.parent = "root";
    i.name = "n";
    i.kind = "document";
    i.modifiedAt = "t";
    i.revision = std::move(revision);
    i.available = available;
    return i;
  }
  std::filesystem::path dest() const { return root / "out" / "file.pdf"; }
  // Returns whatever lies in the output directory besides the destination, so a temporary file
  // shows up under any name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root / "out"))
      if (e.path() != dest()) out.push_back(e.path().filename());
    return out;
  }
  void SetUp() override {
    ApiTest::SetUp();
    // create_directory makes a single level, so root must exist by now. The directory is needed
    // even by tests that write nothing, because leftovers() throws if it is missing.
    std::filesystem::create_directory(root / "out");
  }
};

TEST_F(DownloadTest, FetchesTheRevisionWithoutTheCredentialIntoPlace) {
  api->content("%PDF-1.7 bytes");
  ASSERT_TRUE(client().download(item("document:0f8f"), dest()));
  std::ifstream in(dest());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.7 bytes");
  // The part of the identifier before the first colon becomes the query name and the rest its
  // value: document:0f8f turns into document=0f8f.
  EXPECT_EQ(api->requests("/desktop/v1/download")[0].query, (FakeHeaders{{"document", "0f8f"}, {"revision", "r7"}}));
  const auto content = api->requests("/blob/1");
  ASSERT_EQ(content.size(), 1u);
  // The content URL must be fetched without the bearer token, even though the same server answers
  // both steps here.
  EXPECT_FALSE(content[0].has_header("Authorization"));
  EXPECT_TRUE(leftovers().empty());

  // The split happens at the first colon only, so later colons stay in the value. This file is
  // written after the leftovers check, which would otherwise report it.
  ASSERT_TRUE(client().download(item("attachment:k:with:colons"), root / "out" / "a"));
  EXPECT_EQ(api->requests("/desktop/v1/download")[1].query,
            (FakeHeaders{{"attachment", "k:with:colons"}, {"revision", "r7"}}));
}

TEST_F(DownloadTest, RefusesItemsThatCannotBeDownloadedBeforeAnyRequest) {
  // The cases are two kinds that have no content, an identifier without a colon, a missing
  // revision and an item marked unavailable. All are decided from the item alone, without asking
  // the server.
  for (const SyncItem& i : {item("folder:1"), item("case:1"), item("document"), item("document:1", std::nullopt),
                            item("document:1", "r", false)}) {
    auto r = client().download(i, dest());
    ASSERT_FALSE(r) << i.id;
    EXPECT_TRUE(r.error().is(SyncFailure::unavailable)) << i.id;
  }
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(DownloadTest, RefusesContentUrlsThatBreakTheRuleWithoutFetching) {
  for (const std::string url : {std::string("http://127.0.0.1/blob/1"), api->origin() + "/blob/1#f",
                                "https://u@127.0.0.1:" + std::to_string(api->port()) + "/blob/1"}) {
    // The endpoint itself answers successfully, so the refusal concerns the URL it returned: plain
    // http, a fragment, or a user name.
    api->script("/desktop/v1/download", ApiAnswer::json(Json{{"url", url}}.dump()));
    auto r = client().download(item("document:1"), dest());
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(SyncFailure::invalidResponse)) << url;
  }
  EXPECT_EQ(api->count("/blob/1"), 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, NeverOverwritesAndLeavesNoTemporaryFileOnFailure) {
  { std::ofstream(dest()) << "mine"; }
  auto exists = client().download(item("document:1"), dest());
  ASSERT_FALSE(exists);
  // An existing file is reported as an error and keeps its content.
  EXPECT_EQ(exists.error(), HostError::cocoa(cocoa::fileWriteFileExists));
  EXPECT_EQ(api->count("/blob/1"), 1u);  // refused only after the transfer
  std::ifstream in(dest());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_TRUE(leftovers().empty());

  // A failed content request maps its status as the API endpoints do. The body "gone" must not end
  // up at the destination or in a temporary file.
  api->script("/blob/1", ApiAnswer::json("gone", 404));
  auto missing = client().download(item("document:1"), root / "out" / "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(SyncFailure::unavailable));
  EXPECT_FALSE(std::filesystem::exists(root / "out" / "other"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ApiTest, TransferFailuresTravelAsUrlLoadingErrors) {
  // A stalled answer ends on the inactivity limit (shortened here).
  base::http::ClientOptions options = host_http_options();
  options.timeouts.inactivity = 1s;
  // The host uses a replaced client only after install() has run again, so the two steps belong
  // together.
  http = std::make_shared<const base::http::Client>(options, base::http::ExtraRoots{api->ca_pem()});
  install();
  ApiAnswer stalled = ApiAnswer::json(R"({"ancestors":["root","case:with-a-long-enough-body"]})");
  // The server sends part of the body and then goes quiet. The connection and the headers are
  // fine, so the inactivity limit is what has to end the call.
  stalled.fault = ApiAnswer::Fault::stall_mid_body;
  api->script("/desktop/v1/path", stalled);
  auto r = client().ancestors("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (HostError{kURLDomain, -1001, 0}));

  // A server whose certificate the host does not trust.
  http = make_host_http_client(kestrova::testing::TestCa::create("Another CA").pem());
  install();
  auto untrusted = client().ancestors("x");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().domain, kURLDomain);
}

}  // namespace
}  // namespace kestrova::host::test
