// The bridge's write client and revision query against the fake API server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/desktop_sync/api.hpp"
#include "tests/support/api_fake.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::desktop_sync::api {
namespace {

using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiFake;

// The ids are in lower case because the tests compare them as plain text: kOp goes through
// Uuid::parse and comes back in request bodies that are matched whole, and version ids are
// compared after to_lower().
const char* kOp = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* kUpload = "11111111-1111-4111-8111-111111111111";
const char* kCase = "22222222-2222-4222-8222-222222222222";
const char* kDoc = "33333333-3333-4333-8333-333333333333";
const char* kVersion = "44444444-4444-4444-8444-444444444444";

class WriteClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three bytes, to agree with the size 3 that write() announces; the upload test expects
    // exactly this body and a Content-Length of 3.
    std::ofstream(dir / "bytes") << "abc";
    Options o;
    // The upload URLs are https on the fake's own port, so the client has to be given the fake's
    // CA as an extra root.
    o.extra_roots_pem = server.ca_pem();
    api.emplace(*Api::create(server.origin(), o));
  }

  // Builds the answer to the first POST. `upload` is pasted in unchanged after versionId, so it
  // must be empty or begin with a comma; an empty string leaves the key out altogether.
  static std::string intent(const std::string& upload, const std::string& version = kVersion) {
    return std::string(R"({"uploadId":")") + kUpload + R"(","caseId":")" + kCase + R"(","documentId":")" + kDoc +
           R"(","versionId":")" + version + "\"" + upload + "}";
  }
  std::string upload_url() const { return "https://localhost:" + std::to_string(server.port()) + "/blob/1?sig=x"; }
  // Gives a fragment with a leading comma for intent(), not a whole JSON text. The header name is
  // a parameter so that tests can pass names that clash with the client's own headers or cannot be
  // sent.
  std::string upload(const std::string& url, const std::string& header = "If-None-Match") const {
    return R"(,"upload":{"url":")" + url + R"(","contentType":"application/pdf","preconditionHeader":")" + header +
           R"(","preconditionValue":"*"})";
  }
  // The answer to the confirm call. Passing another id, as the failure table does with kCase,
  // makes it disagree with the version in the intent.
  static std::string result(const std::string& version = kVersion) {
    return std::string(R"({"documentId":")") + kDoc + R"(","versionId":")" + version + "\"}";
  }
  // Calls the client with a fixed token, operation and size; an empty path means the file made in
  // SetUp. The lambda is the check that the client runs between its steps. It counts its calls and
  // fails on call number fail_check_at: with 2, the first check passes and the second returns
  // session_expired.
  Result<WriteResult> write(const WriteTarget& target, std::string path = {}) {
    return api->write("tok", *base::Uuid::parse(kOp), target, 3, path.empty() ? (dir / "bytes").native() : path,
                      [this]() -> Result<void> {
                        ++checks;
                        // Zero switches the failure off; `checks` has just been raised, so it
                        // starts from 1 here.
                        if (fail_check_at && checks == fail_check_at) return std::unexpected(Error::session_expired());
                        return {};
                      });
  }
  static WriteTarget document() { return {WriteTarget::Document{"b-1", kDoc}}; }

  ApiFake server;
  std::optional<Api> api;
  kestrova::testing::TempDir temp{"kestrova-write"};
  // Initialised from temp, so temp must stay declared above it: members are built in declaration
  // order.
  const std::filesystem::path dir = temp.path();
  int checks = 0;
  int fail_check_at = 0;
};

// A missing upload and an explicit null mean the same: nothing to send. One check and one POST are
// made, and the intent's version is returned without a confirm call.
TEST_F(WriteClient, WithoutUploadTheIntentIsTheResult) {
  for (const std::string& none : {std::string(), std::string(R"(,"upload":null)")}) {
    // The counter and the request log belong to the fixture, so each round resets them; otherwise
    // the second round would count the first one's calls too.
    checks = 0;
    server.clear_requests();
    server.script("/desktop/v1/writes", ApiAnswer::json(intent(none)));
    auto r = write(document());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->version_id.to_lower(), kVersion);
    EXPECT_EQ(checks, 1);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Comparing the whole body fixes the key order and the absence of spaces as well as the
    // values.
    EXPECT_EQ(seen[0].body, std::string(R"({"operation":")") + kOp +
                                R"(","size":3,"target":{"baseRevision":"b-1","documentId":")" + kDoc + "\"}}");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
}

TEST_F(WriteClient, UploadsAndConfirms) {
  // With If-None-Match: *, a 412 says that the object is already there, as after a repeated
  // upload, so the client goes on to confirm just as it does after a 200.
  for (int put_status : {200, 412}) {
    SCOPED_TRACE(put_status);
    checks = 0;
    server.clear_requests();
    server.script("/desktop/v1/writes", ApiAnswer::json(intent(upload(upload_url()))));
    server.script("/blob/1", ApiAnswer::json("", put_status));
    server.script("/desktop/v1/writes/confirm", ApiAnswer::json(result()));
    auto r = write(document());
    ASSERT_TRUE(r) << r.error().text();
    // One check for each of the three requests: the POST, the PUT and the confirm.
    EXPECT_EQ(checks, 3);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    const auto& put = seen[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/blob/1?sig=x");
    // The bearer token belongs to the API calls; the upload goes out without it.
    EXPECT_FALSE(put.has_header("Authorization"));
    EXPECT_EQ(put.header("Content-Type"), "application/pdf");
    EXPECT_EQ(put.header("If-None-Match"), "*");
    EXPECT_EQ(put.header("Content-Length"), "3");
    EXPECT_EQ(put.body, "abc");
    // For an existing document the confirm target holds the document id alone, without the
    // baseRevision of the first POST.
    EXPECT_EQ(seen[2].body, std::string(R"({"operation":")") + kOp + R"(","target":{"documentId":")" + kDoc +
                                R"("},"uploadId":")" + kUpload + "\"}");
  }
  // A new file is confirmed with the intent's case.
  server.clear_requests();
  server.script("/desktop/v1/writes", ApiAnswer::json(intent(upload(upload_url()))));
  server.script("/blob/1", ApiAnswer::json(""));
  server.script("/desktop/v1/writes/confirm", ApiAnswer::json(result()));
  ASSERT_TRUE(write({WriteTarget::File{"a.pdf", "folder-1"}}));
  auto seen = server.requests();
  EXPECT_EQ(seen[0].body, std::string(R"({"operation":")") + kOp +
                              R"(","size":3,"target":{"name":"a.pdf","parent":"folder-1"}})");
  // A File target carries no case id, so kCase can come only from the scripted intent. The name
  // and parent of the first POST are not repeated.
  EXPECT_EQ(seen[2].body, std::string(R"({"operation":")") + kOp + R"(","target":{"caseId":")" + kCase +
                              R"("},"uploadId":")" + kUpload + "\"}");
}

// The precondition header is appended even when the client already sets one of that name, so the
// PUT carries two Content-Type values, the media type first and "*" second.
TEST_F(WriteClient, APreconditionNamedContentTypeIsAddedNotReplaced) {
  server.script("/desktop/v1/writes", ApiAnswer::json(intent(upload(upload_url(), "Content-Type"))));
  server.script("/blob/1", ApiAnswer::json(""));
  server.script("/desktop/v1/writes/confirm", ApiAnswer::json(result()));
  ASSERT_TRUE(write(document()));
  std::vector<std::string> types;
  const auto put = server.requests("/blob/1").at(0);
  // Walking the raw header list shows both values and their order.
  for (const auto& [k, v] : put.headers)
    if (k == "Content-Type" || k == "content-type") types.push_back(v);
  EXPECT_EQ(types, (std::vector<std::string>{"application/pdf", "*"}));
}

// The meaning of a 403 depends on the step: from the POST it stays a plain status, from the PUT it
// ends the session. The last four rows fail on the upload's address or header name, before a PUT
// is sent.
TEST_F(WriteClient, Failures) {
  // An empty `writes` makes the loop script a refusal in place of an intent; put_status 0 and an
  // empty `confirm` leave those routes unscripted. `requests` tells at which step the client must
  // have stopped: 1 after the POST, 2 after the PUT, 3 after the confirm.
  const struct {
    const char* what;
    std::string writes;
    int put_status;
    std::string confirm;
    Error error;
    size_t requests;
  } cases[] = {
      {"POST 403 is a status", "", 0, "", Error::http_status(403), 1},
      {"POST 401 ends the session", "", 0, "", Error::session_expired(), 1},
      {"caseId missing", R"({"uploadId":")" + std::string(kUpload) + R"(","documentId":")" + kDoc +
                             R"(","versionId":")" + kVersion + "\"}",
       0, "", Error::invalid_data(), 1},
      {"PUT 403 ends the session", intent(upload(upload_url())), 403, "", Error::session_expired(), 2},
      {"PUT 409 is a status", intent(upload(upload_url())), 409, "", Error::http_status(409), 2},
      {"confirmed version differs", intent(upload(upload_url())), 200, result(kCase), Error::invalid_data(), 3},
      {"http upload", intent(upload("http://localhost/blob/1")), 0, "", Error::invalid_data(), 1},
      {"upload with user info", intent(upload("https://u@localhost/blob/1")), 0, "", Error::invalid_data(), 1},
      {"bad header name", intent(upload(upload_url(), "Bad Header")), 0, "", Error::unreachable(), 1},
      {"framing header", intent(upload(upload_url(), "Content-Length")), 0, "", Error::unreachable(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clear_requests();
    // Two rows have no intent: the one that expects session_expired is answered with 401, the
    // other with 403.
    if (c.writes.empty())
      server.script("/desktop/v1/writes", ApiAnswer::json("{}", c.error == Error::session_expired() ? 401 : 403));
    else
      server.script("/desktop/v1/writes", ApiAnswer::json(c.writes));
    if (c.put_status) server.script("/blob/1", ApiAnswer::json("", c.put_status));
    if (!c.confirm.empty()) server.script("/desktop/v1/writes/confirm", ApiAnswer::json(c.confirm));
    auto r = write(document());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().text();
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

// Each check runs ahead of the request it guards, so when check number `at` fails, at - 1 requests
// have gone out. Failing at 3 means that the upload was done but not confirmed.
TEST_F(WriteClient, GenerationCheckBeforeEachStepAndTheFileOpenedForThePut) {
  for (int at : {1, 2, 3}) {
    SCOPED_TRACE(at);
    checks = 0;
    fail_check_at = at;
    server.clear_requests();
    server.script("/desktop/v1/writes", ApiAnswer::json(intent(upload(upload_url()))));
    server.script("/blob/1", ApiAnswer::json(""));
    EXPECT_EQ(write(document()).error(), Error::session_expired());
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(at - 1));
  }
  // With the failing check off, the missing file is the one reason left for the call to fail.
  fail_check_at = 0;
  server.clear_requests();
  server.script("/desktop/v1/writes", ApiAnswer::json(intent(upload(upload_url()))));
  EXPECT_EQ(write(document(), (dir / "gone").native()).error().text(),
            "Local file provider: No such file or directory (os error 2)");
  // The one request is the POST: the file is opened for the PUT, so its absence shows only after
  // the intent has arrived.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A missing key and a null both mean that there is no revision, which is a success. Unlike in the
// write's POST, a 403 ends the session here. A revision that is not a UUID is invalid data.
TEST_F(WriteClient, RevisionQuery) {
  const struct {
    ApiAnswer answer;
    std::optional<std::string> revision;
    std::optional<Error> error;
  } cases[] = {
      {ApiAnswer::json(std::string(R"({"revision":")") + "44444444-4444-4444-8444-44444444444A" + "\"}"),
       "44444444-4444-4444-8444-44444444444a", std::nullopt},
      {ApiAnswer::json("{}"), std::nullopt, std::nullopt},
      {ApiAnswer::json(R"({"revision":null,"x":1})"), std::nullopt, std::nullopt},
      {ApiAnswer::json("{}", 404), std::nullopt, Error::http_status(404)},
      {ApiAnswer::json("{}", 403), std::nullopt, Error::session_expired()},
      {ApiAnswer::json(R"({"revision":"r1"})"), std::nullopt, Error::invalid_data()},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    server.script("/desktop/v1/recovery", c.answer);
    auto r = api->recovery_revision("tok", {{"parent", "a b/c&d"}, {"caseId", kCase}});
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.answer.body;
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // The first row's answer ends in an upper-case A, so the id is put in lower case before it
      // is compared.
      EXPECT_EQ(r->revision ? std::optional(r->revision->to_lower()) : std::nullopt, c.revision);
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The query is form-encoded: in "a b/c&d" the space becomes +, the slash %2F and the ampersand
    // %26. The parameters keep the order in which they were passed.
    EXPECT_EQ(seen[0].target, std::string("/desktop/v1/recovery?parent=a+b%2Fc%26d&caseId=") + kCase);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  }
}

}  // namespace
}  // namespace kestrova::desktop_sync::api
