/*
 * Tests starting an outside program and opening a path with it. A small recorder takes the place
 * of the real tool: it writes its arguments and open descriptors to the file named in an
 * environment variable, then ends as a second variable tells it. The call returns once the child
 * has ended, so the tests can read the record straight away and compare it with what they passed.
 */
#include "platform/open_tool.hpp"

#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class OpenTool : public kestrova::testing::TempDirTest {
 protected:
  // The base class goes first, since root_ is used right after. The exit variable is cleared so
  // that a value inherited from outside cannot change how the recorder ends.
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = root_;
    record_ = dir_ / "record";
    setenv("KESTROVA_RECORD_FILE", record_.c_str(), 1);
    unsetenv("KESTROVA_RECORD_EXIT");
  }
  void TearDown() override {
    unsetenv("KESTROVA_RECORD_FILE");
    unsetenv("KESTROVA_RECORD_EXIT");
    TempDirTest::TearDown();
  }

  // Everything the recorder wrote, split at NUL.
  std::vector<std::string> recorded() const {
    std::ifstream in(record_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> items;
    std::string item;
    // NUL cannot occur inside an argument, so line breaks and empty arguments survive the split:
    // the bytes a, NUL, NUL give "a" and "".
    for (char c : ss.str()) {
      if (c == '\0') {
        items.push_back(item);
        item.clear();
      } else {
        item.push_back(c);
      }
    }
    return items;
  }
  std::vector<std::string> recorded_args() const {
    auto items = recorded();
    // Everything before the first marker is an argument, so no test may pass "--fds" itself.
    return {items.begin(), std::find(items.begin(), items.end(), "--fds")};
  }

  fs::path dir_;
  fs::path record_;
  const std::string recorder_ = KESTROVA_RECORDER;
};

TEST_F(OpenTool, ArgumentsArriveVerbatimWithoutAShell) {
  // Each touch or redirect would leave a file in dir_ if a shell read it; the loop at the end
  // checks that none did. The other items would be split, expanded or lost.
  const std::vector<std::string> args = {
      "-rf",          "--help",          "a; touch " + (dir_ / "semicolon").string(),
      "$(touch " + (dir_ / "subst").string() + ")", "`touch " + (dir_ / "backtick").string() + "`",
      "two words",    "\"quoted\" 'single'", "*",      "| cat",  "&& true", "> " + (dir_ / "redirect").string(),
      "line\nbreak",  "",                "caf\xc3\xa9",
  };
  auto exit = platform::run_program(recorder_, args);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_TRUE(exit->success);
  EXPECT_EQ(exit->text, "exit status: 0");
  EXPECT_EQ(recorded_args(), args);
  for (const char* made : {"semicolon", "subst", "backtick", "redirect"})
    EXPECT_FALSE(fs::exists(dir_ / made)) << made;
}

TEST_F(OpenTool, ChildSeesOnlyTheStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // A lower number would be a standard descriptor, which the child has anyway, and the test would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  auto exit = platform::run_program(recorder_, {});
  close(leaked);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  auto items = recorded();
  auto fds = std::find(items.begin(), items.end(), "--fds");
  auto end = std::find(items.begin(), items.end(), "--stdin");
  std::vector<std::string> open_fds(fds + 1, end);
  // The recorder lists descriptors in directory order, which is not fixed.
  std::sort(open_fds.begin(), open_fds.end());
  EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2"}));
  // After the descriptors come "--stdin", its target, "--stdout", its target, so the targets are
  // one and three places on.
  EXPECT_EQ(*(end + 1), "/dev/null");
  EXPECT_EQ(*(end + 3), "/dev/null");
}

TEST_F(OpenTool, ExitStatusText) {
  struct Case {
    const char* how;
    bool success;
    const char* text;
  } cases[] = {
      {"0", true, "exit status: 0"},
      {"1", false, "exit status: 1"},
      {"4", false, "exit status: 4"},
      {"signal:9", false, "signal: 9 (SIGKILL)"},
      {"signal:15", false, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    // The recorder inherits this: a plain number becomes its exit code, and "signal:9" makes it
    // raise signal 9 on itself.
    setenv("KESTROVA_RECORD_EXIT", c.how, 1);
    auto exit = platform::run_program(recorder_, {"x"});
    ASSERT_TRUE(exit.has_value()) << exit.error();
    EXPECT_EQ(exit->success, c.success) << c.how;
    EXPECT_EQ(exit->text, c.text) << c.how;
  }
}

// A program that never started is an error, unlike one that ran and failed, which gives a result
// with success false.
TEST_F(OpenTool, ProgramThatCannotStartGivesTheSystemText) {
  auto missing = platform::run_program((dir_ / "no-such-tool").string(), {"x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A name without a slash is looked up on PATH and must fail with the same text as a missing
  // file.
  auto not_on_path = platform::run_program("kestrova-no-such-tool-on-path", {});
  ASSERT_FALSE(not_on_path.has_value());
  EXPECT_EQ(not_on_path.error(), "No such file or directory (os error 2)");

  fs::path plain = dir_ / "not-executable";
  // A newly written file has no execute bit, so starting it is refused although it exists.
  std::ofstream(plain) << "#!/bin/sh\n";
  auto denied = platform::run_program(plain.string(), {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

// There are two ways to keep a path from reading as an option. The absolute form puts the current
// folder in front, so "-rf" begins with a slash; the other form leaves the path alone and sends
// "--" before it.
TEST_F(OpenTool, OpenPathPassesOnePathThatCannotReadAsAnOption) {
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path path;
    platform::OpenTool::Form form;
    std::vector<std::string> args;
  } cases[] = {
      {"-rf", platform::OpenTool::Form::absolute_path, {(cwd / "-rf").string()}},
      {"/srv/Sync/--help", platform::OpenTool::Form::absolute_path, {"/srv/Sync/--help"}},
      {"/srv/Sync/a b; rm -rf ~", platform::OpenTool::Form::absolute_path, {"/srv/Sync/a b; rm -rf ~"}},
      {"-rf", platform::OpenTool::Form::end_of_options, {"--", "-rf"}},
      {"/srv/Sync/doc.pdf", platform::OpenTool::Form::end_of_options, {"--", "/srv/Sync/doc.pdf"}},
  };
  for (const auto& c : cases) {
    auto exit = platform::open_path(c.path, platform::OpenTool{recorder_, c.form});
    ASSERT_TRUE(exit.has_value()) << exit.error();
    // The recorder overwrites its file on each run, so this sees the current case only.
    EXPECT_EQ(recorded_args(), c.args) << c.path;
  }
}

TEST_F(OpenTool, OpenPathRefusesEmptyAndNulPaths) {
  platform::OpenTool tool{recorder_, platform::OpenTool::Form::end_of_options};
  EXPECT_EQ(platform::open_path("", tool).error(), "the path is empty");
  // The explicit length keeps the NUL and the "b" after it; without it the string would end at
  // "/a".
  EXPECT_EQ(platform::open_path(std::string("/a\0b", 4), tool).error(), "the path holds a NUL byte");
  // No record means that neither refused path got as far as starting the tool.
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_EQ(platform::OpenTool{}.program, "xdg-open");
  EXPECT_EQ(platform::OpenTool{}.form, platform::OpenTool::Form::absolute_path);
}

}  // namespace
