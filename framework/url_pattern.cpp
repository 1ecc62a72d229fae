/*
 * Splits a pattern once into its parts, with scheme and host in lower case, then holds parsed
 * addresses against them. When scheme, host and port have no "*", parse also stores the origin the
 * URL parser makes of them, and matches compares origins in place of the three strings. With a
 * wildcard there, or an opaque origin, the three are compared one by one. Path, query and fragment
 * go through wildcard_match in both cases.
 */
#include "framework/url_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace fw {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // This test comes before the literal one because the text may itself hold a "*"; taken as a
    // literal, the wildcard would not be remembered as a place to return to.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and tries again behind it. With "*ab" on "aab"
      // the "b" fails against the second "a", so mark becomes 1 and "ab" matches from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // A literal left over means the text ended too soon: "a*b" on "a" stops at "b" and fails.
  return p == pattern.size();
}

namespace {

// ASCII only: a locale must not change what a pattern admits.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Characters with a meaning in the full pattern syntax that this subset does
// not implement. "?" and "#" are split off before a component is checked.
constexpr std::string_view unsupported = "(){}:+\\";

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("unsupported URL pattern `{}`: {}", text, why));
  };
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return fail("contains a blank or control character");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    return fail("only patterns of the form scheme://host[:port][/path][?query][#fragment] are supported");
  }
  UrlPattern out;
  out.text_ = std::string(text);
  out.scheme_ = lower(text.substr(0, sep));
  if (out.scheme_.empty()) return fail("empty scheme");
  for (unsigned char c : out.scheme_) {
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.' || c == '*')) {
      return fail("unsupported character in the scheme");
    }
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    has_query = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  if (authority.find('@') != std::string_view::npos) return fail("user info is not supported");
  std::string_view host = authority, port;
  // Cutting at the last ":" leaves an extra one in the host, as in "a:b:80", where the check for
  // unsupported characters refuses it.
  if (const auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
    if (port.empty()) return fail("empty port");
    if (port != "*" && !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) {
      return fail("the port must be digits or \"*\"");
    }
  }
  if (host.empty()) return fail("empty host");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("IPv6 hosts are not supported");
  for (std::string_view part : {host, path, query, fragment}) {
    if (part.find_first_of(unsupported) != std::string_view::npos) {
      return fail("groups, named parts, modifiers and escapes are not supported");
    }
  }
  if (query.find('#') != std::string_view::npos) return fail("bad query");

  out.host_ = lower(host);
  if (!port.empty() && port != "*") {
    // An explicit default port means the same as no port.
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // "65536" parses but exceeds the range; a number too large for unsigned sets ec instead.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      return fail("port out of range");
    }
    const auto def = base::url::default_port(out.scheme_);
    // For https both "443" and "0443" become "", and "08080" becomes "8080", so matches can
    // compare ports as text.
    out.port_ = (def && *def == value) ? "" : std::to_string(value);
  } else {
    out.port_ = std::string(port);
  }
  // A literal scheme, host and port name one origin, compared as the URL
  // parser sees origins (so "%61pp.example" or "0x7f.1" mean what a browser
  // makes of them).
  if ((out.scheme_ + out.host_ + out.port_).find('*') == std::string::npos) {
    const std::string base_text = out.scheme_ + "://" + out.host_ + (out.port_.empty() ? "" : ":" + out.port_) + "/";
    auto parsed = base::url::parse(base_text);
    if (!parsed) return fail(parsed.error().message);
    if (auto origin = parsed->origin(); !origin.opaque()) out.origin_ = std::move(origin);
  }
  // Only a bare "/" widens to "*"; "/a" stays exact and refuses "/a/b".
  out.path_ = (path.empty() || path == "/") ? "*" : std::string(path);
  out.query_ = (!has_query || query.empty()) ? "*" : std::string(query);
  out.fragment_ = (!has_fragment || fragment.empty()) ? "*" : std::string(fragment);
  return out;
}

bool UrlPattern::matches(const base::url::Url& url) const {
  // Guards the dereference of url.host below; even a "*" host needs an address that has one.
  if (!url.host) return false;
  if (origin_) {
    if (!(*origin_ == url.origin())) return false;
  } else {
    if (!wildcard_match(scheme_, url.scheme)) return false;
    if (!wildcard_match(host_, *url.host)) return false;
    const std::string port = url.port ? std::to_string(*url.port) : std::string();
    if (port_ != "*" && port_ != port) return false;
  }
  if (!wildcard_match(path_, url.path)) return false;
  // A missing query counts as empty text, which "*" accepts and "a=*" refuses.
  if (!wildcard_match(query_, url.query.value_or(""))) return false;
  return wildcard_match(fragment_, url.fragment.value_or(""));
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = base::url::parse(url);
  return parsed && matches(*parsed);
}

}  // namespace fw
