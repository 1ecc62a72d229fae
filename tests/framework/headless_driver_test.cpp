/*
 * Runs a whole app on the headless backend by giving it call lines as input and comparing the
 * lines it writes. drive() does the round trip: it fills an input file, rewinds it, runs the app
 * until the input ends and splits the output file into lines. The first of these is the ready
 * line, so the answers start at index 1. LineReader, which cuts the input into lines, is also
 * tested by itself with chosen block sizes.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"
#include "tests/framework/test_app.hpp"

namespace fw::headless {
namespace {

// A file of its own for each side: read(2) sees the input end, and what was
// written can be read back.
struct TempFile {
  // The members are initialised in the order they are declared, so file must stay declared before
  // fd, which is taken from it.
  TempFile() : file(std::tmpfile()), fd(fileno(file)) {}
  // Closing the stream also closes fd, and the temporary file is removed with it.
  ~TempFile() { std::fclose(file); }
  std::string contents() const {
    // Reads through the descriptor, as the backend writes through it, so no stdio buffer is
    // involved. The offset is shared with the writer and ends up at the end of the file.
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char block[4096];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) text.append(block, std::size_t(n));
    return text;
  }
  std::FILE* file;
  int fd;
};

// Returns the output lines without their newlines. Stderr is captured when err is given and
// otherwise goes through as usual.
std::vector<std::string> drive(const std::string& input, std::string* err = nullptr) {
  TempFile in, out;
  // write may take less than it is offered, and some inputs exceed 64 MiB, so it is repeated from
  // where the last one stopped.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in.fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  ::lseek(in.fd, 0, SEEK_SET);
  // The app is built with these three commands allowed, so a call to another name such as "nope"
  // is refused by the ACL. The backend borrows the descriptors of in and out, which outlive the
  // run.
  auto app = testing_app::test_builder()
                 .build(testing_app::small_context({"echo", "describe", "emit_then_answer"}),
                        std::make_unique<HeadlessBackend>(in.fd, out.fd))
                 .value();
  if (err) testing::internal::CaptureStderr();
  // run() returns once the input has ended and its calls are answered, so the output is complete
  // when it is read below.
  EXPECT_EQ(app.run(), 0);
  if (err) *err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream split(out.contents());
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

TEST(HeadlessDriver, WritesTheReadyLineThenOneLinePerAnswerInOrder) {
  std::string err;
  const auto lines = drive(
      R"({"id":1,"cmd":"echo","args":{"x":[1,"two"]}})"
      "\n"
      R"({"id":2,"cmd":"describe"})"
      "\n"
      R"({"id":3,"cmd":"describe","bytes":"AAEC/w=="})"
      "\n"
      R"({"id":4,"cmd":"describe","window":"w2","webview":"v2","url":"http://localhost:3001/a?b"})"
      "\n"
      R"({"id":5,"cmd":"describe","url":"http://localhost:3001/x","window":"main","webview":"other"})"
      "\n"
      R"({"id":6,"cmd":"echo","key":"not-the-key"})"
      "\n\n"
      "not json\n"
      R"({"id":8,"cmd":"describe","bytes":"!!"})"
      "\n"
      R"({"id":9,"args":{}})"
      "\n"
      R"({"id":10,"cmd":"nope"})"
      "\n" +
          std::string(R"({"id":11,"cmd":"describe","args":{"a":)") + std::string(100000, '[') +
          std::string(100000, ']') + "}}\n",
      &err);
  // Twelve input lines give ten answers after the ready line: the empty line and call 6, whose key
  // is wrong, get none. Calls 4 and 5 come from the same development address, but window "w2" is
  // refused and "main" is allowed with local false. In call 3, "AAEC/w==" decodes to 0, 1, 2, 255.
  const std::vector<std::string> expected = {
      R"({"ready":{"frontend":"https://app.example/","development":"http://localhost:3001/"}})",
      R"({"id":1,"ok":{"x":[1,"two"]}})",
      R"({"id":2,"ok":{"json":{},"window":"main","webview":"main","local":true,"url":"https://app.example/"}})",
      R"({"id":3,"ok":{"bytes":[0,1,2,255],"window":"main","webview":"main","local":true,"url":"https://app.example/"}})",
      R"({"id":4,"err":"Command describe not allowed by ACL"})",
      R"({"id":5,"ok":{"json":{},"window":"main","webview":"other","local":false,"url":"http://localhost:3001/x"}})",
      R"({"id":null,"err":"invalid call: not JSON"})",
      R"({"id":8,"err":"invalid call line: \"bytes\" must be Base64 text"})",
      R"({"id":9,"err":"invalid call line: \"cmd\" must be a string"})",
      R"({"id":10,"err":"Command nope not allowed by ACL"})",
      R"x({"id":11,"err":"invalid call: nested too deeply (128 levels or more)"})x",
  };
  EXPECT_EQ(lines, expected);
  // The dropped call 6 is reported on stderr, and the report must not repeat the key it was sent
  // with.
  EXPECT_NE(err.find("invocation key"), std::string::npos);
  EXPECT_EQ(err.find("not-the-key"), std::string::npos);
}

// nested(2) gives "[[]]", which is valid JSON of exactly that depth.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// "~" stands for a NUL byte.
std::string with_nul(std::string text) {
  // A real NUL in the literal would end the text early when it is turned into a std::string.
  std::replace(text.begin(), text.end(), '~', '\0');
  return text;
}

// Outside input never ends the driver: each line gets its answer (the
// command's or an error) and the next call is still answered.
TEST(HeadlessDriver, HostileLinesAreAnsweredAndTheDriverGoesOn) {
  // Keeps its JSON quotes, since it is pasted in as the value of "err". The boundary lies between
  // nested(127), which is echoed, and nested(128), which is refused, even in a member the call
  // does not use. An id that is itself too deep is answered with null.
  const std::string too_deep = R"x("invalid call: nested too deeply (128 levels or more)")x";
  const struct {
    std::string line;
    std::string answer;  // the line written for it
  } cases[] = {
      // Copying this id once crashed the process.
      {R"({"id":)" + nested(100000) + R"(,"cmd":"x"})", R"({"id":null,"err":)" + too_deep + "}"},
      {R"({"id":1,"cmd":"echo","args":)" + nested(127) + "}", R"({"id":1,"ok":)" + nested(127) + "}"},
      {R"({"id":2,"cmd":"echo","args":)" + nested(128) + "}", R"({"id":2,"err":)" + too_deep + "}"},
      {R"({"id":3,"cmd":"echo","args":)" + nested(100000) + "}", R"({"id":3,"err":)" + too_deep + "}"},
      {R"({"id":4,"cmd":"echo","extra":)" + nested(127) + "}", R"({"id":4,"ok":{}})"},
      {R"({"id":5,"cmd":"echo","extra":)" + nested(128) + "}", R"({"id":5,"err":)" + too_deep + "}"},
      {R"({"id":6,"window":)" + nested(100000) + R"(,"cmd":"echo"})", R"({"id":6,"err":)" + too_deep + "}"},
      // Deep inside a string is only text.
      {R"({"id":7,"cmd":"echo","args":{"a":")" + std::string(100000, '[') + R"("}})",
       R"({"id":7,"ok":{"a":")" + std::string(100000, '[') + R"("}})"},
      {R"({"id":8,"cmd":"echo","args":{"a":")" + std::string(max_call_json, 'x') + R"("}})",
       R"({"id":8,"err":"invalid call: its JSON is larger than 64 MiB"})"},
      // A raw-bytes body does not count against the JSON limit.
      {R"({"id":9,"cmd":"nope","bytes":")" + std::string(max_call_json, 'A') + R"("})",
       R"({"id":9,"err":"Command nope not allowed by ACL"})"},
      {"{\"id\":10,\"cmd\":\"echo\",\"args\":{\"a\":\"\xff\"}}", R"({"id":10,"err":"invalid call: not JSON"})"},
      {R"({"id":11,"cmd":"echo","args":{"a":"\ud800"}})", R"({"id":11,"err":"invalid call: not JSON"})"},
      {with_nul(R"({"id":12,"cmd":"echo","args":{"a":"x~y"}})"), R"({"id":12,"err":"invalid call: not JSON"})"},
      {with_nul(R"({"id":13,"cmd":"echo",~"args":{}})"), R"({"id":13,"err":"invalid call: not JSON"})"},
      {R"({"id":14,"cmd":"echo","args":{"a":"x\u0000y"}})", R"({"id":14,"ok":{"a":"x\u0000y"}})"},
      {R"({"id":15,"cmd":"echo","args":[1,)", R"({"id":15,"err":"invalid call: not JSON"})"},
  };
  std::string input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += c.line + "\n";
    expected.push_back(c.answer);
  }
  // This call comes after the bad lines, so its answer shows that the driver was still reading.
  input += R"({"id":"next","cmd":"echo","args":{"still":"here"}})" "\n";
  expected.push_back(R"({"id":"next","ok":{"still":"here"}})");
  auto lines = drive(input);
  ASSERT_FALSE(lines.empty());
  // Removed before sorting, which would otherwise mix it in with the answers.
  lines.erase(lines.begin());  // the ready line
  // Calls run concurrently: compare as sets of lines.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  // Stops here on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(lines.size(), expected.size());
  // Compares short starts first, so that a failure shows a readable piece of lines that can be
  // 100000 characters or longer; the full comparison follows.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 300), expected[i].substr(0, 300));
  EXPECT_EQ(lines, expected);
}

// The line reader keeps at most the limit of one line, and only the start of
// a longer one (the limit's worth, at most 64 KiB), however the input is cut
// into blocks.
TEST(HeadlessDriver, LineReaderSplitsBlocksAndCutsLongLines) {
  // Holds an empty line, a line of 40 characters against the limit of 10, and a last line without
  // a newline.
  const std::string input = "a\n\nbcd\n" + std::string(40, 'x') + "\nlast";
  // Block size 1 cuts between all characters, 7 ends the first block exactly on the newline after
  // "bcd", and 100 passes the 52 characters at once.
  for (std::size_t block : {1u, 3u, 7u, 100u}) {
    LineReader reader(10);
    std::vector<std::string> seen;
    auto on_line = [&](std::string_view line, bool too_long) {
      // Copies the text, so that nothing depends on the view after the callback returns.
      seen.push_back(std::string(line) + (too_long ? "(cut)" : ""));
    };
    for (std::size_t at = 0; at < input.size(); at += block) reader.feed(std::string_view(input).substr(at, block), on_line);
    // Hands over "last", which no newline has ended.
    reader.finish(on_line);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "bcd", std::string(10, 'x') + "(cut)", "last"})) << block;
  }
  // Only the start of an over-long line is kept.
  LineReader reader(LineReader::kept_of_long_line);
  std::size_t kept = 0;
  reader.feed(std::string(3 * LineReader::kept_of_long_line, 'y') + "\n", [&](std::string_view line, bool too_long) {
    EXPECT_TRUE(too_long);
    kept = line.size();
  });
  EXPECT_EQ(kept, LineReader::kept_of_long_line);
}

TEST(HeadlessDriver, EventLinesOfACallPrecedeItsAnswerAndTheDriverWaitsForIt) {
  const auto lines = drive(R"({"id":"a","cmd":"emit_then_answer"})"
                           "\n");
  // The ready line, 50 events and one answer; the indexes below rely on this count.
  ASSERT_EQ(lines.size(), 52u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(lines[1 + i], R"({"event":"progress","payload":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(lines[51], R"({"id":"a","ok":"done"})");
}

// Without calls the ready line is still written, and run() still returns 0.
TEST(HeadlessDriver, EndsAtOnceOnEmptyInput) {
  const auto lines = drive("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"ready":)"));
}

}  // namespace
}  // namespace fw::headless
