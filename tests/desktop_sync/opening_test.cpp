// Opening the synced folder and synced documents.
#include "src/desktop_sync/opening.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "tests/desktop_sync/bridge_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace kestrova::desktop_sync::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs show and open_document against a shell script that takes the place of the system's open
// tool and writes down its arguments. tool() writes the script and then replaces the bridge, so a
// session enrolled earlier is gone and the test has to enrol again after each call. The host's
// answers are set as plain text, and argv() reads back what the script received.
class Opening : public BridgeFixture {
 protected:
  void SetUp() override {
    BridgeFixture::SetUp();
    tool("exit 0");
  }
  // The open tool: records its arguments, then runs `body`.
  void tool(const std::string& body) {
    const auto script = dir / "open";
    // The stream is a temporary, so the script is flushed and closed when this statement ends,
    // before a test can run it.
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << (dir / "argv").native()
                                           << "'\n" << body << "\n";
    ::chmod(script.c_str(), 0700);
    Environment env = environment();
    env.open_tool = {script.native(), platform::OpenTool::Form::end_of_options};
    sync_ = DesktopSync::create(env);
  }
  std::string argv() {
    std::ifstream in(dir / "argv");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  kestrova::testing::TempDir temp{"kestrova-opening"};
  const fs::path dir = temp.path();
};

TEST_F(Opening, ShowAndOpenTheActiveSessionsItems) {
  ASSERT_TRUE(enrol());
  host().location_text = "/home/u/Kestrova";
  host().path_text = "/home/u/Kestrova/a.pdf";
  EXPECT_EQ(*show(sync(), runtime, server.origin() + "//"), true);
  EXPECT_EQ(*open_document(sync(), runtime, server.origin(), uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF")), true);
  // Both runs append to one file with a bar after each argument, so this is two arguments for the
  // folder and then two for the document.
  EXPECT_EQ(argv(), "--|/home/u/Kestrova|--|/home/u/Kestrova/a.pdf|");
  EXPECT_EQ(host().calls().back(), "path 6f9619ff-8b86-d011-b42d-00c04fc964ff");

  host().path_text.reset();
  EXPECT_EQ(open_document(sync(), runtime, server.origin(), uuid(kTenant)).error(),
            "Local file provider: Document is unavailable in Finder");
  host().location_text.reset();
  EXPECT_EQ(show(sync(), runtime, server.origin()).error(),
            "Local file provider: Kestrova location is unavailable in Finder");
}

TEST_F(Opening, OriginsOutsideTheListAnswerFalseAndOthersNeedTheSession) {
  EXPECT_EQ(show(sync(), runtime, server.origin()).error(), "Kestrova file session expired");
  ASSERT_TRUE(enrol());
  host().reset();
  EXPECT_EQ(*show(sync(), runtime, "https://not-allowed.test"), false);
  // substr(5) drops "https", so the origin differs from the listed one in the case of its scheme
  // alone, and that is enough to answer false.
  EXPECT_EQ(*open_document(sync(), runtime, "HTTPS" + server.origin().substr(5), uuid(kTenant)), false);
  EXPECT_TRUE(host().calls().empty());
  // This origin passes the list but is not the one enrolled, so it gives an error where the two
  // above gave false.
  EXPECT_EQ(show(sync(), runtime, "https://other.test").error(), "Kestrova file session expired");
}

TEST_F(Opening, TheToolRunsWithoutTheLock) {
  ASSERT_TRUE(enrol());
  host().location_text = "/x";
  tool("exit 1");
  ASSERT_TRUE(enrol("code-2"));
  EXPECT_EQ(show(sync(), runtime, server.origin()).error(),
            "Local file provider: macOS could not open the synced item (exit status: 1)");

  tool("touch '" + (dir / "started").native() + "'; while [ ! -e '" + (dir / "release").native() +
       "' ]; do sleep 0.01; done");
  ASSERT_TRUE(enrol("code-3"));
  auto shown = std::async(std::launch::async, [&] { return show(sync(), runtime, server.origin()); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir / "started") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(dir / "started"));
  // show is still waiting for the script on the other thread, so try_lock would come back empty if
  // it held the lock. The guard is a temporary and is released at once.
  EXPECT_TRUE(sync().mutex().try_lock().has_value());  // a pass or command could run now
  std::ofstream(dir / "release") << "";
  EXPECT_EQ(*shown.get(), true);
}

}  // namespace
}  // namespace kestrova::desktop_sync::test
