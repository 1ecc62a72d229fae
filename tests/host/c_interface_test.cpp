// The nine C entries, driven as the desktop sync bridge drives them.
#include <sys/stat.h>

#include <fstream>

#include "KestrovaFileProviderHost/host.hpp"
#include "KestrovaFileProviderHost/include/kestrova_sync.h"
#include "KestrovaFileProviderHost/linux/domain_registry.hpp"
#include "KestrovaFileProviderHost/sync_store.hpp"
#include "KestrovaFileProviderHost/sync_write_ledger.hpp"
#include "tests/host/host_fixture.hpp"

// Calls the C entries as an outside caller would and checks the return value or string, the log
// lines, and what changed in the secret store, the domain list and the projection file. The stored
// grant links the entries: start writes it, stop removes it, and the others read it. SessionTest
// runs one whole session on the Linux domain registry, while CInterfaceTest uses recording fakes
// to provoke single failures. Refresh leaves work running in the background, so tests call
// testing::drain() before they count its effects and before they tear down.
extern "C" int kestrova_sync_header_is_c(void);

namespace kestrova::host::test {
namespace {

TEST(CInterfaceHeaderTest, IsPlainC) { EXPECT_EQ(kestrova_sync_header_is_c(), 1); }

using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;

// Copies a host string and gives it back at once, as the bridge does.
std::optional<std::string> take(char* text) {
  // Null is how an entry reports that it has no string to give. Returning nullopt keeps that apart
  // from an empty string.
  if (!text) return std::nullopt;
  // Copied before the release, since the pointer must not be read afterwards.
  std::string copy(text);
  kestrova_sync_free(text);
  return copy;
}

// Builds the expected log line from the enum's own number, so the tests follow the enum if its
// values change. Failures from other domains are written out in full where they are expected.
std::string failure_line(SyncFailure f) {
  return "Desktop sync host failed: KestrovaFileProviderHost.SyncFailure " + std::to_string(static_cast<int>(f));
}

// Stands in for the write ledger. It returns what the test has set and records what it was given,
// so the tests can check the entries without real pending writes on disk.
class FakeLedger final : public SyncWriteLedger {
 public:
  // Atomic because replay runs on a background thread while the test's own thread reads the count.
  std::atomic<int> replays{0};
  bool applied = false;
  // Runs inside replay, which lets a test change the stored grant at the moment when a replay is
  // in progress.
  std::function<void()> during_replay;
  std::vector<RecoverySnapshot> listed;
  bool fail_list = false;
  std::vector<std::pair<std::string, SyncWriteResult>> finished;

  Result<bool> replay(const SyncGrant&) override {
    ++replays;
    if (during_replay) during_replay();
    return applied;
  }
  Result<std::vector<RecoverySnapshot>> recoveries(const SyncGrant&) override {
    if (fail_list) return fail(HostError::posix(EACCES));
    return listed;
  }
  Status finishRecovery(const SyncGrant&, const std::string& operation, const SyncWriteResult& result) override {
    // Stores the decoded values as they arrive and reports success, so a failing finish entry in
    // these tests failed before or after the ledger, not in it.
    finished.emplace_back(operation, result);
    return {};
  }
};

class CInterfaceTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ledger = std::make_shared<FakeLedger>();
    // The ledger is installed for the whole process, not per test object, which is why TearDown
    // has to put a real one back.
    SyncWriteLedger::install(ledger);
  }
  void TearDown() override {
    // Background work must finish before the ledger and the fixture go away, or a late replay
    // could run against objects of a test that has already ended.
    testing::drain();
    SyncWriteLedger::install(std::make_shared<SyncWriteLedger>());
    HostFixture::TearDown();
  }
  std::shared_ptr<FakeLedger> ledger;
};

// A session from start to stop on the Linux domain registry.
class SessionTest : public CInterfaceTest {
 protected:
  void SetUp() override {
    // Calls HostFixture directly and skips CInterfaceTest, so no FakeLedger is created. The
    // inherited ledger pointer stays null in this class and must not be used.
    HostFixture::SetUp();
    registry = std::make_shared<linux_layer::DomainRegistry>(root / "state" / "domains.json", root / "home");
    // The registry replaces the fixture's fake domain manager, and install() then makes the host
    // use it. The test keeps its own pointer so that it can read the registry directly.
    domain_manager = registry;
    install();
    SyncWriteLedger::install(std::make_shared<SyncWriteLedger>());
  }
  void TearDown() override {
    testing::drain();
    HostFixture::TearDown();
  }
  std::shared_ptr<linux_layer::DomainRegistry> registry;
};

TEST_F(SessionTest, StartLocatePathRefreshAndStop) {
  const std::string doc = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Maps each container to its children and forms one chain: root, case:1, folder:a, folder:b,
  // then the document. The accented name checks that text beyond ASCII survives into the path.
  api->tree({{"root", {item_json("case:1", "root", "Caso 1", true)}},
             {"case:1", {item_json("folder:a", "case:1", "Peças", true)}},
             {"folder:a", {item_json("folder:b", "folder:a", "2025", true)}},
             {"folder:b", {item_json("document:" + doc, "folder:b", "brief.pdf", false)}}});

  ASSERT_EQ(kestrova_sync_start(grant_json().c_str()), 0);
  auto domains = registry->domains();
  ASSERT_TRUE(domains);
  EXPECT_EQ(*domains, (std::vector<Domain>{{"kestrova", "Kestrova"}}));
  auto stored = SyncGrant::decode(stored_grant_text().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, grant());
  auto loaded = take(kestrova_sync_load());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*SyncGrant::decode(*loaded), grant());
  // The identifier is expected in upper case in the text that load returns.
  EXPECT_NE(loaded->find("6F9619FF-8B86-D011-B42D-00C04FC964FF"), std::string::npos);

  auto location = take(kestrova_sync_location());
  ASSERT_TRUE(location);
  EXPECT_EQ(*location, (root / "home" / "Kestrova").string());
  struct stat st {};
  ASSERT_EQ(::stat(location->c_str(), &st), 0);
  // The folder is open to its owner alone, since it shows the user's documents.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto path = take(kestrova_sync_path(doc.c_str()));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, *location + "/Caso 1/Peças/2025/brief.pdf");
  std::vector<std::string> asked;
  for (const ApiRequest& r : api->requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    // The first query item is enough to identify a request. The listing of root has a second item,
    // caseFolderNames, which is left out of this comparison.
    asked.push_back(r.path + " " + (r.query.empty() ? "" : r.query[0].second));
  }
  // Finding the path takes one request for the ancestors and then one listing per ancestor, from
  // root down to the document's parent, five in all. Each listing supplies the name for the next
  // part of the path.
  EXPECT_EQ(asked, (std::vector<std::string>{"/desktop/v1/path " + doc, "/desktop/v1/children root",
                                             "/desktop/v1/children case:1", "/desktop/v1/children folder:a",
                                             "/desktop/v1/children folder:b"}));

  EXPECT_EQ(kestrova_sync_refresh(), 0);
  testing::drain();
  EXPECT_EQ(take(kestrova_sync_recoveries()), "[]");
  // The ledger has just reported no recoveries, so this completion names an operation it does not
  // list. That still counts as success.
  EXPECT_EQ(kestrova_sync_finish_recovery(
                R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","result":{"documentId":"d","versionId":"v"}})"),
            0);
  EXPECT_TRUE(std::filesystem::exists(container / "projection.json"));

  // Stop has to undo everything start and the later calls set up: the domain, the grant, the
  // projection and the visible folder.
  ASSERT_EQ(kestrova_sync_stop(), 0);
  EXPECT_TRUE(registry->domains()->empty());
  EXPECT_FALSE(stored_grant_text());
  EXPECT_FALSE(std::filesystem::exists(container / "projection.json"));
  EXPECT_FALSE(std::filesystem::exists(root / "home" / "Kestrova"));  // it was empty
  // Having no grant is a normal state for load, so it returns null without logging, unlike
  // location below.
  EXPECT_FALSE(take(kestrova_sync_load()));
  EXPECT_TRUE(logged().empty());

  // Without a registered domain the system gives no place to show.
  EXPECT_FALSE(take(kestrova_sync_location()));
  EXPECT_EQ(logged(), std::vector<std::string>{failure_line(SyncFailure::unavailable)});
}

TEST_F(CInterfaceTest, StartWithoutAStoredGrantReplacesADomainLeftBehind) {
  // A domain is registered although no grant is stored, so nothing tells which account it belongs
  // to. Start therefore removes it with its old projection and does not reuse it.
  domains->registered = {{"kestrova", "Kestrova"}};
  { std::ofstream(container / "projection.json") << "old"; }
  ASSERT_EQ(kestrova_sync_start(grant_json().c_str()), 0);
  // The domains are looked up once to clear the old one and again before adding, so the order is
  // look up, remove, look up, add.
  EXPECT_EQ(domains->calls,
            (std::vector<std::string>{"domains", "remove kestrova", "domains", "add kestrova Kestrova"}));
  EXPECT_FALSE(std::filesystem::exists(container / "projection.json"));
  EXPECT_TRUE(stored_grant_text());
}

TEST_F(CInterfaceTest, StartWithANewCredentialForTheSameScopeKeepsDomainAndProjection) {
  ASSERT_EQ(kestrova_sync_start(grant_json().c_str()), 0);
  // Loading the store creates projection.json, which gives the second start something to keep or
  // lose.
  ASSERT_TRUE(SyncStore::load(grant()));
  domains->calls.clear();
  ASSERT_EQ(kestrova_sync_start(grant_json("tok-2").c_str()), 0);
  // With the same scope, start looks the domain up and leaves it registered. Removing and adding
  // it again would be wrong for a mere change of token.
  EXPECT_EQ(domains->calls, std::vector<std::string>{"domains"});
  EXPECT_TRUE(std::filesystem::exists(container / "projection.json"));
  EXPECT_EQ(SyncGrant::decode(*stored_grant_text())->credential, "tok-2");
}

TEST_F(CInterfaceTest, StartWhoseDomainCannotBeAddedClearsTheGrantAgain) {
  // The grant must not outlive a start that failed, or the later entries would act as if a session
  // existed.
  domains->fail_add = HostError{kFileProviderDomain, -2001, 0};
  EXPECT_EQ(kestrova_sync_start(grant_json().c_str()), 1);
  EXPECT_FALSE(stored_grant_text());
  EXPECT_FALSE(take(kestrova_sync_load()));
  EXPECT_EQ(logged(), std::vector<std::string>{"Desktop sync host failed: NSFileProviderErrorDomain -2001"});
  // One failure gives exactly one record, even though start also has to clean up after it.
  ASSERT_EQ(log_sink->records().size(), 1u);
  EXPECT_EQ(log_sink->records()[0].target, "host");
  EXPECT_EQ(log_sink->records()[0].level, base::log::Level::error);
}

TEST_F(CInterfaceTest, BadStartInputChangesNothingAndLogsOnce) {
  // A good grant is stored first, so the test can show that rejected input does not replace or
  // remove it.
  store_grant(grant());
  // The inputs are null, text that is not JSON, an object without a credential, a tenant
  // identifier that is not a full UUID, and bytes that are not valid UTF-8.
  const char* inputs[] = {
      nullptr,
      "not json",
      R"({"tenantId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://a"})",
      R"({"credential":"t","tenantId":"6f9619ff","userId":"0f8fad5b-d9cb-469f-a165-70867728950e","origin":"https://a"})",
      "\xff\xfe",
  };
  for (const char* input : inputs) {
    log_sink->clear();
    EXPECT_EQ(kestrova_sync_start(input), 1);
    EXPECT_EQ(logged().size(), 1u);
  }
  EXPECT_EQ(*SyncGrant::decode(*stored_grant_text()), grant());
  // The input is checked before the domain manager is asked anything.
  EXPECT_TRUE(domains->calls.empty());
}

TEST_F(CInterfaceTest, AStoredGrantThatNoLongerDecodesDoesNotBlockANewStart) {
  // A stored text that cannot be decoded is treated as no grant at all. Load returns null without
  // logging, and start writes over it.
  secrets->put_raw(grant_entry(), "{broken");
  EXPECT_FALSE(take(kestrova_sync_load()));
  EXPECT_TRUE(logged().empty());
  ASSERT_EQ(kestrova_sync_start(grant_json().c_str()), 0);
  EXPECT_EQ(*SyncGrant::decode(*stored_grant_text()), grant());
}

TEST_F(CInterfaceTest, ASecretStoreFailureStopsStartBeforeAnythingChanges) {
  // A store that cannot be read differs from one with a broken entry: start cannot know what is
  // there, so it fails and leaves the domains alone.
  secrets->fail(kestrova::testing::MemorySecretStore::Op::get, platform::SecretError::Kind::locked);
  EXPECT_EQ(kestrova_sync_start(grant_json().c_str()), 1);
  EXPECT_EQ(logged(), std::vector<std::string>{"Desktop sync host failed: NSOSStatusErrorDomain -25308"});
  EXPECT_TRUE(domains->calls.empty());
}

TEST_F(CInterfaceTest, ASymlinkedLockFileFailsStartWithTheSystemErrorAndStoresNothing) {
  // The link's target does not exist. Opening the lock file through the link would create it,
  // which the last check rules out. 40 is ELOOP on Linux, the error for a link that open refuses
  // to follow.
  std::filesystem::create_symlink(root / "target", container / "sync.lock");
  EXPECT_EQ(kestrova_sync_start(grant_json().c_str()), 1);
  EXPECT_EQ(logged(), std::vector<std::string>{"Desktop sync host failed: NSPOSIXErrorDomain 40"});
  EXPECT_FALSE(stored_grant_text());
  EXPECT_FALSE(std::filesystem::exists(root / "target"));
}

TEST_F(CInterfaceTest, TheDomainIdentifierComesFromTheBundleWhenItIsText) {
  // A text value in the bundle is used as the identifier, while a value of another type falls back
  // to "kestrova". The display name does not depend on the bundle.
  const std::pair<BundleValue, std::string> cases[] = {
      {BundleValue::string("custom"), "custom"}, {BundleValue::string(""), ""}, {BundleValue::other(), "kestrova"}};
  for (const auto& [value, identifier] : cases) {
    bundle->values[kDomainKey] = value;
    install();
    EXPECT_EQ(syncDomain().identifier, identifier);
    EXPECT_EQ(syncDomain().displayName, "Kestrova");
  }
}

TEST_F(CInterfaceTest, StopClearsTheGrantFirstAndIsFineWithNothingThere) {
  // Stopping without a session succeeds after a single lookup, so a caller may stop without first
  // checking whether anything runs.
  EXPECT_EQ(kestrova_sync_stop(), 0);
  EXPECT_EQ(domains->calls, std::vector<std::string>{"domains"});

  store_grant(grant());
  domains->registered = {{"kestrova", "Kestrova"}};
  domains->calls.clear();
  // The grant is removed before the domain is touched. When that removal fails, stop ends there,
  // so the domain stays registered for as long as its grant is stored.
  secrets->fail(kestrova::testing::MemorySecretStore::Op::remove, platform::SecretError::Kind::unavailable);
  EXPECT_EQ(kestrova_sync_stop(), 1);
  EXPECT_TRUE(domains->calls.empty());
  EXPECT_EQ(logged(), std::vector<std::string>{"Desktop sync host failed: NSOSStatusErrorDomain -25291"});
}

TEST_F(CInterfaceTest, RefreshSignalsAndReplaysInTheBackground) {
  // No grant: one signal and no replay.
  EXPECT_EQ(kestrova_sync_refresh(), 0);
  // The count is read after the background work has ended; otherwise a later signal could be
  // missed.
  testing::drain();
  EXPECT_EQ(domains->count("signal " + std::string(kWorkingSet)), 1u);
  EXPECT_EQ(ledger->replays.load(), 0);

  // A replay that applied a write signals once more.
  store_grant(grant());
  ledger->applied = true;
  EXPECT_EQ(kestrova_sync_refresh(), 0);
  testing::drain();
  EXPECT_EQ(ledger->replays.load(), 1);
  // The calls are not cleared between refreshes, so the count adds up: 1 from the first refresh,
  // then one at once and one after the applied write, making 3.
  EXPECT_EQ(domains->count("signal " + std::string(kWorkingSet)), 3u);

  // ...but not when the grant changed meanwhile.
  ledger->during_replay = [&] { store_grant(grant("tok-2")); };
  EXPECT_EQ(kestrova_sync_refresh(), 0);
  testing::drain();
  EXPECT_EQ(domains->count("signal " + std::string(kWorkingSet)), 4u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(CInterfaceTest, RefreshFailuresAreLoggedOnce) {
  // Two separate causes are tried, no manager at all and a manager whose signal fails. Each must
  // return 1 and add a single line, so two lines are expected at the end.
  domains->no_manager = true;
  EXPECT_EQ(kestrova_sync_refresh(), 1);
  domains->no_manager = false;
  domains->fail_signal = HostError{kFileProviderDomain, -2001, 0};
  EXPECT_EQ(kestrova_sync_refresh(), 1);
  EXPECT_EQ(logged(), (std::vector<std::string>{failure_line(SyncFailure::unavailable),
                                                       "Desktop sync host failed: NSFileProviderErrorDomain -2001"}));
  EXPECT_EQ(ledger->replays.load(), 0);
}

TEST_F(CInterfaceTest, PathRefusesTextThatIsNotAUuidSilently) {
  store_grant(grant());
  // Only the hyphenated form counts as a UUID here, so braces and bare digits are refused. The
  // cast gives all elements of the list one type, which the loop needs. A grant is stored, so the
  // text is the one reason for the null result, and nothing is logged or sent.
  for (const char* text : {static_cast<const char*>(nullptr), "", "not-a-uuid", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "0f8fad5bd9cb469fa16570867728950e"})
    EXPECT_FALSE(take(kestrova_sync_path(text)));
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(CInterfaceTest, PathAndLocationLogWhatStopsThem) {
  const char* doc = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_FALSE(take(kestrova_sync_path(doc)));  // no grant
  store_grant(grant());
  domains->no_manager = true;
  EXPECT_FALSE(take(kestrova_sync_location()));
  domains->no_manager = false;
  api->script("/desktop/v1/path", ApiAnswer::json("{}", 404));
  EXPECT_FALSE(take(kestrova_sync_path(doc)));
  // The grant replaced while the path's refresh runs: the commit is refused.
  api->script("/desktop/v1/path", ApiAnswer::json(R"({"ancestors":["root"]})"));
  // The grant changes while the listing request is being answered, so the data was fetched under a
  // grant that is no longer stored. A new token is enough for this, even with the same scope.
  api->on("/desktop/v1/children", [&](const ApiRequest&) {
    store_grant(grant("tok-2"));
    return ApiAnswer::json(R"({"items":[],"removed":[],"checkpoint":"k"})");
  });
  EXPECT_FALSE(take(kestrova_sync_path(doc)));
  // The lines follow the order of the calls: no grant, no manager, status 404, then the replaced
  // grant. The first three share one code, and the last is unauthorized.
  EXPECT_EQ(logged(),
            (std::vector<std::string>{failure_line(SyncFailure::unavailable), failure_line(SyncFailure::unavailable),
                                      failure_line(SyncFailure::unavailable), failure_line(SyncFailure::unauthorized)}));
}

TEST_F(CInterfaceTest, BadServerAnswersAndUrlsLeaveProjectionAndGrantAsTheyWere) {
  const std::string doc = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string port = std::to_string(api->port());
  // Describes one call: the origin to store, the answers to queue, and the single log line that
  // must result.
  struct Case {
    std::string origin;  // empty: the fake's own
    std::vector<std::pair<std::string, ApiAnswer>> script;
    std::string line;
  };
  const std::string invalid = failure_line(SyncFailure::invalidResponse);
  // The first four cases fail on what the server answers: a body that is not JSON, an ancestor
  // list that does not contain root, a child name that would climb out of its folder, and a 404.
  // The last three fail on the origin and queue no answers, because no request may be made.
  const Case cases[] = {
      {"", {{"/desktop/v1/path", ApiAnswer::json("<html>")}}, "Desktop sync host failed: NSCocoaErrorDomain 4864"},
      {"", {{"/desktop/v1/path", ApiAnswer::json(R"({"ancestors":["case:1"]})")}}, invalid},
      {"", {{"/desktop/v1/path", ApiAnswer::json(R"({"ancestors":["root"]})")},
            {"/desktop/v1/children", ApiAnswer::json(R"({"items":[{"id":"document:)" + doc +
                                                     R"(","parent":"root","name":"../x","kind":"d","modifiedAt":"t","revision":"r","available":true}],"removed":[],"checkpoint":"k"})")}},
       invalid},
      {"", {{"/desktop/v1/path", ApiAnswer::json("{}", 404)}}, failure_line(SyncFailure::unavailable)},
      {"http://127.0.0.1:" + port, {}, invalid},
      {"https://u:p@127.0.0.1:" + port, {}, invalid},
      {"https://127.0.0.1:" + port + "/#x", {}, invalid},
  };
  for (const Case& c : cases) {
    SyncGrant g = grant();
    if (!c.origin.empty()) g.origin = c.origin;
    store_grant(g);
    // Loading creates the projection for this grant, so there is a file to compare with
    // afterwards.
    ASSERT_TRUE(SyncStore::load(g));
    std::ifstream in(container / "projection.json");
    const std::string before((std::istreambuf_iterator<char>(in)), {});
    for (const auto& [path, answer] : c.script) api->script(path, answer);
    // Both records are cleared for each case, so the single expected line and the request check
    // belong to this case alone.
    api->clear_requests();
    log_sink->clear();

    EXPECT_FALSE(take(kestrova_sync_path(doc.c_str()))) << c.line;
    EXPECT_EQ(logged(), std::vector<std::string>{c.line}) << c.origin;
    std::ifstream after_in(container / "projection.json");
    // The file is compared byte for byte, so even a partial update from a listing that was later
    // refused would show.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
    EXPECT_EQ(*SyncGrant::decode(*stored_grant_text()), g);
    if (!c.origin.empty()) EXPECT_TRUE(api->requests().empty()) << c.origin;
  }
}

TEST_F(CInterfaceTest, RecoveriesListTheLedgersWritesAndNeverLog) {
  // Without a grant the result is null, while an empty ledger gives "[]". A caller can tell the
  // two apart, and neither is logged.
  EXPECT_FALSE(take(kestrova_sync_recoveries()));  // no grant
  store_grant(grant());
  EXPECT_EQ(take(kestrova_sync_recoveries()), "[]");
  // The missing parent must be left out of the JSON altogether and not written as null, which the
  // check on "parent" below confirms.
  ledger->listed = {{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "brief.pdf", "d", std::nullopt, "C1",
                     (container / "writes" / "x" / "bytes").string(), true}};
  auto listed = take(kestrova_sync_recoveries());
  ASSERT_TRUE(listed);
  auto parsed = Json::parse(*listed);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["operation"], "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_FALSE(parsed[0].contains("parent"));
  EXPECT_EQ(parsed[0]["blocked"], true);
  // Slashes are written as \/ in the returned text. The raw string is searched because parsing
  // would turn them back into plain slashes.
  EXPECT_NE(listed->find("\\/writes\\/"), std::string::npos);
  ledger->fail_list = true;
  // A ledger failure also gives null, and this entry logs nothing, so the caller learns no more
  // than that there is no list.
  EXPECT_FALSE(take(kestrova_sync_recoveries()));
  EXPECT_TRUE(logged().empty());
}

TEST_F(CInterfaceTest, FinishRecoveryDecodesTheCompletionAndSignalsOnce) {
  store_grant(grant());
  // Unknown members such as x and y are ignored. The operation is sent in lower case and reaches
  // the ledger in upper case, the form in which recoveries are listed.
  ASSERT_EQ(kestrova_sync_finish_recovery(
                R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","result":{"documentId":"d","versionId":"v","x":1},"y":2})"),
            0);
  ASSERT_EQ(ledger->finished.size(), 1u);
  EXPECT_EQ(ledger->finished[0].first, "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_EQ(ledger->finished[0].second, (SyncWriteResult{"d", "v"}));
  EXPECT_EQ(domains->count("signal " + std::string(kWorkingSet)), 1u);

  domains->no_manager = true;  // no manager is no failure
  // The completion is recorded even though the signal cannot be sent. Refresh, in contrast,
  // returns 1 without a manager, because signalling is its whole task.
  EXPECT_EQ(kestrova_sync_finish_recovery(
                R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","result":{"documentId":"d","versionId":"v"}})"),
            0);
  EXPECT_TRUE(logged().empty());

  // The inputs are null, a missing result, an operation that is not a UUID, and a result without
  // versionId. Each adds one line to the log, four in all.
  const char* bad[] = {
      nullptr,
      R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})",
      R"({"operation":"nope","result":{"documentId":"d","versionId":"v"}})",
      R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","result":{"documentId":"d"}})",
  };
  for (const char* input : bad) EXPECT_EQ(kestrova_sync_finish_recovery(input), 1);
  EXPECT_EQ(logged().size(), 4u);

  // The input is valid again, so the missing grant alone causes the failure. This entry reports it
  // as unauthorized, where path reports unavailable.
  secrets->remove(grant_entry());
  log_sink->clear();
  EXPECT_EQ(kestrova_sync_finish_recovery(
                R"({"operation":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","result":{"documentId":"d","versionId":"v"}})"),
            1);
  EXPECT_EQ(logged(), std::vector<std::string>{failure_line(SyncFailure::unauthorized)});
}

}  // namespace
}  // namespace kestrova::host::test
