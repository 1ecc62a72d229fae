#include "framework/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace fw {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
  // may hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::ranges::all_of(scheme, [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// Also serves the parser as a test: a scheme with a default port must have a host.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("invalid URL `{}`: {}", text, why));
  };
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return fail("contains a blank or control character");
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("no scheme");
  Url url;
  url.scheme = lower(text.substr(0, colon));
  if (!valid_scheme(url.scheme)) return fail("bad scheme");
  std::string_view rest = text.substr(colon + 1);

  // The fragment goes first because it may contain "?": "p#a?b" has the fragment "a?b" and no
  // query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    // Browsers read a backslash in these schemes as "/": it ends the host.
    const bool special = default_port(url.scheme).has_value() || url.scheme == "file";
    const auto slash = rest.find_first_of(special ? "/\\" : "/");
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // The last "@" counts, so "a@b@host" yields "host". The path is already cut off, so an "@"
    // there has no effect.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);  // user info plays no part in an origin
    }
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is sought after the bracket: "[::1]:8080"
    // gives the host "[::1]", brackets kept, and the port 8080.
    if (host.starts_with('[')) {
      const auto close = host.find(']');
      if (close == std::string_view::npos) return fail("unclosed IPv6 address");
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty()) {
        if (port[0] != ':') return fail("bad port");
        port.remove_prefix(1);
      }
    } else if (const auto pc = host.rfind(':'); pc != std::string_view::npos) {
      port = host.substr(pc + 1);
      host = host.substr(0, pc);
    }
    if (host.empty() && default_port(url.scheme)) return fail("empty host");
    url.host = lower(host);
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // The end check refuses "80a", where the number stops early; 65535 is the largest port
      // accepted.
      if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return fail("bad port");
      }
      if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    if (special) std::ranges::replace(url.path, '\\', '/');
  } else {
    url.path = std::string(rest);
  }
  return url;
}

std::string Url::origin() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//" + host;
    if (port) out += fmt::format(":{}", *port);
  }
  return out;
}

std::string Url::to_string() const {
  std::string out = origin() + path;
  // A present but empty query still writes its "?", so "x:p?" survives a round trip.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace fw
