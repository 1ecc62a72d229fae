#pragma once
// URLs: a parser and resolver for the subset of the WHATWG URL standard this
// application meets (http and https, plus opaque URLs of other schemes), a
// raw-text splitter for checks that must see the text exactly as written,
// percent-encoding with upper-case hex, and form encoding.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::url {

struct Url;

// The origin of a URL, the one thing every security decision compares:
// scheme, host and port for http and https (the port absent when it is the
// scheme's default), opaque for every other scheme. Hosts are those of the
// parser: percent-decoded, IDNA-mapped, IPv4 forms made dotted, IPv6
// compressed. Two opaque origins are never the same, not even to themselves.
class Origin {
 public:
  static Origin of(const Url& url);

  bool opaque() const { return !tuple_; }
  // Empty for an opaque origin.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // scheme "://" host [":" port], or "null" when opaque.
  std::string serialize() const;

  friend bool operator==(const Origin& a, const Origin& b) {
    return a.tuple_ && b.tuple_ && a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
  }

 private:
  bool tuple_ = false;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

// A parsed URL. Fields hold the serialised (already encoded) forms.
struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;  // lower-case ASCII, IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;      // "/a/b" for hierarchical URLs, the opaque text otherwise
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque_path = false;  // "mailto:x", "kestrova:..." without "//"

  // The whole URL in its serialised form.
  std::string href() const;
  Origin origin() const { return Origin::of(*this); }
  // The port, or the scheme's default one (443, 80), or none.
  std::optional<std::uint16_t> port_or_default() const;
  // path ["?" query]: what goes on an HTTP request line.
  std::string path_and_query() const;
  bool special() const;  // http or https

  friend bool operator==(const Url&, const Url&) = default;
};

// The parser's error texts, as it reports them ("empty host", ...).
struct UrlError {
  std::string message;
};

// Parses an absolute URL.
std::expected<Url, UrlError> parse(std::string_view input);
// Resolves `reference` (absolute, "//host/p", "/p", "p", "../p", "?q", "#f", "")
// against `base`.
std::expected<Url, UrlError> resolve(const Url& base, std::string_view reference);

// Split of a URL text by the generic syntax, without any normalisation: an
// empty query ("?") or fragment ("#") is present and empty, the scheme keeps
// its letter case, and nothing is decoded. For checks that must judge the
// text as written (https only, no user info, no fragment).
struct RawParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;  // between "//" and the path
  std::optional<std::string_view> userinfo;   // before the last "@" of the authority
  std::string_view host;                      // authority without userinfo and port
  std::optional<std::string_view> port;       // after the ":" following the host
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
RawParts split_raw(std::string_view text);

// True when `text` is "https://" + a non-empty host, with no user info and no
// fragment (an empty "#" counts as a fragment), judged on the raw text.
bool is_plain_https(std::string_view text);

// Percent-encode sets of the URL standard, plus the form serialiser's.
enum class EncodeSet {
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,  // for one path segment or one query value: "/", "?", "&", "=" ... encoded
  Form,       // application/x-www-form-urlencoded bytes, without the space-to-"+" rule
  Unreserved,  // all but ASCII letters, digits and "-._~" (a space becomes "%20")
};

// Every byte in `set` becomes "%" + two upper-case hex digits. The sets that
// leave "%" alone (all but Component, Form and Unreserved) keep existing
// "%xx" escapes as they are.
std::string percent_encode(std::string_view bytes, EncodeSet set);
// "%xx" escapes (either case) become bytes; a "%" not followed by two hex
// digits stays. The result may be invalid UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// space becomes "+", every other byte "%XX"; pairs "name=value" joined by "&".
std::string form_encode(std::string_view text);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Default port of a special scheme (443, 80), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace base::url
