// The write protocol as the host speaks it: announce, upload, confirm and
// folder creation, with the request shapes and status tables.
#include "KestrovaFileProviderHost/sync_api.hpp"
#include "tests/host/ledger_fixture.hpp"

namespace kestrova::host::test {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;

// Drives SyncAPI through a whole write, in which the announcement returns an upload address, the
// bytes go there and a confirmation closes the operation. The fixture's server answers each step
// unless a test scripts that path, so a test can break one step while the others work. The helpers
// build the staged records and the announcement answers.
class WriteProtocolTest : public LedgerFixture {
 protected:
  // The default size matches the three bytes of "abc" that the tests upload; another value makes
  // the record disagree with the content.
  StagedWrite version_write(int64_t size = 3) {
    return StagedWrite{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", SyncWriteTarget::newVersion("doc-1", "rev-1"), size,
                       "digest"};
  }
  StagedWrite new_file_write() {
    return StagedWrite{"2B4E28BA-2FA1-11D2-883F-0016D3CCA427", SyncWriteTarget::newItem("folder:p", "a.pdf"), 3,
                       "digest"};
  }
  // The upload text is pasted in just before the closing brace, so it must be empty or begin with
  // a comma.
  static std::string intent(const std::string& upload) {
    return R"({"uploadId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","documentId":"d9","versionId":"v9","caseId":"c9")" +
           upload + "}";
  }
  // Supplies that leading comma. The address and header name go into the JSON unescaped, so they
  // must not contain quotes or backslashes.
  std::string upload_to(const std::string& url, const std::string& header = "If-None-Match") {
    return R"(,"upload":{"url":")" + url + R"(","contentType":"application/pdf","preconditionHeader":")" + header +
           R"(","preconditionValue":"*"})";
  }
  // Built from the fixture's fixed grant on each call, so after renew_credential the client holds
  // a grant that is no longer the stored one.
  SyncAPI client() const { return SyncAPI(grant()); }
};

TEST_F(WriteProtocolTest, AnnouncesUploadsWithoutTheCredentialAndConfirms) {
  const fs::path bytes = local("abc");
  auto result = client().write(version_write(), bytes);
  ASSERT_TRUE(result);
  const auto v = server->versions().at(0);
  // The version id is the server's; the document id is the one the record was aimed at.
  EXPECT_EQ(*result, (SyncWriteResult{"doc-1", v.versionId}));

  const auto all = api->requests();
  ASSERT_EQ(all.size(), 3u);
  const ApiRequest& begin = all[0];
  EXPECT_EQ(begin.method, "POST");
  EXPECT_EQ(begin.path, "/desktop/v1/writes");
  EXPECT_EQ(begin.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(begin.header("Content-Type"), "application/json");
  // The record's digest is not sent: the announcement carries the operation, the target and the
  // size alone.
  EXPECT_EQ(Json::parse(begin.body), Json::parse(R"({"operation":"1B4E28BA-2FA1-11D2-883F-0016D3CCA427",
      "target":{"documentId":"doc-1","baseRevision":"rev-1"},"size":3})"));
  const ApiRequest& put = all[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/upload?id=" + v.uploadId);
  // The upload address comes from the answer, not from the grant, so the bearer token must not go
  // along with it.
  EXPECT_FALSE(put.has_header("Authorization"));
  EXPECT_FALSE(put.has_header("Expect"));
  EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put.header("Content-Length"), "3");
  // With "*", the upload succeeds only if nothing is stored at that address yet.
  EXPECT_EQ(put.header("If-None-Match"), "*");
  EXPECT_EQ(put.body, "abc");
  const ApiRequest& confirm = all[2];
  EXPECT_EQ(confirm.path, "/desktop/v1/writes/confirm");
  // The upload id is sent in upper case, and a new version is confirmed by its document id without
  // the base revision.
  EXPECT_EQ(Json::parse(confirm.body), (Json{{"operation", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"},
                                             {"uploadId", upper(v.uploadId)},
                                             {"target", {{"documentId", "doc-1"}}}}));

  // A new file is confirmed with the intent's case.
  api->clear_requests();
  ASSERT_TRUE(client().write(new_file_write(), bytes));
  const auto confirm_new = api->requests("/desktop/v1/writes/confirm").at(0);
  EXPECT_EQ(Json::parse(confirm_new.body)["target"], (Json{{"caseId", "case-of-folder:p"}}));
  // The announcement names the parent and the file name; the case id is known only once the server
  // has answered.
  EXPECT_EQ(Json::parse(api->requests("/desktop/v1/writes").at(0).body)["target"],
            (Json{{"parent", "folder:p"}, {"name", "a.pdf"}}));
}

// A missing upload and a null one mean the same: there are no bytes to send. The ids of the
// announcement become the result, with neither an upload nor a confirmation.
TEST_F(WriteProtocolTest, AnAnswerWithoutUploadEndsTheWrite) {
  for (const std::string& upload : {std::string(), std::string(R"(,"upload":null)")}) {
    api->clear_requests();
    api->script("/desktop/v1/writes", ApiAnswer::json(intent(upload)));
    auto r = client().write(version_write(), local("abc"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (SyncWriteResult{"d9", "v9"}));
    EXPECT_EQ(api->requests().size(), 1u);
  }
}

// A 412 on "If-None-Match: *" means that something is already stored there, as after an earlier
// attempt whose answer was lost, so the write goes on to confirm. The ids of the confirmation are
// returned even though they differ from doc-1, and the extra field is ignored.
TEST_F(WriteProtocolTest, PreconditionFailedCountsAsUploadedAndTheConfirmationIsTakenAsReceived) {
  api->script("/upload", ApiAnswer::json("", 412));
  api->script("/desktop/v1/writes/confirm", ApiAnswer::json(R"({"documentId":"other","versionId":"x","more":1})"));
  auto r = client().write(version_write(), local("abc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncWriteResult{"other", "x"}));
}

TEST_F(WriteProtocolTest, StatusTablesOfThePostsAndTheUpload) {
  struct Case {
    const char* path;
    int status;
    HostError error;
  };
  // The announcement and confirmation share one table, in which 401 is unauthorized and the other
  // statuses listed go through write_status. The upload has its own: 403 counts as unauthorized
  // too, 404 as unavailable and 409 as resnapshot. A 302 is an error in both and is not followed.
  const Case cases[] = {
      {"/desktop/v1/writes", 401, HostError::sync(SyncFailure::unauthorized)},
      {"/desktop/v1/writes", 403, write_status(403)},
      {"/desktop/v1/writes", 404, write_status(404)},
      {"/desktop/v1/writes", 409, write_status(409)},
      {"/desktop/v1/writes", 500, write_status(500)},
      {"/desktop/v1/writes", 302, write_status(302)},
      {"/upload", 401, HostError::sync(SyncFailure::unauthorized)},
      {"/upload", 403, HostError::sync(SyncFailure::unauthorized)},
      {"/upload", 404, HostError::sync(SyncFailure::unavailable)},
      {"/upload", 409, HostError::sync(SyncFailure::resnapshot)},
      {"/upload", 500, HostError::sync(SyncFailure::invalidResponse)},
      {"/upload", 302, HostError::sync(SyncFailure::invalidResponse)},
      {"/desktop/v1/writes/confirm", 401, HostError::sync(SyncFailure::unauthorized)},
      {"/desktop/v1/writes/confirm", 409, write_status(409)},
  };
  for (const Case& c : cases) {
    api->clear_requests();
    // Just the path under test is scripted, so the steps before it succeed and the error can come
    // from this status alone.
    api->script(c.path, ApiAnswer::json("{}", c.status));
    auto r = client().write(version_write(), local("abc"));
    ASSERT_FALSE(r) << c.path << " " << c.status;
    EXPECT_EQ(r.error(), c.error) << c.path << " " << c.status;
    // A failure in the announcement or the upload must stop the write before it is confirmed. The
    // confirmation's own rows are left out, since there the request has been made.
    if (std::string(c.path) != "/desktop/v1/writes/confirm") {
      EXPECT_EQ(api->count("/desktop/v1/writes/confirm"), 0u) << c.path << " " << c.status;
    }
  }
}

// The address must be https, without user information or a fragment; breaking that is
// unauthorized. Header names that would change how the body is framed, or that are not valid
// names, fail as transport errors instead. In each case the announcement has been answered, but
// nothing is uploaded or confirmed.
TEST_F(WriteProtocolTest, UploadUrlsAndHeadersThatBreakTheRulesSendNothing) {
  struct Case {
    std::string upload;
    std::optional<HostError> error;  // absent: a failure of the transport kind
  };
  const std::string o = api->origin();
  const std::string at = o.substr(std::string("https://").size());
  const Case cases[] = {
      {upload_to("http://" + at + "/upload?id=x"), HostError::sync(SyncFailure::unauthorized)},
      {upload_to("https://user@" + at + "/upload?id=x"), HostError::sync(SyncFailure::unauthorized)},
      {upload_to("https://user:pw@" + at + "/upload?id=x"), HostError::sync(SyncFailure::unauthorized)},
      {upload_to(o + "/upload?id=x#frag"), HostError::sync(SyncFailure::unauthorized)},
      {upload_to(o + "/upload?id=x", "Content-Length"), std::nullopt},
      {upload_to(o + "/upload?id=x", "Transfer-Encoding"), std::nullopt},
      {upload_to(o + "/upload?id=x", "Bad Header"), std::nullopt},
  };
  for (const Case& c : cases) {
    api->clear_requests();
    api->script("/desktop/v1/writes", ApiAnswer::json(intent(c.upload)));
    auto r = client().write(version_write(), local("abc"));
    ASSERT_FALSE(r) << c.upload;
    if (c.error)
      EXPECT_EQ(r.error(), *c.error) << c.upload;
    else
      EXPECT_NE(r.error().domain, kSyncFailureDomain) << c.upload;
    EXPECT_EQ(api->count("/upload"), 0u) << c.upload;
    EXPECT_EQ(api->count("/desktop/v1/writes/confirm"), 0u) << c.upload;
  }

  // A precondition named like the content type replaces it.
  api->clear_requests();
  // Header names compare without regard to case, so the lower-case name has to replace the default
  // type instead of adding a second header. The value becomes the precondition's "*".
  api->script("/desktop/v1/writes", ApiAnswer::json(intent(upload_to(o + "/upload?id=x", "content-type"))));
  api->script("/upload", ApiAnswer::json("", 201));
  api->script("/desktop/v1/writes/confirm", ApiAnswer::json(R"({"documentId":"d9","versionId":"v9"})"));
  ASSERT_TRUE(client().write(version_write(), local("abc")));
  const auto put = api->requests("/upload").at(0);
  EXPECT_EQ(put.header("Content-Type"), "*");
  int types = 0;
  // Each match adds one, whatever its case, so a header sent twice would give 2.
  for (const auto& [k, v] : put.headers) types += lower_ascii(k) == "content-type";
  EXPECT_EQ(types, 1);
}

TEST_F(WriteProtocolTest, ContentOfAnotherLengthThanRecordedIsNotSent) {
  // The record says 5 bytes and the file has 3. The server was told 5, so the write stops before
  // the upload.
  auto r = client().write(version_write(5), local("abc"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().domain, kSyncFailureDomain);
  EXPECT_EQ(api->count("/upload"), 0u);
}

TEST_F(WriteProtocolTest, UndecodableAnswersAreDecodingErrors) {
  // In order: no JSON at all, an upload id that is missing, null or not a UUID, and an upload
  // object with nothing but an address. Leaving out the whole upload is allowed, but a partial one
  // is not.
  const char* bodies[] = {
      "",
      R"({"documentId":"d9","versionId":"v9","caseId":"c9"})",
      R"({"uploadId":null,"documentId":"d9","versionId":"v9","caseId":"c9"})",
      R"({"uploadId":"not-a-uuid","documentId":"d9","versionId":"v9","caseId":"c9"})",
      R"({"uploadId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","documentId":"d9","versionId":"v9","caseId":"c9","upload":{"url":"https://x"}})",
  };
  for (const char* body : bodies) {
    api->script("/desktop/v1/writes", ApiAnswer::json(body));
    auto r = client().write(version_write(), local("abc"));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().domain, kCocoaDomain) << body;
  }
}

TEST_F(WriteProtocolTest, NothingIsSentWithoutTheCurrentGrantOrAWritableRecord) {
  const fs::path bytes = local("abc");
  // Without one write that works, the empty request list at the end would prove nothing.
  EXPECT_TRUE(client().write(version_write(), bytes));  // warm: the path works
  api->clear_requests();
  // The record has no target, so there is nothing to announce; the folder below has a name but no
  // parent.
  EXPECT_EQ(client().write(StagedWrite{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", {}, {}, {}}, bytes).error(),
            HostError::sync(SyncFailure::invalidResponse));
  EXPECT_EQ(client().createFolder(StagedWrite{"1B4E28BA-2FA1-11D2-883F-0016D3CCA427",
                                            SyncWriteTarget{std::nullopt, std::string("n"), {}, {}}, {}, {}})
                .error(),
            HostError::sync(SyncFailure::invalidResponse));
  // From here on the records are complete, so the refusals come from the grant: first it differs
  // from the stored one, then none is stored.
  renew_credential();
  EXPECT_TRUE(client().write(version_write(), bytes).error().is(SyncFailure::unauthorized));
  secrets->remove(grant_entry());
  EXPECT_TRUE(client().createFolder(new_file_write()).error().is(SyncFailure::unauthorized));
  EXPECT_TRUE(api->requests().empty());
}

TEST_F(WriteProtocolTest, AnOriginWithOrWithoutTrailingSlashGivesTheSameEndpoints) {
  for (const std::string& origin : {api->origin(), api->origin() + "/"}) {
    SyncGrant g = grant();
    g.origin = origin;
    // The stored grant must match the client's in its origin too, so it is replaced for each
    // spelling.
    store_grant(g);
    api->clear_requests();
    ASSERT_TRUE(SyncAPI(g).write(version_write(), local("abc")));
    ASSERT_TRUE(SyncAPI(g).createFolder(new_file_write()));
    std::vector<std::string> paths;
    // Drops the query, which differs for each upload: "/upload?id=x" becomes "/upload". Without a
    // question mark, find gives npos and the whole target is kept. A doubled slash would show up
    // in the comparison.
    for (const auto& r : api->requests()) paths.push_back(r.target.substr(0, r.target.find('?')));
    EXPECT_EQ(paths, (std::vector<std::string>{"/desktop/v1/writes", "/upload", "/desktop/v1/writes/confirm",
                                               "/desktop/v1/folders"}));
  }
}

}  // namespace
}  // namespace kestrova::host::test
