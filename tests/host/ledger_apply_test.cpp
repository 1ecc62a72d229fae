// Applying one staged write: its states, back-off, blocking, the
// known-revision shortcut and the bookkeeping of a finished write.
#include "base/crypto.hpp"
#include "tests/host/ledger_fixture.hpp"

namespace kestrova::host::test {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;

using LedgerApplyTest = LedgerFixture;

// The clock's time in the unit of `retryAt`, so that the tests can compare stored retry times
// exactly.
double now_ref(ManualClock& c) { return reference_seconds(c.now()); }

TEST_F(LedgerApplyTest, UploadsConfirmsAndFinishes) {
  auto staged = stage_version("abc");
  auto applied = ledger.apply(grant(), staged.location);
  ASSERT_TRUE(applied);
  const auto versions = server->versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].content, "abc");
  EXPECT_EQ(applied->result, (SyncWriteResult{"doc-1", versions[0].versionId}));
  // Read again from disk, to show that the result was saved and not merely returned.
  EXPECT_EQ(record(staged).result, applied->result);
  EXPECT_FALSE(fs::exists(*staged.bytes));
  // The marker's name joins document and version, and its text is the digest of the content. A
  // later apply can use it to recognise a revision that already holds the same bytes.
  EXPECT_EQ(read_text(scope_dir() / ("revision-doc-1-" + versions[0].versionId)), base::sha256_hex("abc"));
  // Done: returned as it is, nothing sent.
  api->clear_requests();
  EXPECT_EQ(ledger.apply(grant(), staged.location)->result, applied->result);
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(LedgerApplyTest, DoneBlockedAndWaitingRecordsSendNothing) {
  auto staged = stage_version("abc");
  // Each case edits a copy of this untouched record, so nothing carries over from the case before.
  const StagedWrite base = record(staged);
  struct Case {
    const char* name;
    std::function<void(StagedWrite&)> edit;
    std::optional<HostError> error;
  };
  // A result wins over a blocking status, and a folder id counts as finished even on a write that
  // has content. A blocked record answers with its stored status. One that is still waiting
  // answers as a 503, although no server sent that. The manual clock stands still, so one second
  // ahead stays ahead.
  const Case cases[] = {
      {"result and status", [](StagedWrite& w) { w.result = SyncWriteResult{"d", "v"}, w.status = 403; }, {}},
      {"folder id with size", [](StagedWrite& w) { w.folderId = "f"; }, {}},
      {"blocked", [](StagedWrite& w) { w.status = 409; }, write_status(409)},
      {"retry one second ahead", [&](StagedWrite& w) { w.retryAt = now_ref(*clock) + 1; }, write_status(503)},
  };
  for (const Case& c : cases) {
    StagedWrite w = base;
    c.edit(w);
    ASSERT_TRUE(SyncWriteLedger::save(w, staged.location));
    // Read after the save, so the comparison below sees just what apply() itself changes.
    const std::string before = read_text(staged.location / "operation.json");
    auto r = ledger.apply(grant(), staged.location);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    EXPECT_EQ(read_text(staged.location / "operation.json"), before) << c.name;
    EXPECT_TRUE(api->requests().empty()) << c.name;
  }
  // A retry time that has come is due.
  StagedWrite due = base;
  // The limit itself is tested: a retry time equal to now already lets the write go.
  due.retryAt = now_ref(*clock);
  ASSERT_TRUE(SyncWriteLedger::save(due, staged.location));
  EXPECT_TRUE(ledger.apply(grant(), staged.location));
}

TEST_F(LedgerApplyTest, RetryableFailuresBackOffAndRefusalsBlock) {
  struct Case {
    const char* path;
    int status;
    HostError error;
    std::optional<int64_t> blocked;  // absent: backs off
  };
  // On the announcement, 302, 408, 429, the 5xx codes and 401 back off, while the other 4xx codes
  // block and store their status. The upload has its own mapping: 403 becomes unauthorized and
  // backs off, 404 becomes unavailable and blocks, and 409 and 500 back off under errors of their
  // own. A 403 on the confirmation blocks as it does on the announcement.
  const Case cases[] = {
      {"/desktop/v1/writes", 408, write_status(408), {}},
      {"/desktop/v1/writes", 429, write_status(429), {}},
      {"/desktop/v1/writes", 302, write_status(302), {}},
      {"/desktop/v1/writes", 500, write_status(500), {}},
      {"/desktop/v1/writes", 503, write_status(503), {}},
      {"/desktop/v1/writes", 401, HostError::sync(SyncFailure::unauthorized), {}},
      {"/desktop/v1/writes", 400, write_status(400), 400},
      {"/desktop/v1/writes", 403, write_status(403), 403},
      {"/desktop/v1/writes", 404, write_status(404), 404},
      {"/desktop/v1/writes", 409, write_status(409), 409},
      {"/desktop/v1/writes", 412, write_status(412), 412},
      {"/desktop/v1/writes", 499, write_status(499), 499},
      {"/upload", 403, HostError::sync(SyncFailure::unauthorized), {}},
      {"/upload", 404, HostError::sync(SyncFailure::unavailable), 404},
      {"/upload", 409, HostError::sync(SyncFailure::resnapshot), {}},
      {"/upload", 500, HostError::sync(SyncFailure::invalidResponse), {}},
      {"/desktop/v1/writes/confirm", 403, write_status(403), 403},
  };
  int n = 0;
  for (const Case& c : cases) {
    // New content in each round makes a separate write. With the same content, the blocked or
    // waiting record of the previous case would answer in its place.
    auto staged = stage_version("content " + std::to_string(++n));
    api->script(c.path, ApiAnswer::json("{}", c.status));
    auto r = ledger.apply(grant(), staged.location);
    ASSERT_FALSE(r) << c.path << " " << c.status;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.status;
    const StagedWrite after = record(staged);
    EXPECT_EQ(after.status, c.blocked) << c.path << " " << c.status;
    // A refusal does not count as an attempt; just a back-off does, and the first one waits two
    // seconds.
    EXPECT_EQ(after.attempts, c.blocked ? std::nullopt : std::optional<int64_t>(1)) << c.path << " " << c.status;
    if (!c.blocked) {
      EXPECT_EQ(after.retryAt, now_ref(*clock) + 2) << c.path << " " << c.status;
    }
    // The content stays in both outcomes, for the retry or for a recovery by the user.
    EXPECT_TRUE(fs::exists(*staged.bytes));
  }
}

TEST_F(LedgerApplyTest, BackOffDoublesUpToSixtyFourSeconds) {
  struct Case {
    std::optional<int64_t> stored;
    int64_t attempts;
    double wait;
  };
  // The stored count goes up by one but not beyond 6, and the wait is two to that power: 3 becomes
  // 4 and waits 16 seconds, 9 becomes 6 and waits 64. Negative counts follow the same path: -1
  // becomes 0 and waits one second, while -3 becomes -2, and the wait is 0 rather than a fraction.
  // The smallest integer must go up by one without overflowing.
  const Case cases[] = {{{}, 1, 2},  {0, 1, 2},  {1, 2, 4},  {2, 3, 8},   {3, 4, 16}, {4, 5, 32},
                        {5, 6, 64}, {9, 6, 64}, {-1, 0, 1}, {-3, -2, 0}, {INT64_MIN, INT64_MIN + 1, 0}};
  auto staged = stage_version("abc");
  for (const Case& c : cases) {
    StagedWrite w = record(staged);
    w.attempts = c.stored;
    // The previous case left a retry time in the future. With it in place apply() would answer at
    // once, without sending anything or changing the count.
    w.retryAt.reset();
    ASSERT_TRUE(SyncWriteLedger::save(w, staged.location));
    api->script("/desktop/v1/writes", ApiAnswer::json("{}", 503));
    ASSERT_FALSE(ledger.apply(grant(), staged.location));
    const StagedWrite after = record(staged);
    EXPECT_EQ(after.attempts, c.attempts) << c.attempts;
    EXPECT_EQ(after.retryAt, now_ref(*clock) + c.wait) << c.attempts;
  }
}

TEST_F(LedgerApplyTest, KnownRevisionFinishesWithoutUploading) {
  auto staged = stage_version("abc");
  const std::string digest = base::sha256_hex("abc");
  // The server lists the document under the prefixed id "document:doc-1", while the write target
  // and the marker use plain "doc-1".
  api->tree({{"root", {item_json("document:doc-1", "root", "a.pdf", false)}}});

  // A marker that is not exactly the digest does not count.
  for (const std::string& near : {digest + "\n", upper(digest)}) {
    spit(scope_dir() / "revision-doc-1-rev-1", near);
    EXPECT_FALSE(*ledger.knownRevision(grant(), "doc-1", "rev-1", digest));
  }
  // A write without a digest has nothing to compare, so the answer is no and not an error.
  EXPECT_FALSE(*ledger.knownRevision(grant(), "doc-1", "rev-1", std::nullopt));

  // With the exact digest in place, revision rev-1 is known to hold "abc" already. The write then
  // finishes with rev-1, the revision it started from, as its result.
  spit(scope_dir() / "revision-doc-1-rev-1", digest);
  auto applied = ledger.apply(grant(), staged.location);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->result, (SyncWriteResult{"doc-1", "rev-1"}));
  EXPECT_EQ(api->count("/desktop/v1/writes"), 0u);
  // The marker alone is not enough: the server is still asked once about the document before the
  // write is closed.
  EXPECT_EQ(api->count("/desktop/v1/path"), 1u);
  EXPECT_EQ(read_text(scope_dir() / "revision-doc-1-rev-1"), digest);
  EXPECT_FALSE(record(staged).status);
  EXPECT_FALSE(fs::exists(*staged.bytes));

  // The shortcut's check failing with unavailable blocks the write.
  auto other = stage_version("abc", "local-2");
  api->script("/desktop/v1/path", ApiAnswer::json("{}", 404));
  EXPECT_TRUE(ledger.apply(grant(), other.location).error().is(SyncFailure::unavailable));
  EXPECT_EQ(record(other).status, 404);
  EXPECT_EQ(api->count("/desktop/v1/writes"), 0u);
}

TEST_F(LedgerApplyTest, FolderCreationRecordsTheFolderOnly) {
  // A new item without content is a folder. Its finished state is a `folderId`, not a document and
  // version.
  auto staged = stage(SyncWriteTarget::newItem("folder:p", "Novo"), std::nullopt);
  auto applied = ledger.apply(grant(), staged.location);
  ASSERT_TRUE(applied);
  const auto folders = server->folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(applied->folderId, folders.begin()->second);
  EXPECT_EQ(record(staged).folderId, folders.begin()->second);
  const auto sent = api->requests("/desktop/v1/folders");
  // The request carries the operation id from the staged record, which ties the server's folder to
  // this write.
  EXPECT_EQ(Json::parse(sent[0].body),
            (Json{{"operation", staged.record.operation}, {"parent", "folder:p"}, {"name", "Novo"}}));
  for (const auto& e : fs::directory_iterator(scope_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("revision-"));
}

TEST_F(LedgerApplyTest, AGrantSwappedMidUploadLeavesTheRecordUnchanged) {
  // With 201 a successful upload must be dropped, and with 500 a failure must not be stored as a
  // back-off. In both cases the changed grant decides, and the caller sees unauthorized.
  for (int put_status : {201, 500}) {
    auto staged = stage_version("swap " + std::to_string(put_status));
    const std::string before = read_text(staged.location / "operation.json");
    api->on("/upload", [&, put_status](const ApiRequest&) {
      // The swap happens while the upload is waiting for its answer, so a check made before
      // sending could not notice it.
      renew_credential();
      return ApiAnswer::json("", put_status);
    });
    auto r = ledger.apply(grant(), staged.location);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(SyncFailure::unauthorized));
    EXPECT_EQ(read_text(staged.location / "operation.json"), before);
    EXPECT_TRUE(fs::exists(*staged.bytes));
    // Puts the first grant back, since the next round stages and applies with it again.
    store_grant(grant());
  }
  // Even after the 201 no confirmation was sent, so the grant is checked between the upload and
  // the next request.
  EXPECT_EQ(api->count("/desktop/v1/writes/confirm"), 0u);
}

TEST_F(LedgerApplyTest, CompleteWritesTheMarkerOnlyUnderASafeName) {
  auto staged = stage_version("abc");
  fs::remove(*staged.bytes);
  // Content already gone is no failure.
  ASSERT_TRUE(ledger.complete(grant(), staged.record, staged.bytes, SyncWriteResult{"doc-1", "v2"}));
  EXPECT_EQ(record(staged).result, (SyncWriteResult{"doc-1", "v2"}));
  EXPECT_TRUE(fs::exists(scope_dir() / "revision-doc-1-v2"));

  // Server ids that would leave the scope folder or overlong names: no
  // marker, yet the write is finished.
  for (const SyncWriteResult& result :
       {SyncWriteResult{"doc-1", "../../escaped"}, SyncWriteResult{"doc-1", std::string(300, 'v')}}) {
    // The length of the version id gives each round its own identity, here "id-13" and "id-300",
    // and with it a write of its own.
    auto other = stage_version("content", "id-" + std::to_string(result.versionId.size()));
    ASSERT_TRUE(ledger.complete(grant(), other.record, other.bytes, result));
    EXPECT_EQ(record(other).result, result);
    EXPECT_FALSE(fs::exists(*other.bytes));
    // Without a marker the revision is simply not known; the odd name does not turn the question
    // into an error.
    EXPECT_FALSE(*ledger.knownRevision(grant(), result.documentId, result.versionId, other.record.digest));
  }
  EXPECT_FALSE(fs::exists(container / "escaped"));
  EXPECT_FALSE(fs::exists(container / "writes" / "escaped"));
}

}  // namespace
}  // namespace kestrova::host::test
