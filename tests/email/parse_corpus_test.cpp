// The parser over the public test corpus of Python's email package, beside
// what that package reads from the same files (worked out at test time by
// python_mail_view.py): no text body it finds is lost, and Subjects and file
// names decode to the same text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "src/email/parse.hpp"
#include "tests/e2e_gui/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Debian's libpython3.11-testsuite and the interpreter it belongs to.
const fs::path kCorpus = "/usr/lib/python3.11/test/test_email/data";
const fs::path kPython = "/usr/bin/python3.11";

// Line ends as LF, blank space at both ends dropped.
std::string normalised(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  const char* blank = " \t\n";
  size_t end = out.find_last_not_of(blank);
  if (end == std::string::npos) return {};
  return out.substr(0, end + 1).substr(out.find_first_not_of(blank));
}

std::string text_or_empty(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

TEST(ParseCorpus, AgreesWithPythonEmail) {
  if (!fs::is_directory(kCorpus) || !fs::exists(kPython))
    GTEST_SKIP() << "Python's email test corpus or its interpreter is missing (" << kCorpus.string() << ", "
                 << kPython.string() << "): install the Debian package libpython3.11-testsuite";
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("msg_") && name.ends_with(".txt")) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u);

  kestrova::testing::TempDir out_dir("parse-corpus");
  std::vector<std::string> args{"-I", KESTROVA_PYTHON_MAIL_VIEW};
  args.insert(args.end(), files.begin(), files.end());
  kestrova::gui_test::Process python(kPython.string(), args, {}, (out_dir.path() / "python").string());
  ASSERT_EQ(python.wait(std::chrono::seconds(60)), 0) << python.stderr_text();
  auto doc = base::json::parse(python.stdout_text());
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  const nlohmann::ordered_json python_view = base::json::to_ordered_json(doc->root);

  for (const std::string& file : files) {
    const std::string name = fs::path(file).filename().string();
    SCOPED_TRACE(name);
    const auto& want = python_view.at(name);
    auto raw = base::file::read_file(file);
    ASSERT_TRUE(raw.has_value()) << file;
    auto parsed = kestrova::email::parse::parse_message(*raw);
    if (name == "msg_19.txt") {
      // Headers are missing altogether: the first line is no header, so these
      // bytes are not a message and are refused, where Python reads a message
      // without headers.
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << parsed.error();
      continue;
    }

    EXPECT_EQ(parsed->subject, text_or_empty(want["subject"]));

    const std::string plain = normalised(text_or_empty(want["plain"]));
    if (!plain.empty()) {
      EXPECT_EQ(normalised(parsed->body_text), plain);
    }
    const std::string html = normalised(text_or_empty(want["html"]));
    if (!html.empty()) {
      EXPECT_EQ(normalised(parsed->body_html.value_or("")), html);
    }

    // Every part Python names, other than its bodies, is a named attachment.
    std::vector<std::string> ours;
    for (const auto& a : parsed->attachments) ours.push_back(a.filename);
    for (const auto& wanted : want["names"]) {
      const std::string n = wanted.get<std::string>();
      auto hit = std::find(ours.begin(), ours.end(), n);
      EXPECT_NE(hit, ours.end()) << "file name " << n;
      if (hit != ours.end()) ours.erase(hit);
    }
  }
}
