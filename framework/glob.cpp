/*
 * Matches a label against a stored pattern in one left-to-right walk that backtracks only to the
 * latest star.
 */
#include "framework/glob.hpp"

namespace fw {

std::expected<Glob, std::string> Glob::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty label pattern"));
  Glob glob;
  glob.text_ = std::string(text);
  return glob;
}

bool Glob::matches(std::string_view label) const {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < label.size()) {
    if (p < text_.size() && text_[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < text_.size() && (text_[p] == '?' || text_[p] == label[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // The latest star takes one more character: for "a*bc" on "abbc", c fails against the second
      // b, so mark becomes 2 and matching resumes at the pattern's b.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < text_.size() && text_[p] == '*') ++p;
  return p == text_.size();
}

}  // namespace fw
