// The bridge's side of the host's C interface, against a fake host, and the
// open tool.
#include "src/desktop_sync/macos.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/desktop_sync/fake_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::desktop_sync::macos {
namespace {

using test::FakeHost;

const char* kTenant = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const char* kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The outstanding count is checked after each test. FakeHost::reset does not forget texts still
// handed out, so one leak would make the later tests in the same process fail too.
class MacosTest : public ::testing::Test {
 protected:
  void SetUp() override { host().reset(); }
  void TearDown() override { EXPECT_EQ(host().outstanding(), 0u); }  // every text given back once
  static FakeHost& host() { return FakeHost::instance(); }
  static const HostFunctions& fns() { return FakeHost::functions(); }
  static api::Session session() {
    return {"tok", *base::Uuid::parse(kTenant), *base::Uuid::parse(kUser), "https://api.example"};
  }
  // Dereferences the result unchecked, so start_status must still be 0 here. Starting also records
  // a call, which comes first in the host's list.
  static Worker worker() { return *Worker::start(fns(), session()); }
};

// A null answer from the host means that no grant is kept, which is a success with an empty value.
// Text that is present but cannot be read as a grant is an error.
TEST_F(MacosTest, LoadReadsTheKeptGrant) {
  host().kept.reset();
  auto none = load(fns());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  host().kept = "{}";
  EXPECT_EQ(load(fns()).error(), api::Error::invalid_data());

  // The fields may come in another order, the UUIDs may be in capitals, and the unknown field "x"
  // is ignored.
  host().kept = R"({"origin":"https://api.example","tenantId":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
                R"("userId":"0F8FAD5B-D9CB-469F-A165-70867728950E","credential":"tok","x":0})";
  auto kept = load(fns());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, session());

  // The byte 0xff cannot occur in UTF-8.
  host().kept = std::string("{\"credential\":\"\xff\"}");
  EXPECT_EQ(load(fns()).error(), api::Error::invalid_data());
}

// The whole text is compared, so the order credential, tenantId, userId, origin and the lower-case
// UUIDs are fixed by this test.
TEST_F(MacosTest, StartPassesTheSessionInFixedOrderAndMapsStatuses) {
  ASSERT_TRUE(Worker::start(fns(), session()));
  EXPECT_EQ(host().calls().back(), std::string("start {\"credential\":\"tok\",\"tenantId\":\"") + kTenant +
                                       "\",\"userId\":\"" + kUser + "\",\"origin\":\"https://api.example\"}");
  // The host's status numbers are not told apart: positive or negative, anything but 0 gives the
  // same message.
  for (int status : {1, 2, -1}) {
    host().start_status = status;
    EXPECT_EQ(Worker::start(fns(), session()).error().text(),
              "Local file provider: macOS File Provider is unavailable");
  }
  // A NUL inside the credential travels escaped, so the text passed is whole.
  auto nul = session();
  // The length is given because the literal would otherwise end at its NUL, leaving only "a".
  nul.credential = std::string("a\0b", 3);
  host().start_status = 0;
  ASSERT_TRUE(Worker::start(fns(), nul));
  EXPECT_NE(host().calls().back().find(R"("credential":"a\u0000b")"), std::string::npos);
  EXPECT_TRUE(process_status(0));
}

// A null answer gives each call its own message, while text that is not UTF-8 gives the
// invalid-data error.
TEST_F(MacosTest, PathAndLocation) {
  auto w = worker();
  host().path_text.reset();
  EXPECT_EQ(w.path("d").error().text(), "Local file provider: Document is unavailable in Finder");
  host().location_text.reset();
  EXPECT_EQ(w.location().error().text(), "Local file provider: Kestrova location is unavailable in Finder");
  host().path_text = "/synced/a b.pdf";
  EXPECT_EQ(*w.path("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "/synced/a b.pdf");
  EXPECT_EQ(host().calls().back(), "path 6f9619ff-8b86-d011-b42d-00c04fc964ff");
  host().location_text = "";
  EXPECT_EQ(*w.location(), "");  // empty text is a value
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
  host().location_text = "\xc3\x28";
  EXPECT_EQ(w.location().error(), api::Error::invalid_data());
  // The document is passed as plain C text, not as JSON, so there is no escape for a NUL. It is
  // refused, where passing it on would cut it to "a".
  EXPECT_EQ(w.path(std::string("a\0b", 3)).error(), api::Error::invalid_data());
}

TEST_F(MacosTest, Recoveries) {
  auto w = worker();
  host().recoveries_text = "[]";
  EXPECT_TRUE(w.recoveries()->empty());
  host().recoveries_text.reset();
  // Here null is an error, not an empty list; the host says "nothing to recover" with "[]".
  EXPECT_EQ(w.recoveries().error(), api::Error::invalid_data());

  // A good entry with awkward parts: a UUID in capitals, a null documentId, an unknown field and
  // slashes written as escapes, which must come out as plain ones.
  const std::string one =
      R"({"operation":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"a.pdf","documentId":null,"x":1,)"
      R"("bytes":"\/tmp\/w\/bytes","blocked":true})";
  host().recoveries_text = "[" + one + "]";
  auto list = w.recoveries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].operation.to_lower(), kUser);
  EXPECT_EQ((*list)[0].bytes, "/tmp/w/bytes");
  EXPECT_FALSE((*list)[0].document_id);
  EXPECT_TRUE((*list)[0].blocked);

  // One bad entry refuses the whole list, even after a good one. The cases are a missing
  // "blocked", an operation that is no UUID, a name given twice, a caseId of "c", and an object in
  // place of the array.
  for (const std::string& bad :
       {std::string(R"([{"operation":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"a","bytes":"b"}])"),
        "[" + one + R"(,{"operation":"x","name":"a","bytes":"b","blocked":false}])",
        "[" + one + R"(,{"operation":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"a","name":"b","bytes":"b","blocked":false}])",
        std::string(R"([{"operation":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"a","bytes":"b","blocked":false,"caseId":"c"}])"),
        std::string("{}")}) {
    SCOPED_TRACE(bad);
    host().recoveries_text = bad;
    EXPECT_EQ(w.recoveries().error(), api::Error::invalid_data());
  }
}

// The document's UUID is parsed from capitals and sent in lower case, so the text does not depend
// on how it was first written.
TEST_F(MacosTest, FinishRecoveryPassesOperationAndResult) {
  auto w = worker();
  WriteResult result{*base::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), *base::Uuid::parse(kUser)};
  ASSERT_TRUE(w.finish_recovery(*base::Uuid::parse(kUser), result));
  EXPECT_EQ(host().calls().back(), std::string("finish {\"operation\":\"") + kUser +
                                       "\",\"result\":{\"documentId\":\"" + kTenant + "\",\"versionId\":\"" + kUser +
                                       "\"}}");
  host().finish_status = 1;
  EXPECT_EQ(w.finish_recovery(base::Uuid(), result).error().text(),
            "Local file provider: macOS File Provider is unavailable");
}

// A stand-in open tool that records its arguments and exits as told.
class ToolTest : public ::testing::Test {
 protected:
  // The script appends each argument to a file as a line of its own and then runs the body, which
  // decides how the process ends.
  platform::OpenTool tool(const std::string& body) {
    const auto script = dir / "open";
    // The stream is a temporary, so the file is written and closed before the script is run; a
    // file still open for writing may not be executable.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir / "argv").native()
                          << "'; done\n" << body << "\n";
    ::chmod(script.c_str(), 0700);
    return {script.native(), platform::OpenTool::Form::end_of_options};
  }
  // Runs add to the same file, so the arguments of one run must be read before the next.
  std::string argv() {
    std::ifstream in(dir / "argv");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  kestrova::testing::TempDir temp{"kestrova-open"};
  // Declared after temp because members are initialised in that order and this one reads it.
  const std::filesystem::path dir = temp.path();
};

TEST_F(ToolTest, OpensAPathThatBeginsWithADashAndReportsTheExit) {
  ASSERT_TRUE(open_path(tool("exit 0"), "-report.pdf"));
  // The "--" ends the options, so the tool takes "-report.pdf" as a path and not as a flag.
  EXPECT_EQ(argv(), "--\n-report.pdf\n");
  EXPECT_EQ(open_path(tool("exit 1"), "/a").error().text(),
            "Local file provider: macOS could not open the synced item (exit status: 1)");
  // The shell kills itself, so the process has no exit status and the message names the signal.
  EXPECT_EQ(open_path(tool("kill -9 $$"), "/a").error().text(),
            "Local file provider: macOS could not open the synced item (signal: 9 (SIGKILL))");
  // Here no process starts at all, so the message carries the system's error instead of an exit
  // status.
  platform::OpenTool missing{(dir / "none").native(), platform::OpenTool::Form::end_of_options};
  EXPECT_EQ(open_path(missing, "/a").error().text(), "Local file provider: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::desktop_sync::macos
