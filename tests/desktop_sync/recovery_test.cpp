// The recovery commands over a fake host's list, with preserved copies in a
// temporary folder and the fake API server.
#include "src/desktop_sync/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/desktop_sync/bridge_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::desktop_sync::test {
namespace {

using kestrova::testing::ApiAnswer;
using kestrova::testing::ApiRequest;
using recovery::Identity;
namespace fs = std::filesystem;

// Checks the list, export and re-apply commands with a fake host whose recoveries are JSON text
// set by each test. SetUp writes one preserved copy, enrols a session and offers that copy as a
// blocked document write. The commands look the write up in the host's list, ask the server for
// the current revision and then act, and the tests break that path at different points. The
// Reapply tests also follow the marker file, which remembers the first base between attempts.
const char* kOp1 = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kOp2 = "aaaaaaaa-0000-4000-8000-000000000002";
const char* kOp3 = "aaaaaaaa-0000-4000-8000-000000000003";
const char* kDoc = "dddddddd-0000-4000-8000-000000000001";
const char* kCase = "cccccccc-0000-4000-8000-000000000001";
const char* kRev = "eeeeeeee-0000-4000-8000-000000000001";
const char* kBaseA = "bbbbbbbb-0000-4000-8000-00000000000a";
const char* kBaseB = "bbbbbbbb-0000-4000-8000-00000000000b";
const char* kUploadId = "11111111-1111-4111-8111-111111111111";
const char* kVersion = "44444444-4444-4444-8444-444444444444";

using kestrova::testing::read_text;

class Recoveries : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    fs::create_directories(dir / "op1");
    std::ofstream(dir / "op1" / "bytes") << "preserved content";
    ASSERT_TRUE(enrol());
    // The slash at the end is deliberate: the identity must still match the session enrolled
    // without it.
    identity = {server.origin() + "/", uuid(kTenant), uuid(kUser)};
    host().recoveries_text = "[" + entry(kOp1, "a.pdf", std::string("\"documentId\":\"") + kDoc + "\"", true) + "]";
  }

  // target is pasted in as raw JSON members, so it needs its own quotes and no comma at the end.
  // The bytes path is the op1 copy whichever operation is named.
  std::string entry(const char* op, const std::string& name, const std::string& target, bool blocked) const {
    return std::string("{\"operation\":\"") + op + "\",\"name\":\"" + name + "\"," + target + ",\"bytes\":\"" +
           (dir / "op1" / "bytes").native() + "\",\"blocked\":" + (blocked ? "true" : "false") + "}";
  }
  std::string doc_target() const { return std::string("\"documentId\":\"") + kDoc + "\""; }
  // Without a revision the answer is an empty object, which is not the same as the explicit null
  // the server gives for a new file.
  void revision_is(const std::optional<std::string>& rev) {
    server.on("/desktop/v1/recovery", [rev](const ApiRequest&) {
      return ApiAnswer::json(rev ? "{\"revision\":\"" + *rev + "\"}" : "{}");
    });
  }
  // Ends the active session as a new enrolment would: another credential.
  void change_credential() { (*sync().mutex().lock())->active->session.credential = "renewed"; }

  kestrova::testing::TempDir temp{"kestrova-recovery"};
  // Must stay below temp, since members are initialised in the order they are declared.
  const fs::path dir = temp.path();
  Identity identity;
};

TEST_F(Recoveries, ListingSkipsTargetsTheServerDoesNotKnow) {
  host().recoveries_text = "[" + entry(kOp1, "a.pdf", doc_target(), true) + "," +
                           entry(kOp2, "b.pdf", "\"documentId\":\"dddddddd-0000-4000-8000-000000000002\"", false) +
                           "," + entry(kOp3, "new.pdf", std::string("\"parent\":\"f 1\",\"caseId\":\"") + kCase + "\"", false) + "]";
  server.on("/desktop/v1/recovery", [](const ApiRequest& r) {
    if (r.target.find("000000000002") != std::string::npos) return ApiAnswer::json("{}", 404);
    if (r.target.find("parent") != std::string::npos) return ApiAnswer::json(R"({"revision":null})");
    // Sent in upper case, while the listing below expects kRev in lower case: ids are normalised
    // on the way through.
    return ApiAnswer::json(std::string(R"({"revision":")") + "EEEEEEEE-0000-4000-8000-000000000001" + "\"}");
  });
  auto listed = recovery::list(sync(), runtime, identity);
  ASSERT_TRUE(listed) << listed.error();
  // The 404 removes the second entry without failing the list. The new file stays, with null for
  // both its document and its revision.
  EXPECT_EQ(listed->dump(), std::string("[{\"operation\":\"") + kOp1 + "\",\"name\":\"a.pdf\",\"documentId\":\"" + kDoc +
                                "\",\"currentRevision\":\"" + kRev + "\",\"blocked\":true},{\"operation\":\"" + kOp3 +
                                "\",\"name\":\"new.pdf\",\"documentId\":null,\"currentRevision\":null,\"blocked\":false}]");
  auto queries = server.requests("/desktop/v1/recovery");
  ASSERT_EQ(queries.size(), 3u);
  // The space in "f 1" is sent as a plus sign, as in form encoding.
  EXPECT_EQ(queries[2].target, std::string("/desktop/v1/recovery?parent=f+1&caseId=") + kCase);

  host().recoveries_text = "[]";
  EXPECT_EQ(recovery::list(sync(), runtime, identity)->dump(), "[]");
  // An entry that names neither a document nor a parent makes the whole listing fail; it is not
  // skipped as an unknown target is.
  host().recoveries_text = "[" + entry(kOp1, "a.pdf", "\"x\":1", true) + "]";
  EXPECT_EQ(recovery::list(sync(), runtime, identity).error(), api::invalid_data_text);
}

TEST_F(Recoveries, TheIdentityMustNameTheActiveSession) {
  // Each row departs from the active session in one part: the user, the tenant, or the origin,
  // once with an origin from the list and once with one outside it. All give the same error.
  const Identity others[] = {
      {server.origin(), uuid(kTenant), uuid(kOtherUser)},
      {server.origin(), uuid(kOtherUser), uuid(kUser)},
      {"https://other.test", uuid(kTenant), uuid(kUser)},
      {"https://not-allowed.test", uuid(kTenant), uuid(kUser)},
  };
  for (const auto& other : others) {
    EXPECT_EQ(recovery::list(sync(), runtime, other).error(), "Kestrova file session expired") << other.origin;
  }
  // The identity is checked first, so the host is never asked for its list.
  EXPECT_EQ(host().count("recoveries"), 0u);
}

TEST_F(Recoveries, ACredentialChangedMidwayExpiresTheListing) {
  revision_is(kRev);
  // Origin, tenant and user stay the same here, so the change can be noticed only by comparing the
  // credential after the request.
  server.on("/desktop/v1/recovery", [this](const ApiRequest&) {
    change_credential();
    return ApiAnswer::json("{}");
  });
  EXPECT_EQ(recovery::list(sync(), runtime, identity).error(), "Kestrova file session expired");
}

TEST_F(Recoveries, ExportWritesAPrivateCopyThroughATemporaryFile) {
  revision_is(kRev);
  std::vector<std::string> offered;
  fs::create_directories(dir / "out");
  const fs::path target = dir / "out" / "saved.pdf";
  // An older file with wider permissions, so that the checks below prove both its content and its
  // mode are replaced.
  std::ofstream(target) << "older file";
  ::chmod(target.c_str(), 0644);
  auto dialog = [&](const std::string& name) -> std::expected<std::optional<std::string>, std::string> {
    offered.push_back(name);
    // A dialog may answer with a file URL; an empty host or localhost means this machine, and the
    // path follows it.
    return std::optional<std::string>("file://localhost" + target.native());
  };
  auto saved = recovery::export_copy(sync(), runtime, identity, uuid(kOp1), dialog);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, true);
  EXPECT_EQ(offered, std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(read_text(target), "preserved content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means the temporary file was renamed over the target or removed, not left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
  // The single export asks for the revision three times in all.
  EXPECT_EQ(server.count("/desktop/v1/recovery"), 3u);
  EXPECT_EQ(read_text(dir / "op1" / "bytes"), "preserved content");  // the preserved copy stays
}

TEST_F(Recoveries, ExportFailuresLeaveNothingBehind) {
  revision_is(kRev);
  fs::create_directories(dir / "out");
  const fs::path target = dir / "out" / "saved.pdf";
  auto answer = [](std::optional<std::string> location) {
    return [location](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
      return location;
    };
  };
  // No location means the user cancelled, which is an answer of false and not an error.
  EXPECT_EQ(*recovery::export_copy(sync(), runtime, identity, uuid(kOp1), answer(std::nullopt)), false);
  // Here "elsewhere" is the URL's host, not a folder, and a file on another host is refused.
  EXPECT_EQ(recovery::export_copy(sync(), runtime, identity, uuid(kOp1), answer("file://elsewhere/x")).error(),
            api::invalid_data_text);
  int shown = 0;
  auto counting = [&](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
    ++shown;
    return std::optional<std::string>(target.native());
  };
  // kOp2 is not in the host's list, so the export fails before the user is shown a dialog, as the
  // counter confirms.
  EXPECT_EQ(recovery::export_copy(sync(), runtime, identity, uuid(kOp2), counting).error(), api::invalid_data_text);
  EXPECT_EQ(shown, 0);

  fs::remove(dir / "op1" / "bytes");
  // The link points at nothing. Following it would give the "No such file" error seen below for a
  // missing copy, so the different error shows that the link itself is refused.
  fs::create_symlink(dir / "elsewhere", dir / "op1" / "bytes");
  EXPECT_EQ(recovery::export_copy(sync(), runtime, identity, uuid(kOp1), counting).error(), api::invalid_data_text);
  fs::remove(dir / "op1" / "bytes");
  EXPECT_EQ(recovery::export_copy(sync(), runtime, identity, uuid(kOp1), counting).error(),
            "Local file provider: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(dir / "out"));

  // In a listing a 404 just drops the entry, but here the user asked for this one item, so it
  // becomes the error.
  server.on("/desktop/v1/recovery", [](const ApiRequest&) { return ApiAnswer::json("{}", 404); });
  EXPECT_EQ(recovery::export_copy(sync(), runtime, identity, uuid(kOp1), counting).error(),
            "Kestrova file service returned 404 Not Found");
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(ReapplyOperation, VersionEightFromBothIds) {
  // The third group starts with 8, the version, and the fourth with a here and 9 below, both
  // within the 8 to b range of the standard variant. The fixed values pin the derivation: if it
  // changed, a retry would no longer send the operation of the earlier attempt.
  EXPECT_EQ(recovery::reapply_operation(base::Uuid(), base::Uuid()).to_lower(), "66687aad-f862-8d77-ac8f-c18b8e9f8e20");
  EXPECT_EQ(recovery::reapply_operation(uuid("11111111-1111-1111-1111-111111111111"),
                                        uuid("22222222-2222-2222-2222-222222222222"))
                .to_lower(),
            "2488bf71-3fde-8a7e-9fef-52c0ff6d4f18");
}

class Reapply : public Recoveries {
 protected:
  // The name must match the one reapply uses, since tests both read this file and plant their own.
  fs::path marker() const { return dir / "op1" / (std::string(".") + kOp1 + ".reapply"); }
  std::string intent() const {
    return std::string(R"({"uploadId":")") + kUploadId + R"(","caseId":")" + kCase + R"(","documentId":")" + kDoc +
           R"(","versionId":")" + kVersion + R"(","upload":{"url":")" + server.origin() +
           R"(/blob/1","contentType":"application/pdf","preconditionHeader":"If-Match","preconditionValue":"x"}})";
  }
  std::string result() const {
    return std::string(R"({"documentId":")") + kDoc + R"(","versionId":")" + kVersion + "\"}";
  }
  Answer run(const char* base) { return recovery::reapply(sync(), runtime, identity, uuid(kOp1), uuid(base)); }
  // The operation id in the write request at position i, counted from 0. at() throws if fewer
  // requests were sent.
  std::string operation_sent(size_t i) {
    auto body = nlohmann::json::parse(server.requests("/desktop/v1/writes").at(i).body);
    return body["operation"];
  }
};

TEST_F(Reapply, OnlyBlockedDocumentWritesAndAnAnsweredRevision) {
  host().recoveries_text = "[" + entry(kOp1, "a.pdf", doc_target(), false) + "]";
  EXPECT_EQ(run(kBaseA).error(), api::invalid_data_text);
  host().recoveries_text = "[" + entry(kOp1, "a.pdf", "\"parent\":\"f\"", true) + "]";
  EXPECT_EQ(run(kBaseA).error(), api::invalid_data_text);
  // Both refusals come from the host's entry alone: the first is not blocked, the second has no
  // document.
  EXPECT_EQ(server.count("/desktop/v1/recovery"), 0u);

  host().recoveries_text = "[" + entry(kOp1, "a.pdf", doc_target(), true) + "]";
  revision_is(std::nullopt);
  // An answer without a revision is treated as if the document were not found, and no marker has
  // been written by then.
  EXPECT_EQ(run(kBaseA).error(), "Kestrova file service returned 404 Not Found");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(Reapply, TheFirstBaseIsKeptUntilTheWriteIsClosed) {
  revision_is(kRev);
  // An upload that fails keeps the marker with base A.
  server.script("/desktop/v1/writes", ApiAnswer::json(intent()));
  // The write was accepted before the upload failed, so the server may already know this
  // operation. The marker keeps the base so that the retry repeats it.
  server.script("/blob/1", ApiAnswer::json("", 500));
  EXPECT_EQ(run(kBaseA).error(), "Kestrova file service returned 500 Internal Server Error");
  EXPECT_EQ(read_text(marker()), kBaseA);
  struct stat st {};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Asked again with base B: still written on A, with the same operation.
  server.script("/desktop/v1/writes", ApiAnswer::json(intent()));
  server.script("/blob/1", ApiAnswer::json(""));
  server.script("/desktop/v1/writes/confirm", ApiAnswer::json(result()));
  auto done = run(kBaseB);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(operation_sent(0), operation_sent(1));
  // The operation is derived from the host's operation and the base, so keeping base A keeps the
  // id the same, even though the second call passed base B.
  EXPECT_EQ(operation_sent(0), recovery::reapply_operation(uuid(kOp1), uuid(kBaseA)).to_lower());
  auto body = nlohmann::json::parse(server.requests("/desktop/v1/writes").at(1).body);
  EXPECT_EQ(body["target"]["baseRevision"], kBaseA);
  // The length of "preserved content": 9 letters, a space and 7 letters.
  EXPECT_EQ(body["size"], 17);
  EXPECT_FALSE(fs::exists(marker()));
  // The host is given its own operation id, not the derived one sent to the server, along with the
  // confirmed result.
  EXPECT_EQ(host().calls().back(), std::string("finish {\"operation\":\"") + kOp1 + "\",\"result\":" + result() + "}");
}

TEST_F(Reapply, AConflictStartsAfresh) {
  revision_is(kRev);
  server.script("/desktop/v1/writes", ApiAnswer::json("{}", 409));
  // A conflict means this base can't succeed any more, so the marker goes and the next attempt may
  // choose another.
  EXPECT_EQ(run(kBaseA).error(), "Kestrova file service returned 409 Conflict");
  EXPECT_FALSE(fs::exists(marker()));
  server.script("/desktop/v1/writes", ApiAnswer::json("{}", 500));
  (void)run(kBaseB);
  // The 500 leaves the marker in place, now with base B, and the new base gives a new operation.
  EXPECT_EQ(read_text(marker()), kBaseB);
  EXPECT_NE(operation_sent(0), operation_sent(1));
}

TEST_F(Reapply, TheMarkerMustHoldOneUuid) {
  revision_is(kRev);
  // One newline after the id is enough to refuse the file, and nothing is sent on a base that
  // can't be read exactly.
  std::ofstream(marker()) << kBaseA << "\n";
  EXPECT_EQ(run(kBaseB).error(), api::invalid_data_text);
  EXPECT_EQ(server.count("/desktop/v1/writes"), 0u);
  // Base A in upper case is accepted and sent in lower case. It also wins over the base B passed
  // to run.
  std::ofstream(marker(), std::ios::trunc) << "BBBBBBBB-0000-4000-8000-00000000000A";
  server.script("/desktop/v1/writes", ApiAnswer::json("{}", 500));
  (void)run(kBaseB);
  EXPECT_EQ(nlohmann::json::parse(server.requests("/desktop/v1/writes").at(0).body)["target"]["baseRevision"], kBaseA);
}

TEST_F(Reapply, ASessionChangedBeforeTheFinishLeavesTheWriteOpen) {
  revision_is(kRev);
  server.script("/desktop/v1/writes", ApiAnswer::json(intent()));
  server.script("/blob/1", ApiAnswer::json(""));
  // The credential changes after the upload and before the host is told, the last point at which
  // reapply can still notice it.
  server.on("/desktop/v1/writes/confirm", [this](const ApiRequest&) {
    change_credential();
    return ApiAnswer::json(result());
  });
  EXPECT_EQ(run(kBaseA).error(), "Kestrova file session expired");
  EXPECT_EQ(read_text(marker()), kBaseA);
  // The host never hears of the result, so its write stays open, and the marker lets a later
  // attempt repeat the same operation.
  EXPECT_EQ(host().count("finish"), 0u);
}

}  // namespace
}  // namespace kestrova::desktop_sync::test
