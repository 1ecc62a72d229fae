#pragma once
// A subset of the URL Pattern constructor-string syntax: literal scheme, host
// and port, and "*" wildcards in any component. Group syntax, named parts,
// modifiers, regular expressions and user info are refused when the pattern
// is parsed, so an unsupported pattern can never silently match too much.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace fw {

class UrlPattern {
 public:
  // A path that is missing, empty or "/" becomes "*"; a missing or empty query
  // or fragment becomes "*". So "https://h" and "https://h/*" both accept
  // every address of that origin.
  static std::expected<UrlPattern, std::string> parse(std::string_view text);

  bool matches(const base::url::Url& url) const;
  // An address that does not parse matches nothing.
  bool matches(std::string_view url) const;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string port_;  // "" = the scheme's default port only; "*" = any
  std::string path_;
  std::string query_;
  std::string fragment_;
  // Set when scheme, host and port are literal (and the scheme has origins).
  std::optional<base::url::Origin> origin_;
};

// "*" matches any run of characters (also "/"); everything else is literal.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace fw
