// kestrova-headless as a whole process: start-up, argument decoding texts,
// the access check and the read-only helper, as the page would see them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "config/build_settings.hpp"
#include "tests/e2e/headless_process.hpp"

namespace {

using e2e::Json;

// Builds an input line of the common form. Lines with raw bytes, a window, a url or a key are
// written out in the tests that need them.
std::string call(int id, std::string_view cmd, const Json& args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// Puts a reason into the frame that the argument errors share, so a table row spells out just the
// key, the command and the part that differs.
std::string invalid(std::string_view key, std::string_view cmd, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(reason);
}

// A valid UUID for arguments that have to decode, so that the error under test comes from another
// argument.
const Json uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// With no input the process meets the end of its input straight away; it must still print the
// ready line and exit with 0.
TEST(Headless, FirstLineIsReady) {
  e2e::Folders folders;
  auto done = e2e::run_headless(folders.flags(), {});
  EXPECT_EQ(done.exit_status, 0) << done.err;
  ASSERT_FALSE(done.lines.empty()) << done.err;
  const Json& ready = done.lines.front();
  ASSERT_TRUE(ready.contains("ready")) << ready.dump();
  // The build settings hold the host and the origin without a trailing slash, while the printed
  // URLs have one.
  EXPECT_EQ(ready["ready"]["frontend"], "https://" + std::string(config::build::web_app_host) + "/");
  EXPECT_EQ(ready["ready"]["development"], std::string(config::build::dev_origin) + "/");
}

// One call that must be rejected. The id inside `line` has to be the row's position plus one,
// because the loop looks for the answer under that number.
struct DecodeCase {
  std::string line;
  std::string expected;  // the rejection text
};

// All rows go through one process, so they also show that a rejected call does not keep later ones
// from being answered.
TEST(Headless, ArgumentDecodingTexts) {
  // The reason depends on where decoding stops: an absent key is called missing, while a value of
  // the wrong type is named with its type and, for a number or string, its content. A fault inside
  // a record is a missing field, yet the key named in front stays the outer argument, `identity`.
  std::vector<DecodeCase> cases = {
      // A missing key, for the immediate commands and for tasks; keys are tried in table order.
      {call(1, "set_file_readonly", {{"path", "/x"}}),
       invalid("readonly", "set_file_readonly", "command set_file_readonly missing required key readonly")},
      {call(2, "set_file_readonly", {{"readonly", true}}),
       invalid("path", "set_file_readonly", "command set_file_readonly missing required key path")},
      {call(3, "desktop_sync_begin", {{"origin", "https://a"}, {"userId", uuid}}),
       invalid("tenantId", "desktop_sync_begin", "command desktop_sync_begin missing required key tenantId")},
      {call(4, "email_commit_mailbox",
            {{"provider", "graph"}, {"address", "a@b"}, {"pendingId", "p"}, {"folderIds", Json::array()}}),
       invalid("host", "email_commit_mailbox", "command email_commit_mailbox missing required key host")},
      // A raw bytes payload instead of an object.
      {Json{{"id", 5}, {"cmd", "desktop_sync_enabled"}, {"bytes", "AAEC"}}.dump(),
       invalid("origin", "desktop_sync_enabled",
               "command desktop_sync_enabled expected a value for key origin but the IPC call used a bytes payload")},
      {Json{{"id", 6}, {"cmd", "email_sync"}, {"bytes", ""}}.dump(),
       invalid("accountId", "email_sync",
               "command email_sync expected a value for key accountId but the IPC call used a bytes payload")},
      // Wrong JSON types.
      {call(7, "set_file_readonly", {{"path", 5}, {"readonly", true}}),
       invalid("path", "set_file_readonly", "invalid type: integer `5`, expected a string")},
      {call(8, "set_file_readonly", {{"path", "/x"}, {"readonly", "yes"}}),
       invalid("readonly", "set_file_readonly", "invalid type: string \"yes\", expected a boolean")},
      {call(9, "email_set_interval", {{"accountId", "a"}, {"seconds", 1.5}}),
       invalid("seconds", "email_set_interval", "invalid type: floating point `1.5`, expected i64")},
      {call(10, "email_commit_mailbox",
            {{"provider", "imap"}, {"address", "a@b"}, {"host", "h"}, {"username", "u"}, {"password", "p"},
             {"folderIds", "INBOX"}}),
       invalid("folderIds", "email_commit_mailbox", "invalid type: string \"INBOX\", expected a sequence")},
      {call(11, "citius_sync", {{"options", Json::array()}}),
       invalid("options", "citius_sync", "invalid type: sequence, expected a map")},
      // null stands for absent only where the argument is optional.
      {call(12, "set_file_readonly", {{"path", nullptr}, {"readonly", true}}),
       invalid("path", "set_file_readonly", "invalid type: null, expected a string")},
      {call(13, "email_list_messages", {{"accountId", "a"}, {"folder", 7}}),
       invalid("folder", "email_list_messages", "invalid type: integer `7`, expected a string")},
      // A record argument: the reader names the record.
      {call(14, "desktop_sync_recoveries", {{"identity", 5}}),
       invalid("identity", "desktop_sync_recoveries", "invalid type: integer `5`, expected struct RecoveryIdentity")},
      {call(15, "desktop_sync_recoveries", {{"identity", {{"origin", "https://a"}, {"tenantId", uuid}}}}),
       invalid("identity", "desktop_sync_recoveries", "missing field `userId`")},
  };
  std::vector<std::string> input;
  for (const auto& c : cases) input.push_back(c.line);

  e2e::Folders folders;
  auto done = e2e::run_headless(folders.flags(), input);
  // Rejections are ordinary answers and leave the exit status at 0.
  EXPECT_EQ(done.exit_status, 0) << done.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Row 0 has id 1, hence i + 1. Looking answers up by id makes the order in which they arrive
    // irrelevant.
    Json answer = done.answer(static_cast<int>(i + 1));
    ASSERT_TRUE(answer.is_object()) << "no answer to " << cases[i].line << "\n" << done.err;
    // A call accepted by mistake has no `err`; the null default then fails the comparison and the
    // row's line is printed.
    EXPECT_EQ(answer.value("err", Json()), cases[i].expected) << cases[i].line;
  }
}

// Three ways to miss a UUID. "not-a-uuid" has 10 characters, neither 32 nor 36, so its length is
// reported; 42 is not a string at all; the third has the right length of 36 but ends in z, and the
// position in the text counts from 1.
TEST(Headless, BadUuidGivesTheParserText) {
  e2e::Folders folders;
  auto done = e2e::run_headless(
      folders.flags(),
      {call(1, "desktop_sync_open", {{"origin", "https://a"}, {"document", "not-a-uuid"}}),
       call(2, "desktop_sync_open", {{"origin", "https://a"}, {"document", 42}}),
       call(3, "desktop_sync_reapply_recovery",
            {{"identity", {{"origin", "https://a"}, {"tenantId", uuid}, {"userId", uuid}}},
             {"operation", uuid},
             {"baseRevision", "67e55044-10b1-426f-9247-bb680e5fe0cz"}})});
  EXPECT_EQ(done.answer(1)["err"],
            invalid("document", "desktop_sync_open",
                    "invalid length: expected 32 hexadecimal digits, or 36 characters with hyphens, found 10"));
  EXPECT_EQ(done.answer(2)["err"],
            invalid("document", "desktop_sync_open", "invalid type: integer `42`, expected a UUID string"));
  // The identity and the operation are valid in this call, so baseRevision is the one argument
  // left to complain about.
  EXPECT_EQ(done.answer(3)["err"],
            invalid("baseRevision", "desktop_sync_reapply_recovery",
                    "invalid character: expected [0-9a-fA-F-], found `z` at 36"));
}

// The counterpart of the rejection tests: an answer from the command's own body, be it a result or
// an error, shows that the arguments got through decoding.
TEST(Headless, CallsThatDecodeReachTheBody) {
  e2e::Folders folders;
  auto done = e2e::run_headless(
      folders.flags(),
      {// Optional arguments absent or null decode as none.
       call(1, "email_list_messages", {{"accountId", "a"}}),
       call(2, "email_list_messages", {{"accountId", "a"}, {"limit", nullptr}, {"offset", 3}}),
       call(3, "email_commit_mailbox",
            {{"provider", "imap"}, {"address", "a@b"}, {"host", "h"}, {"username", "u"}, {"password", "p"},
             {"folderIds", Json::array({"INBOX"})}}),
       call(4, "desktop_sync_begin", {{"origin", "https://a"}, {"tenantId", uuid}, {"userId", uuid}}),
       call(5, "email_put_suggestions",
            {{"accountId", "a"}, {"providerMessageId", "m"},
             {"suggestions", Json::array({Json::array({"case-1", "reason"})})}}),
       // Keys the command does not name are ignored.
       call(6, "desktop_sync_enabled", {{"origin", "https://a"}, {"extra", 1}})});
  // Each reaches its body, which answers as it does on a fresh profile: no
  // argument error anywhere.
  const Json no_messages = {{"messages", Json::array()}, {"total", 0}};
  // An account that a fresh profile does not hold gives an empty list and a total of 0, not an
  // error. The next call gives the same with a null limit and an offset of 3.
  EXPECT_EQ(done.answer(1)["ok"], no_messages) << done.answer(1).dump();
  EXPECT_EQ(done.answer(2)["ok"], no_messages) << done.answer(2).dump();
  // The mailbox's secret goes to the secret store first, which this process
  // cannot reach; the text after the prefix is the store's own.
  EXPECT_TRUE(done.answer(3)["err"].get<std::string>().starts_with("failed to save mailbox secret: "))
      << done.answer(3).dump();
  // An origin outside the allow-list ends desktop sync: the host's stop needs
  // the secret store too, and when it cannot be reached the host reports it.
  if (done.answer(4).contains("ok"))
    EXPECT_EQ(done.answer(4)["ok"], Json::parse(R"({"enabled":false,"challenge":null})"));
  else
    EXPECT_EQ(done.answer(4)["err"], "Local file provider: macOS File Provider is unavailable");
  // Indexing a missing key of a non-const Json adds a null, so is_null() alone would also pass for
  // an error answer. The presence of `ok` has to be asserted first.
  ASSERT_TRUE(done.answer(5).contains("ok")) << done.answer(5).dump();
  EXPECT_TRUE(done.answer(5)["ok"].is_null());
  // The extra key does not get in the way: the body answers, and false is its result.
  EXPECT_EQ(done.answer(6)["ok"], false);
}

// The calls differ in what gets them refused: a capital letter in the name, a command that is not
// allowed, another window, and two other addresses. All get the same text, which repeats the
// command as it was sent and does not say which condition failed.
TEST(Headless, AccessCheckComesBeforeTheDispatcher) {
  e2e::Folders folders;
  auto done = e2e::run_headless(
      folders.flags(),
      {call(1, "Email_sync", {{"accountId", "a"}}),
       call(2, "email_connect_imap", Json::object()),
       Json{{"id", 3}, {"cmd", "email_sync"}, {"args", {{"accountId", "a"}}}, {"window", "second"}}.dump(),
       Json{{"id", 4}, {"cmd", "email_sync"}, {"args", {{"accountId", "a"}}}, {"url", "https://other.example/"}}
           .dump(),
       // Arguments are not even looked at when the call is refused.
       Json{{"id", 5}, {"cmd", "set_file_readonly"}, {"args", Json::object()}, {"url", "http://localhost:3002/"}}
           .dump()});
  EXPECT_EQ(done.answer(1)["err"], "Command Email_sync not allowed by ACL");
  EXPECT_EQ(done.answer(2)["err"], "Command email_connect_imap not allowed by ACL");
  EXPECT_EQ(done.answer(3)["err"], "Command email_sync not allowed by ACL");
  EXPECT_EQ(done.answer(4)["err"], "Command email_sync not allowed by ACL");
  // Were the arguments decoded first, the empty object would have given the missing-key text for
  // `path` instead.
  EXPECT_EQ(done.answer(5)["err"], "Command set_file_readonly not allowed by ACL");
}

// A call with a wrong key gets no line on stdout, not even an error. The second call, which names
// no key, shows that the driver carries on afterwards.
TEST(Headless, WrongInvocationKeyGetsNoAnswer) {
  e2e::Folders folders;
  const std::string wrong = "not-the-key-0123456789";
  auto done = e2e::run_headless(
      folders.flags(), {Json{{"id", 1}, {"cmd", "set_file_readonly"}, {"args", Json::object()}, {"key", wrong}}.dump(),
                        call(2, "set_file_readonly", Json::object())});
  EXPECT_TRUE(done.answer(1).is_null());
  // This call lacks its arguments, so the answer is an error; what counts is that there is one.
  EXPECT_TRUE(done.answer(2).is_object());
  EXPECT_FALSE(done.err.empty());
  // The refusal is reported on stderr, but the report must not repeat the key that was sent.
  EXPECT_EQ(done.err.find(wrong), std::string::npos);
}

TEST(Headless, SetFileReadonlyInTheCacheFolder) {
  e2e::Folders folders;
  // The process works out its cache folder from --cache-dir, and app_cache() has to name the same
  // subfolder; otherwise the helper would refuse v1.pdf as lying outside.
  auto versions = folders.app_cache() / "document_versions";
  std::filesystem::create_directories(versions);
  auto file = versions / "v1.pdf";
  std::ofstream(file) << "%PDF";
  ::chmod(file.c_str(), 0644);
  auto done = e2e::run_headless(folders.flags(),
                                {call(1, "set_file_readonly", {{"path", file.string()}, {"readonly", true}}),
                                 call(2, "set_file_readonly", {{"path", "/etc/hostname"}, {"readonly", true}})});
  ASSERT_TRUE(done.answer(1).is_object()) << done.err;
  // Checked before the null test below, which a missing `ok` would pass as well.
  EXPECT_TRUE(done.answer(1).contains("ok"));
  EXPECT_TRUE(done.answer(1)["ok"].is_null());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read from disk after the process has ended: 0644 without the owner's write bit.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(done.answer(2)["err"], "Path is outside the document versions folder");
}

// The flag makes start-up fail before the ready line. A call is waiting on the input to show that
// it gets no answer either.
TEST(Headless, CitiusClientFailureExits101) {
  e2e::Folders folders;
  auto flags = folders.flags();
  flags.push_back("--test-fail-citius-client");
  auto done = e2e::run_headless(flags, {call(1, "citius_get_status", Json::object())});
  EXPECT_EQ(done.exit_status, 101);
  EXPECT_TRUE(done.err.starts_with("failed to initialize CITIUS client: ")) << done.err;
  EXPECT_TRUE(done.lines.empty());  // no ready line, no answer
}

// The flag comes without its value. Bad usage exits with 2, which keeps it apart from the 101 of a
// failed start.
TEST(Headless, BadFlagsAreRefused) {
  auto done = e2e::run_headless({"--data-dir"}, {});
  EXPECT_EQ(done.exit_status, 2);
  EXPECT_NE(done.err.find("usage"), std::string::npos);
}

// The calls of the window's hostile page, as driver lines: the same answers,
// and a line that once killed the process is answered too.
TEST(Headless, HostileCallsAreAnsweredAndTheDriverGoesOn) {
  // Gives arrays nested n deep: nest(2) is [[]].
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The arguments are pasted in as text, because some of them are not valid JSON and could not be
  // built through a Json value.
  auto version = [](int id, const std::string& args) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"plugin:app|version","args":)" + args + "}";
  };
  std::string nul = version(7, R"({"a":"x~y"})");
  std::replace(nul.begin(), nul.end(), '~', '\0');
  e2e::Folders folders;
  // Depth is counted from the value of `args`, not from the line: 127 arrays pass, while 128
  // arrays, or 127 inside an object, reach the limit. The string in call 5 is 64 MiB by itself (64
  // << 20 bytes), so the 8 characters around it take the arguments over the size limit.
  auto done = e2e::run_headless(
      folders.flags(),
      {R"({"id":)" + nest(100000) + R"(,"cmd":"x"})", version(1, nest(127)), version(2, nest(128)),
       version(3, nest(100000)), version(4, R"({"label":)" + nest(127) + "}"),
       version(5, R"({"a":")" + std::string(64 << 20, 'x') + R"("})"), version(6, R"({"a":"\ud800"})"), nul,
       version(8, R"({"a":"x\u0000y"})"), version(9, "{}")});
  EXPECT_EQ(done.exit_status, 0) << done.err;
  const Json too_deep = "invalid call: nested too deeply (128 levels or more)";
  // Call 1 is one level under the limit, call 8 has its NUL escaped and call 9 is a plain call, so
  // all three reach the command and get a version string.
  for (int answered : {1, 8, 9}) EXPECT_TRUE(done.answer(answered)["ok"].is_string()) << answered;
  for (int refused : {2, 3, 4}) EXPECT_EQ(done.answer(refused)["err"], too_deep) << refused;
  EXPECT_EQ(done.answer(5)["err"], "invalid call: its JSON is larger than 64 MiB");
  EXPECT_EQ(done.answer(6)["err"], "invalid call: not JSON");
  EXPECT_EQ(done.answer(7)["err"], "invalid call: not JSON");
  // The crash line: no id to name, still an answer.
  ASSERT_GE(done.lines.size(), 2u);
  // Index 0 is the ready line. The bad line was sent first, so its answer is expected right after
  // that.
  EXPECT_EQ(done.lines[1], (Json{{"id", nullptr}, {"err", too_deep}}));
}

}  // namespace
