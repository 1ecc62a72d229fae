#pragma once
// The few URL pieces the framework needs: the page address of a call and the
// configured frontend and development addresses.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string host;    // lower case; empty for schemes without authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;    // "/" for an authority URL with no path
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool has_authority = false;

  // Parses an absolute URL. Only what the access check relies on is
  // normalised: scheme and host case, default ports, the empty path.
  static std::expected<Url, std::string> parse(std::string_view text);

  // scheme "://" host [":" port]
  std::string origin() const;
  // The whole address again, in normalised form.
  std::string to_string() const;
};

// The default port of the special schemes (http 80, https 443, ws 80, wss 443,
// ftp 21); none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace fw
