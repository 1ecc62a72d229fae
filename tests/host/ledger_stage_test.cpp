// Staging local writes into the ledger, and metadata-change markers.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "KestrovaFileProviderHost/sync_api.hpp"
#include "base/crypto.hpp"
#include "tests/host/ledger_fixture.hpp"

namespace kestrova::host::test {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted before a test compares them with
// a literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts the direct children of a scope whose extension is ".staging", adding each comparison as 0
// or 1. Tests expect 0 after a call to stage, whether it succeeded or failed, so no temporary copy
// may be left beside the finished operations.
size_t staging_copies(const fs::path& scope) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(scope)) n += e.path().extension() == ".staging";
  return n;
}

using LedgerStageTest = LedgerFixture;

// Pins the layout of a staged write on disk. The directory name, the record's text and the
// permission bits are compared literally, so changing any of them also changes how writes already
// on disk are found or read.
TEST_F(LedgerStageTest, NamesTheOperationByTargetIdentityAndContentAndWritesASortedRecord) {
  auto staged = stage(SyncWriteTarget::newVersion("doc/1", "rev-1"), "abc", "id", "brief.pdf", "C1");
  const std::string digest = base::sha256_hex("abc");
  // The directory name is the hash of three parts joined by newlines: the target as JSON with
  // sorted keys and escaped slashes, the local identity, and the content digest. The slash in
  // "doc/1" is there to exercise the escaping.
  const std::string key = "{\"baseRevision\":\"rev-1\",\"documentId\":\"doc\\/1\"}\nid\n" + digest;
  EXPECT_EQ(staged.location, scope_dir() / base::sha256_hex(key));
  EXPECT_EQ(staged.bytes, staged.location / "bytes");
  EXPECT_EQ(read_text(*staged.bytes), "abc");
  // The whole file is compared, so key order, the lack of spaces and the escaped slash all count.
  // The size 3 is the length of "abc".
  EXPECT_EQ(read_text(staged.location / "operation.json"),
            "{\"caseId\":\"C1\",\"digest\":\"" + digest + "\",\"name\":\"brief.pdf\",\"operation\":\"" +
                staged.record.operation + "\",\"size\":3,\"target\":{\"baseRevision\":\"rev-1\",\"documentId\":\"doc\\/1\"}}");
  EXPECT_EQ(staged.record.operation, upper(staged.record.operation));
  EXPECT_EQ(entries(staged.location), (std::vector<std::string>{"bytes", "lock", "operation.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(scope_dir().c_str(), &st), 0);
  // Masking with 0777 drops the file type bits and leaves the permissions. Both the scope
  // directory and its parent must be open to the owner alone, and the lock file readable and
  // writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((container / "writes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((staged.location / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(staging_copies(scope_dir()), 0u);

  // The same write again: the first record, the first content.
  auto again = stage(SyncWriteTarget::newVersion("doc/1", "rev-1"), "abc", "id", "other.pdf", "C2");
  // Name and case id are not part of the hashed key, so this second call lands in the same
  // directory. The stored record wins there: "other.pdf" and "C2" are dropped, and the operation
  // id stays the same, which lets a repeated write be recognised as one.
  EXPECT_EQ(again.location, staged.location);
  EXPECT_EQ(again.record.operation, staged.record.operation);
  EXPECT_EQ(again.record.name, "brief.pdf");
  EXPECT_EQ(again.record.caseId, "C1");
  EXPECT_EQ(staging_copies(scope_dir()), 0u);

  // Another identity or other content is another write.
  EXPECT_NE(stage(SyncWriteTarget::newVersion("doc/1", "rev-1"), "abc", "id2").location, staged.location);
  // One changed letter gives another digest, hence another key, another directory and a fresh
  // operation id.
  auto other = stage(SyncWriteTarget::newVersion("doc/1", "rev-1"), "abd", "id");
  EXPECT_NE(other.location, staged.location);
  EXPECT_NE(other.record.operation, staged.record.operation);
}

TEST_F(LedgerStageTest, FoldersAndEmptyFiles) {
  // Passing no content is what makes this a folder. The word "directory" takes the digest's place
  // in the key, and the record has neither size nor digest.
  auto folder = stage(SyncWriteTarget::newItem("folder:p", "Novo"), std::nullopt, "id");
  EXPECT_EQ(folder.location,
            scope_dir() / base::sha256_hex("{\"name\":\"Novo\",\"parent\":\"folder:p\"}\nid\ndirectory"));
  EXPECT_FALSE(folder.bytes);
  EXPECT_FALSE(folder.record.size);
  EXPECT_FALSE(folder.record.digest);
  EXPECT_EQ(entries(folder.location), (std::vector<std::string>{"lock", "operation.json"}));

  // An empty string is content, unlike nullopt: the record has size 0 and the digest of nothing,
  // and a bytes file exists even though it is empty.
  auto empty = stage(SyncWriteTarget::newItem("folder:p", "empty.txt"), "", "id");
  EXPECT_EQ(empty.record.size, 0);
  EXPECT_EQ(empty.record.digest, base::sha256_hex(""));
  EXPECT_EQ(read_text(*empty.bytes), "");

  // Exactly one block of content hashes like the whole.
  const std::string block(size_t{1} << 20, 'k');
  // The block is 1,048,576 bytes. The expected digest is taken over the string in one call, so the
  // staged digest must not depend on how the file was read.
  EXPECT_EQ(stage(SyncWriteTarget::newItem("folder:p", "big.bin"), block, "id").record.digest,
            base::sha256_hex(block));
}

TEST_F(LedgerStageTest, RefusesWhatIsNotARegularFile) {
  const fs::path target = local("abc", "real");
  fs::create_symlink(target, root / "local" / "link");
  fs::create_directory(root / "local" / "dir");
  // The link points to a regular file and is still refused, so the path itself is judged and not
  // what it leads to. The fixture's stage helper is bypassed because the error has to be
  // inspected.
  for (const fs::path& p : {root / "local" / "link", root / "local" / "dir"}) {
    auto staged = ledger.stage(grant(), SyncWriteTarget::newItem("p", "n"), "id", p, std::nullopt, std::nullopt);
    ASSERT_FALSE(staged) << p;
    EXPECT_EQ(staged.error(), write_status(422)) << p;
  }
  // The scope directory exists by this point, since listing a missing one would throw. The refusal
  // leaves no operation directory or staging copy in it.
  EXPECT_EQ(entries(scope_dir()), std::vector<std::string>{});
}

TEST_F(LedgerStageTest, WithoutTheVerySameGrantNothingIsCreated) {
  // The first pass removes the stored grant, the second renews its credential. Both must end as
  // unauthorized, so having some stored grant is not enough: it has to match the one passed in.
  for (bool renewed : {false, true}) {
    if (renewed)
      renew_credential();
    else
      secrets->remove(grant_entry());
    auto staged = ledger.stage(grant(), SyncWriteTarget::newItem("p", "n"), "id", local("abc"), std::nullopt,
                               std::nullopt);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().is(SyncFailure::unauthorized));
    // The grant is checked before any directory is made. The second pass relies on this too,
    // because a directory left by the first would fail it.
    EXPECT_FALSE(fs::exists(container / "writes"));
  }
}

TEST_F(LedgerStageTest, ABusyLockOrAnUnreadableRecordFailsAndChangesNothing) {
  auto staged = stage_version("abc");
  const std::string before = read_text(staged.location / "operation.json");
  {
    // The claim lives only inside this block. It has to be released before the corrupt record is
    // tried below, or that call would report 503 as well and never reach the record.
    auto held = SyncWriteLedger::claim(staged.location);
    ASSERT_TRUE(held);
    // Target, identity and content must be those of the write staged above. Otherwise the key
    // would differ and the call would find another directory with a free lock.
    auto busy = ledger.stage(grant(), SyncWriteTarget::newVersion("doc-1", "rev-1"), "local-1", local("abc"),
                             std::nullopt, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), write_status(503));
  }
  EXPECT_EQ(read_text(staged.location / "operation.json"), before);
  EXPECT_EQ(staging_copies(scope_dir()), 0u);

  // An unreadable record is reported, not replaced: overwriting it would lose the operation id it
  // held. Only the error's domain is checked here.
  spit(staged.location / "operation.json", "{not json");
  auto corrupt = ledger.stage(grant(), SyncWriteTarget::newVersion("doc-1", "rev-1"), "local-1", local("abc"),
                              std::nullopt, std::nullopt);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().domain, kCocoaDomain);
  EXPECT_EQ(read_text(staged.location / "operation.json"), "{not json");
  EXPECT_EQ(staging_copies(scope_dir()), 0u);
}

TEST_F(LedgerStageTest, RestagingCompletesAHalfStagedWriteButNeverBringsContentBack) {
  // Nameless records take the next staging's name; named ones keep theirs.
  auto nameless = stage(SyncWriteTarget::newItem("p", "n"), "abc", "id", std::nullopt, std::nullopt);
  EXPECT_FALSE(nameless.record.name);
  auto named = stage(SyncWriteTarget::newItem("p", "n"), "abc", "id", "a.pdf", "C1");
  EXPECT_EQ(named.record.name, "a.pdf");
  EXPECT_EQ(named.record.caseId, "C1");

  // Content missing from a record without a result comes back.
  fs::remove(*named.bytes);
  stage(SyncWriteTarget::newItem("p", "n"), "abc", "id");
  EXPECT_EQ(read_text(*named.bytes), "abc");

  // A finished write gets no content back.
  StagedWrite done = record(named);
  // A saved result is what marks the write as finished; from here on, staging must leave missing
  // content missing.
  done.result = SyncWriteResult{"d", "v"};
  ASSERT_TRUE(SyncWriteLedger::save(done, named.location));
  fs::remove(*named.bytes);
  auto after = stage(SyncWriteTarget::newItem("p", "n"), "abc", "id");
  // The returned path is still set although no file is there, so a caller has to check the
  // record's result or the file itself before reading.
  EXPECT_EQ(after.bytes, named.bytes);
  EXPECT_FALSE(fs::exists(*named.bytes));
  EXPECT_EQ(staging_copies(scope_dir()), 0u);
}

TEST_F(LedgerStageTest, ClaimRefusesASecondHolderAndASymbolicLink) {
  const fs::path dir = root / "op";
  fs::create_directory(dir);
  // This holder stays alive through the next claim; if it were destroyed first, the second claim
  // would succeed.
  auto first = SyncWriteLedger::claim(dir);
  ASSERT_TRUE(first);
  // Another open of the same file in the same process is another holder.
  EXPECT_EQ(SyncWriteLedger::claim(dir).error(), write_status(503));
  // Close-on-exec keeps a program started by this process from inheriting the descriptor, and with
  // it the hold on the lock.
  const int flags = ::fcntl(first->fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);

  const fs::path linked = root / "linked";
  fs::create_directory(linked);
  // The link's target does not exist. ELOOP shows that the link itself was refused, where
  // following it would have given another error or created the target.
  fs::create_symlink(root / "elsewhere", linked / "lock");
  EXPECT_EQ(SyncWriteLedger::claim(linked).error(), HostError::posix(ELOOP));
}

// ---- metadata changes ---------------------------------------------------------

using MetadataTest = LedgerFixture;

TEST_F(MetadataTest, EachDistinctChangeKeepsOneOperationId) {
  const SyncMetadataTarget change{"i1", "m1", "p1", std::nullopt};
  auto first = ledger.stageMetadata(grant(), change);
  ASSERT_TRUE(first);
  // The marker's file name is a fixed literal, so any change to how the target is serialised or
  // hashed fails here. With such a change, markers already on disk would no longer be found.
  EXPECT_EQ(first->second,
            scope_dir() / "metadata-689782e3b7bd245ba3e6bd8f5358ca1be4798f3a98b5b9aee6ed7847cbfc0437");
  EXPECT_EQ(read_text(first->second), "\"" + first->first + "\"");
  // A UUID in text form has 36 characters, and the two JSON quotes make 38.
  EXPECT_EQ(read_text(first->second).size(), 38u);
  auto again = ledger.stageMetadata(grant(), change);
  EXPECT_EQ(*again, *first);

  // Adding a name makes a different target, so it gets its own marker file and its own operation
  // id.
  auto named = ledger.stageMetadata(grant(), {"i1", "m1", "p1", "novo.pdf"});
  ASSERT_TRUE(named);
  EXPECT_NE(named->first, first->first);
  EXPECT_NE(named->second, first->second);

  // A marker in lower case is still accepted and reads back in upper case, so the id compares
  // equal to the one first issued.
  spit(first->second, "\"" + lower_ascii(first->first) + "\"");
  EXPECT_EQ(ledger.stageMetadata(grant(), change)->first, first->first);
  // The three cases are text that is not JSON, a string that is not an id, and JSON of another
  // type. Each must fail and leave the file as it was, rather than issue a second id for the same
  // change.
  for (const char* bad : {"not json", "\"nope\"", "42"}) {
    spit(first->second, bad);
    EXPECT_FALSE(ledger.stageMetadata(grant(), change)) << bad;
    EXPECT_EQ(read_text(first->second), bad);
  }
  renew_credential();
  // The marker still holds "42" from the loop, so getting unauthorized here also shows that the
  // grant is checked before the marker is read.
  EXPECT_TRUE(ledger.stageMetadata(grant(), change).error().is(SyncFailure::unauthorized));
}

TEST_F(MetadataTest, ChangesAreSentAndTheirRefusalsMapped) {
  const SyncAPI client(grant());
  auto changed = client.changeMetadata({"i1", "m1", "p1", std::nullopt}, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->id, "i1");
  EXPECT_EQ(changed->metadataVersion, "m1");
  const auto sent = api->requests("/desktop/v1/metadata");
  ASSERT_EQ(sent.size(), 1u);
  // Parsed values are compared, so key order and spacing do not matter. The operation id passed in
  // lower case is sent in upper case, and an absent name leaves out the key instead of sending
  // null.
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"operation":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427",
      "item":"i1","baseMetadata":"m1","parent":"p1"})"));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");

  struct Case {
    kestrova::testing::ApiAnswer answer;
    HostError error;
  };
  // Four refusals are told apart by status: 409 is a metadata conflict, 400 an invalid file name,
  // 401 a lost authorization, and 403 goes through the general write mapping. The last answer
  // carries no error status but lacks required fields, so it must fail too.
  const Case cases[] = {
      {kestrova::testing::ApiAnswer::json("{}", 409), HostError::sync(SyncFailure::metadataConflict)},
      {kestrova::testing::ApiAnswer::json("{}", 400), HostError::cocoa(cocoa::fileWriteInvalidFileName)},
      {kestrova::testing::ApiAnswer::json("{}", 401), HostError::sync(SyncFailure::unauthorized)},
      {kestrova::testing::ApiAnswer::json("{}", 403), write_status(403)},
      {kestrova::testing::ApiAnswer::json(R"({"id":"i1","name":"n","parent":"p1"})"), value_not_found()},
  };
  for (const Case& c : cases) {
    api->script("/desktop/v1/metadata", c.answer);
    auto r = client.changeMetadata({"i1", "m1", "p1", "n"}, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    ASSERT_FALSE(r) << c.answer.status;
    EXPECT_EQ(r.error(), c.error) << c.answer.status;
  }
}

}  // namespace
}  // namespace kestrova::host::test
