#pragma once
// Glob patterns on window and web-view labels: "*" any run, "?" one
// character; every other character stands for itself.
#include <expected>
#include <string>
#include <string_view>

namespace fw {

class Glob {
 public:
  static std::expected<Glob, std::string> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace fw
