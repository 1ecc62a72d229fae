// The recovery road end to end: a write staged in the real host's ledger,
// refused by the server during polling, listed, exported and re-applied by
// the bridge, and closed by the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "KestrovaFileProviderHost/host.hpp"
#include "KestrovaFileProviderHost/sync_write_ledger.hpp"
#include "src/desktop_sync/polling.hpp"
#include "src/desktop_sync/recovery.hpp"
#include "tests/host/host_fixture.hpp"
#include "tests/support/session_fake.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::desktop_sync {
namespace {

using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;
namespace fs = std::filesystem;

// Takes one edited document through the real host's ledger: stage() records it, a poll gets it
// refused with 403, and the recovery commands then list, export or re-apply it. SetUp enrols a
// session first, because the later steps work through that session and its identity. The fake
// server answers from scripts, so a test lines up the replies for a step before running it. The
// second test swaps the credential in the middle of a re-apply to show what stays behind.
const char* kDoc = "dddddddd-0000-4000-8000-000000000001";
const char* kBase = "bbbbbbbb-0000-4000-8000-00000000000a";
// The revision the server reports now, which differs from kBase, the one the edit was staged on.
// The listing has to show this one, and a re-apply is asked for on top of it.
const char* kCurrent = "eeeeeeee-0000-4000-8000-000000000001";
const char* kUploadId = "11111111-1111-4111-8111-111111111111";
const char* kCase = "cccccccc-0000-4000-8000-000000000001";
const char* kVersion = "44444444-4444-4444-8444-444444444444";

using kestrova::testing::read_text;

class RecoveryRoad : public host::test::HostFixture {
 protected:
  // The order matters: the base fixture provides the API server, the bridge needs that server's
  // origin and certificate, and the code must be known to the session server before finish redeems
  // it.
  void SetUp() override {
    HostFixture::SetUp();
    sessions = std::make_unique<kestrova::testing::SessionServer>(*api);
    Environment env;
    env.origins = api->origin();
    env.api.extra_roots_pem = api->ca_pem();
    sync.emplace(DesktopSync::create(env));
    sessions->code("code", {host::test::kTenant, host::test::kUser});
    auto begun = begin(*sync, runtime, data_root, api->origin(), tenant(), user());
    ASSERT_TRUE(begun);
    ASSERT_TRUE(finish(*sync, runtime, data_root, "code", (*begun)["challenge"]));
    identity = {api->origin(), tenant(), user()};
    api->on("/desktop/v1/recovery", [](const ApiRequest&) {
      return ApiAnswer::json(std::string(R"({"revision":")") + kCurrent + "\"}");
    });
  }
  // Background work of the host is drained while the fixture's server and session objects still
  // exist.
  void TearDown() override {
    host::testing::drain();
    HostFixture::TearDown();
  }
  static base::Uuid tenant() { return *base::Uuid::parse(host::test::kTenant); }
  static base::Uuid user() { return *base::Uuid::parse(host::test::kUser); }

  // A local change of the document, as the extension stages it.
  std::string stage(const std::string& content) {
    const fs::path source = scratch.path() / "edited.pdf";
    std::ofstream(source, std::ios::trunc) << content;
    // The grant carries the credential of the session enrolled in SetUp, and the target names both
    // the document and the revision the edit was made on.
    auto staged = host::SyncWriteLedger::shared().stage(grant("cred-1"),
                                                        host::SyncWriteTarget::newVersion(kDoc, kBase), "local",
                                                        source, std::string("brief.pdf"), std::nullopt);
    // A plain EXPECT, since ASSERT can't be used in a function that returns a value. On failure
    // the caller gets an empty string and stops there.
    EXPECT_TRUE(staged);
    // Lower case, because the tests compare this text with the listing and build the marker's file
    // name from it.
    return staged ? base::Uuid::parse(staged->record.operation)->to_lower() : std::string();
  }
  // One polling pass, and the replay it started.
  void poll() {
    poll_once(*sync);
    // Without the drain a test could look at the ledger before the server's refusal has been
    // recorded.
    host::testing::drain();
  }
  Answer listing() { return recovery::list(*sync, runtime, identity); }
  // The server's answer to an accepted write: the ids it assigned and where to put the bytes. The
  // upload URL points back at the same fake server, so the tests can see the PUT.
  std::string intent() const {
    return std::string(R"({"uploadId":")") + kUploadId + R"(","caseId":")" + kCase + R"(","documentId":")" + kDoc +
           R"(","versionId":")" + kVersion + R"(","upload":{"url":")" + api->origin() +
           R"(/blob/1","contentType":"application/pdf","preconditionHeader":"If-None-Match","preconditionValue":"*"}})";
  }
  static std::string result() {
    return std::string(R"({"documentId":")") + kDoc + R"(","versionId":")" + kVersion + "\"}";
  }

  std::unique_ptr<kestrova::testing::SessionServer> sessions;
  fw::Runtime runtime;
  DataRoot data_root = fs::path("/tmp");
  std::optional<DesktopSync> sync;
  recovery::Identity identity;
  kestrova::testing::TempDir scratch{"kestrova-road"};
};

TEST_F(RecoveryRoad, ARefusedWriteIsListedExportedAndReapplied) {
  const std::string operation = stage("the lawyer's edit");
  ASSERT_FALSE(operation.empty());

  // Polling uploads it; the server refuses its writes for good.
  api->script("/desktop/v1/writes", ApiAnswer::json("{}", 403));
  poll();
  auto listed = listing();
  ASSERT_TRUE(listed) << listed.error();
  // The revision is the server's kCurrent and not the kBase given at staging, and the 403 shows up
  // as blocked.
  EXPECT_EQ(listed->dump(), "[{\"operation\":\"" + operation + "\",\"name\":\"brief.pdf\",\"documentId\":\"" + kDoc +
                                "\",\"currentRevision\":\"" + kCurrent + "\",\"blocked\":true}]");

  // Exported through the save dialog: the same bytes, private to the user.
  const fs::path saved = scratch.path() / "saved.pdf";
  auto dialog = [&](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
    EXPECT_EQ(name, "brief.pdf");
    return std::optional<std::string>(saved.native());
  };
  auto exported = recovery::export_copy(*sync, runtime, identity, *base::Uuid::parse(operation), dialog);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, true);
  EXPECT_EQ(read_text(saved), "the lawyer's edit");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Re-applied on top of the current revision; the host closes its write.
  api->script("/desktop/v1/writes", ApiAnswer::json(intent()));
  api->script("/blob/1", ApiAnswer::json("", 201));
  api->script("/desktop/v1/writes/confirm", ApiAnswer::json(result()));
  // Forgets the requests of the polling pass, so those checked below belong to the re-apply.
  api->clear_requests();
  auto done = recovery::reapply(*sync, runtime, identity, *base::Uuid::parse(operation), *base::Uuid::parse(kCurrent));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  auto puts = api->requests("/blob/1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, "the lawyer's edit");
  // The upload URL comes from the server's answer, and the session's credential must not be sent
  // along to it.
  EXPECT_FALSE(puts[0].has_header("Authorization"));
  // An empty list shows that the host closed the write; otherwise it would still be offered for
  // recovery.
  EXPECT_EQ(listing()->dump(), "[]");
}

TEST_F(RecoveryRoad, ACredentialChangedBetweenStepsLeavesTheWriteOpenAndTheMarker) {
  const std::string operation = stage("second edit");
  api->script("/desktop/v1/writes", ApiAnswer::json("{}", 403));
  poll();
  ASSERT_EQ(listing()->size(), 1u);

  // The session is enrolled again after the server took the content.
  api->script("/desktop/v1/writes", ApiAnswer::json(intent()));
  api->script("/blob/1", ApiAnswer::json("", 201));
  // The handler takes the bridge's lock while reapply waits for this answer, so the test would
  // hang if reapply held the lock across the request.
  api->on("/desktop/v1/writes/confirm", [this](const ApiRequest&) {
    (*sync->mutex().lock())->active->session.credential = "renewed";
    return ApiAnswer::json(result());
  });
  auto done = recovery::reapply(*sync, runtime, identity, *base::Uuid::parse(operation), *base::Uuid::parse(kCurrent));
  // The server confirmed the write, but the credential is no longer the one reapply began with, so
  // the result is not handed to the host.
  EXPECT_EQ(done.error(), "Kestrova file session expired");
  auto files = (*sync->mutex().lock())->active->worker.recoveries();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE((*files)[0].blocked);
  // The marker lies beside the preserved bytes, named with a dot, the operation and ".reapply".
  // While it stays, a later attempt can go on with the same base.
  EXPECT_TRUE(fs::exists(fs::path((*files)[0].bytes).parent_path() / ("." + operation + ".reapply")));
}

}  // namespace
}  // namespace kestrova::desktop_sync
