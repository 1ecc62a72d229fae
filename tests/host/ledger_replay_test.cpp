// Replaying pending writes against the fake server, and the recoveries of
// the writes that stay behind.
#include "KestrovaFileProviderHost/host.hpp"
#include "KestrovaFileProviderHost/include/kestrova_sync.h"
#include "base/crypto.hpp"
#include "tests/host/ledger_fixture.hpp"

namespace kestrova::host::test {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;

using ReplayTest = LedgerFixture;

// The sections share one ledger and one server, so their order matters. The refused write stays
// behind and shows up in later listings, and the number of stored uploads grows from section to
// section.
TEST_F(ReplayTest, TheReplayTable) {
  // success
  auto ok = stage_version("plain");
  // True means that the pass finished at least one write, not that nothing is left.
  ASSERT_EQ(ledger.replay(grant()), true);
  EXPECT_TRUE(record(ok).result);

  // 503, then success once the back-off has passed
  auto later = stage_version("later");
  api->script("/desktop/v1/writes", ApiAnswer::json("{}", 503));
  EXPECT_EQ(ledger.replay(grant()), false);
  EXPECT_EQ(record(later).attempts, 1);
  api->clear_requests();
  // The clock has not moved since the failure, so the two-second wait still holds.
  EXPECT_EQ(ledger.replay(grant()), false);  // not due yet: refused before anything is sent
  EXPECT_TRUE(api->requests().empty());
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(ledger.replay(grant()), true);
  EXPECT_TRUE(record(later).result);

  // 403 on the announcement blocks the write and keeps it for recovery
  auto refused = stage_version("refused");
  api->script("/desktop/v1/writes", ApiAnswer::json("{}", 403));
  EXPECT_EQ(ledger.replay(grant()), false);
  EXPECT_EQ(record(refused).status, 403);
  auto listed = ledger.recoveries(grant());
  ASSERT_TRUE(listed);
  // Finished writes are not listed, so "plain" and "later" are gone and just the refused one
  // remains.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].operation, refused.record.operation);
  EXPECT_TRUE((*listed)[0].blocked);
  api->clear_requests();
  EXPECT_EQ(ledger.replay(grant()), false);  // blocked writes are left alone
  EXPECT_TRUE(api->requests().empty());

  // 403 on the upload is unauthorized: it backs off and ends the pass
  auto denied = stage_version("denied");
  // The same 403 that blocked the announcement above means unauthorized here, so the write stays
  // due for another try.
  api->script("/upload", ApiAnswer::json("", 403));
  EXPECT_EQ(ledger.replay(grant()), false);
  EXPECT_EQ(record(denied).attempts, 1);
  EXPECT_FALSE(record(denied).status);
  listed = ledger.recoveries(grant());
  // The blocked write and the waiting one are both listed, and `blocked` tells them apart.
  ASSERT_EQ(listed->size(), 2u);
  for (const RecoverySnapshot& r : *listed)
    EXPECT_EQ(r.blocked, r.operation == refused.record.operation) << r.operation;
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(ledger.replay(grant()), true);
  EXPECT_TRUE(record(denied).result);

  // 412 on the upload counts as uploaded: an earlier attempt stored the
  // content but lost its confirmation; the retry's PUT is refused with 412,
  // the confirmation follows and its answer is recorded as received
  auto precondition = stage_version("precondition");
  api->script("/desktop/v1/writes/confirm", ApiAnswer::json("{}", 503));
  EXPECT_EQ(ledger.replay(grant()), false);
  // The four are "plain", "later", "denied" on its second try and "precondition". "refused" never
  // got as far as an upload.
  EXPECT_EQ(server->stored_uploads(), 4);
  clock->advance(std::chrono::seconds(2));
  // Cleared so that the count below covers the retry alone.
  api->clear_requests();
  EXPECT_EQ(ledger.replay(grant()), true);
  ASSERT_EQ(api->requests("/upload").size(), 1u);
  EXPECT_EQ(server->stored_uploads(), 4);  // the 412 stored nothing
  const auto v = server->versions().back();
  EXPECT_EQ(v.content, "precondition");
  EXPECT_EQ(v.confirmations, 1);
  EXPECT_EQ(record(precondition).result, (SyncWriteResult{v.documentId, v.versionId}));

  // a grant swapped mid-upload leaves the record as it was
  auto swapped = stage_version("swapped");
  const std::string before = read_text(swapped.location / "operation.json");
  // This handler replaces the server's own upload handling from here on, and the stored grant
  // stays changed, so this section has to come last.
  api->on("/upload", [&](const ApiRequest&) {
    renew_credential();
    return ApiAnswer::json("", 201);
  });
  api->clear_requests();
  EXPECT_EQ(ledger.replay(grant()), false);
  EXPECT_EQ(read_text(swapped.location / "operation.json"), before);
  EXPECT_TRUE(fs::exists(*swapped.bytes));
  EXPECT_EQ(api->count("/desktop/v1/writes/confirm"), 0u);
}

TEST_F(ReplayTest, UnauthorizedEndsThePassAfterThatWrite) {
  std::vector<StagedOperation> ops;
  for (int i = 0; i < 5; ++i) ops.push_back(stage_version("w" + std::to_string(i)));
  // A pass takes the writes in the order of their locations, which is not the order of staging.
  // Sorting the same way tells which of them is the third.
  std::sort(ops.begin(), ops.end(), [](auto& a, auto& b) { return a.location < b.location; });
  int announced = 0;
  api->on("/desktop/v1/writes", [&](const ApiRequest&) {
    // The first two writes go through and the third is refused, which leaves two that the pass
    // must not reach.
    if (++announced == 3) return ApiAnswer::json("{}", 401);
    return ApiAnswer::json(R"({"uploadId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","documentId":"d","versionId":"v","caseId":"c"})");
  });
  // Still true, because two writes were finished before the pass was cut short.
  EXPECT_EQ(ledger.replay(grant()), true);
  EXPECT_EQ(announced, 3);
  EXPECT_TRUE(record(ops[0]).result);
  EXPECT_TRUE(record(ops[1]).result);
  EXPECT_EQ(record(ops[2]).attempts, 1);
  // Equal to the record as it was staged: no attempt counted and no retry time set.
  for (int i : {3, 4}) EXPECT_EQ(read_text(ops[i].location / "operation.json"), ops[i].record.encode());
}

TEST_F(ReplayTest, ASecondPassDuringAReplayAnswersFalseAndTheFirstRunsOn) {
  auto a = stage_version("a");
  auto b = stage_version("b");
  // The outer optional shows whether the handler ran at all; the Result inside is what the nested
  // call answered.
  std::optional<Result<bool>> nested;
  std::optional<Result<std::vector<RecoverySnapshot>>> listed_meanwhile;
  api->on("/upload", [&](const ApiRequest& r) {
    // The ledger is given up while it waits on the server.
    if (!nested) {
      // Runs during the first upload, while the outer replay waits for this handler's answer. If
      // that replay kept hold of the ledger meanwhile, neither side could go on. The check on
      // `nested` keeps the second upload from repeating the calls and overwriting what they
      // returned.
      nested = ledger.replay(grant());
      listed_meanwhile = ledger.recoveries(grant());
    }
    (void)r;
    return ApiAnswer::json("", 201);
  });
  // The upload handler replaced the server's own; confirm what it would.
  api->on("/desktop/v1/writes/confirm", [&](const ApiRequest&) {
    return ApiAnswer::json(R"({"documentId":"doc-1","versionId":"v"})");
  });
  EXPECT_EQ(ledger.replay(grant()), true);
  ASSERT_TRUE(nested);
  // The second pass gives up at once with false and no error, and does not wait for the first.
  EXPECT_EQ(*nested, false);
  ASSERT_TRUE(listed_meanwhile && *listed_meanwhile);
  // Both writes are still unfinished at the first upload, so the listing shows the one being sent
  // as well.
  EXPECT_EQ((*listed_meanwhile)->size(), 2u);
  EXPECT_TRUE(record(a).result && record(b).result);
}

TEST_F(ReplayTest, PendingLeavesOutWhatIsNotAWriteToReplay) {
  auto kept = stage_version("kept");
  auto no_bytes = stage_version("no bytes");
  // A document write whose content is gone cannot be sent, so it is left out although its record
  // is intact.
  fs::remove(*no_bytes.bytes);
  auto done = stage_version("done");
  ASSERT_TRUE(ledger.apply(grant(), done.location));
  auto folder = stage(SyncWriteTarget::newItem("p", "Pasta"), std::nullopt);
  // Following the link would list the kept write a second time under another path.
  fs::create_directory_symlink(kept.location, scope_dir() / "link");
  fs::create_directory(scope_dir() / "empty");
  spit(scope_dir() / "revision-x-y", "marker");
  spit(scope_dir() / "ABC.staging", "left");
  // A record that cannot be parsed is passed over; it must not make the whole listing fail and
  // hold up the good writes.
  fs::create_directory(scope_dir() / "garbled");
  spit(scope_dir() / "garbled" / "operation.json", "{");

  auto list = ledger.pending(grant());
  ASSERT_TRUE(list);
  std::set<fs::path> locations;
  for (const PendingWrite& w : *list) locations.insert(w.location);
  // The folder has no content either, but it needs none and so remains pending.
  EXPECT_EQ(locations, (std::set<fs::path>{kept.location, folder.location}));
  auto recoveries = ledger.recoveries(grant());
  ASSERT_EQ(recoveries->size(), 1u);  // the folder is not listed
  EXPECT_EQ((*recoveries)[0].bytes, kept.bytes->string());
}

TEST_F(ReplayTest, AFailedListingLeavesTheNextReplayFree) {
  stage_version("abc");
  // With no stored grant the listing fails before any write is tried. A replay that ends this way
  // must still give up its mark of being under way, or each later pass would answer false as a
  // second one does.
  secrets->remove(grant_entry());
  EXPECT_TRUE(ledger.replay(grant()).error().is(SyncFailure::unauthorized));
  EXPECT_TRUE(ledger.recoveries(grant()).error().is(SyncFailure::unauthorized));
  store_grant(grant());
  // True shows that the failed pass left no such mark and did not touch the write.
  EXPECT_EQ(ledger.replay(grant()), true);
  EXPECT_EQ(ledger.replay(grant()), false);  // nothing left
}

// ---- recoveries -----------------------------------------------------------------

using RecoveryTest = LedgerFixture;

TEST_F(RecoveryTest, ListsDocumentWritesWithTheirNames) {
  // The three writes cover the choice of a name: the given file name comes first, then the name of
  // the new item, and last the operation id when there is neither.
  auto nameless = stage(SyncWriteTarget::newVersion("Doc-A", "rev"), "x", "1", std::nullopt, std::nullopt);
  auto new_file = stage(SyncWriteTarget::newItem("folder:p", "novo.pdf"), "y", "1", std::nullopt, "case-1");
  auto named = stage(SyncWriteTarget::newVersion("doc-b", "rev"), "z", "1", "brief.pdf", std::nullopt);
  auto list = ledger.recoveries(grant());
  ASSERT_TRUE(list);
  std::map<std::string, RecoverySnapshot> by_op;
  // Keyed by operation, so the test does not depend on the order of the list.
  for (auto& r : *list) by_op[r.operation] = r;
  ASSERT_EQ(by_op.size(), 3u);
  EXPECT_EQ(by_op[nameless.record.operation].name, nameless.record.operation);
  EXPECT_EQ(by_op[nameless.record.operation].documentId, "Doc-A");
  EXPECT_EQ(by_op[new_file.record.operation].name, "novo.pdf");
  EXPECT_EQ(by_op[new_file.record.operation].parent, "folder:p");
  // A new file has no document yet; it is described by its parent and name.
  EXPECT_FALSE(by_op[new_file.record.operation].documentId);
  EXPECT_EQ(by_op[new_file.record.operation].caseId, "case-1");
  EXPECT_EQ(by_op[named.record.operation].name, "brief.pdf");
  for (auto& [op, r] : by_op) EXPECT_FALSE(r.blocked);
}

TEST_F(RecoveryTest, FinishRecoveryClosesOnlyABlockedWriteOfThatDocument) {
  // The target is spelled "Doc-A" while the recovery below names "doc-a", to show that document
  // ids are compared without regard to case.
  auto blocked = stage(SyncWriteTarget::newVersion("Doc-A", "rev"), "x", "1");
  auto waiting = stage(SyncWriteTarget::newVersion("doc-b", "rev"), "y", "1");
  auto new_file = stage(SyncWriteTarget::newItem("folder:p", "novo.pdf"), "z", "1");
  // The 409 is written straight into the records, which blocks them without a round trip to the
  // server. `waiting` is left as it is.
  for (auto* op : {&blocked, &new_file}) {
    StagedWrite w = record(*op);
    w.status = 409;
    ASSERT_TRUE(SyncWriteLedger::save(w, op->location));
  }
  struct Case {
    const StagedOperation* op;
    SyncWriteResult result;
  };
  // Each case breaks one condition: the first write is not blocked, the second has no document id
  // to compare with, and the third is finished with the result of another document.
  for (const Case& c : {Case{&waiting, {"doc-b", "v"}}, Case{&new_file, {"doc-c", "v"}},
                        Case{&blocked, {"doc-other", "v"}}}) {
    const std::string before = read_text(c.op->location / "operation.json");
    // An unknown operation would count as finished and succeed, so this error also shows that the
    // lower-case id found its record.
    EXPECT_TRUE(ledger.finishRecovery(grant(), lower_ascii(c.op->record.operation), c.result)
                    .error()
                    .is(SyncFailure::unauthorized));
    EXPECT_EQ(read_text(c.op->location / "operation.json"), before);
    EXPECT_TRUE(fs::exists(*c.op->bytes));
  }
  {
    // Holds the write as a running apply would. Finishing it then answers 503 and does not wait;
    // the claim ends with this block, which lets the real attempt below succeed.
    auto held = SyncWriteLedger::claim(blocked.location);
    EXPECT_EQ(ledger.finishRecovery(grant(), blocked.record.operation, {"doc-a", "v2"}).error(), write_status(503));
  }
  // Unknown operations are already finished.
  EXPECT_TRUE(ledger.finishRecovery(grant(), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427", {"d", "v"}));

  ASSERT_TRUE(ledger.finishRecovery(grant(), lower_ascii(blocked.record.operation), {"doc-a", "v2"}));
  const StagedWrite closed = record(blocked);
  // The result is stored in the caller's spelling, not in that of the target.
  EXPECT_EQ(closed.result, (SyncWriteResult{"doc-a", "v2"}));
  // The status must go, or the record would carry both a result and a block.
  EXPECT_FALSE(closed.status);
  EXPECT_FALSE(fs::exists(*blocked.bytes));
  // A recovery leaves the same marker as a normal upload, so the digest has to be known although
  // the content is removed.
  EXPECT_EQ(read_text(scope_dir() / "revision-doc-a-v2"), base::sha256_hex("x"));
  auto list = ledger.recoveries(grant());
  for (const auto& r : *list) EXPECT_NE(r.operation, blocked.record.operation);
  api->clear_requests();
  // The other document's write may still be sent in this pass, so its answer is ignored and just
  // the closed operation is looked for.
  ledger.replay(grant());
  for (const auto& r : api->requests("/desktop/v1/writes"))
    EXPECT_NE(Json::parse(r.body)["operation"], blocked.record.operation);
}

// The C entries on the shared ledger, as the bridge calls them.
class RecoveryEntriesTest : public LedgerFixture {
 protected:
  void SetUp() override {
    LedgerFixture::SetUp();
    // The C entries use this installed ledger, not the `ledger` member. Both work on the same
    // folder, so `ledger` can stage what the entries then list. A new one for each test carries no
    // state over.
    SyncWriteLedger::install(std::make_shared<SyncWriteLedger>());
  }
  void TearDown() override {
    // A refresh runs in the background, so it has to end before the base class removes the folder
    // it works in.
    testing::drain();
    LedgerFixture::TearDown();
  }
  // Takes over text returned by a C entry: copies it, then gives it back through
  // kestrova_sync_free. Null becomes an empty optional, so a failed call cannot be mistaken for
  // "[]".
  static std::optional<std::string> take(char* text) {
    if (!text) return std::nullopt;
    std::string copy(text);
    kestrova_sync_free(text);
    return copy;
  }
};

TEST_F(RecoveryEntriesTest, ListRefreshAndFinishThroughTheCInterface) {
  EXPECT_EQ(take(kestrova_sync_recoveries()), "[]");
  stage(SyncWriteTarget::newItem("p", "Pasta"), std::nullopt);
  auto doc = stage(SyncWriteTarget::newVersion("doc-1", "rev-1"), "abc", "1", "brief.pdf", "case-1");
  // The text is compared exactly: keys in alphabetical order, no spaces, and absent fields such as
  // the parent left out. dump_json quotes and escapes the path; substr(1) drops its opening quote
  // because the literal before it already ends with one.
  EXPECT_EQ(take(kestrova_sync_recoveries()),
            R"([{"blocked":false,"bytes":")" + dump_json(Json(doc.bytes->string())).substr(1) +
                R"(,"caseId":"case-1","documentId":"doc-1","name":"brief.pdf","operation":")" +
                doc.record.operation + R"("}])");

  api->script("/desktop/v1/writes", ApiAnswer::json("{}", 409));
  // Zero says that the refresh was accepted, not that it is done. drain() waits for the work, and
  // the record may be read after that.
  ASSERT_EQ(kestrova_sync_refresh(), 0);
  testing::drain();
  EXPECT_EQ(record(doc).status, 409);
  auto listed = Json::parse(*take(kestrova_sync_recoveries()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["blocked"], true);

  // Operation and document id are in another case than in the record, and both must still match.
  const std::string completion = R"({"operation":")" + lower_ascii(doc.record.operation) +
                                 R"(","result":{"documentId":"DOC-1","versionId":"v2"}})";
  ASSERT_EQ(kestrova_sync_finish_recovery(completion.c_str()), 0);
  EXPECT_EQ(take(kestrova_sync_recoveries()), "[]");
  EXPECT_EQ(record(doc).result, (SyncWriteResult{"DOC-1", "v2"}));
  // Neither the refused write nor its recovery leaves a message in the system log.
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace kestrova::host::test
