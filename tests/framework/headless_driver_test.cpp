#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/headless/headless_backend.hpp"
#include "tests/framework/test_app.hpp"

namespace fw::headless {
namespace {

std::vector<std::string> drive(const std::string& input, std::string* err = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  auto app = testing_app::test_builder()
                 .build(testing_app::small_context({"echo", "describe", "emit_then_answer"}),
                        std::make_unique<HeadlessBackend>(in, out))
                 .value();
  if (err) testing::internal::CaptureStderr();
  EXPECT_EQ(app.run(), 0);
  if (err) *err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream split(out.str());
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
  const std::vector<std::string> expected = {
      R"({"ready":{"frontend":"https://app.example/","development":"http://localhost:3001/"}})",
      R"({"id":1,"ok":{"x":[1,"two"]}})",
      R"({"id":2,"ok":{"json":{},"window":"main","webview":"main","local":true,"url":"https://app.example/"}})",
      R"({"id":3,"ok":{"bytes":[0,1,2,255],"window":"main","webview":"main","local":true,"url":"https://app.example/"}})",
      R"({"id":4,"err":"Command describe not allowed by ACL"})",
      R"({"id":5,"ok":{"json":{},"window":"main","webview":"other","local":false,"url":"http://localhost:3001/x"}})",
      R"({"id":null,"err":"invalid call line: not JSON"})",
      R"({"id":8,"err":"invalid call line: \"bytes\" must be Base64 text"})",
      R"({"id":9,"err":"invalid call line: \"cmd\" must be a string"})",
      R"({"id":10,"err":"Command nope not allowed by ACL"})",
      R"({"id":11,"err":"invalid call line: nested too deeply"})",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_NE(err.find("invocation key"), std::string::npos);
  EXPECT_EQ(err.find("not-the-key"), std::string::npos);
}

TEST(HeadlessDriver, EventLinesOfACallPrecedeItsAnswerAndTheDriverWaitsForIt) {
  const auto lines = drive(R"({"id":"a","cmd":"emit_then_answer"})"
                           "\n");
  ASSERT_EQ(lines.size(), 52u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(lines[1 + i], R"({"event":"progress","payload":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(lines[51], R"({"id":"a","ok":"done"})");
}

TEST(HeadlessDriver, EndsAtOnceOnEmptyInput) {
  const auto lines = drive("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"ready":)"));
}

}  // namespace
}  // namespace fw::headless
