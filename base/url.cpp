/*
 * Parses, resolves and serialises URLs, and encodes and decodes their parts. Parsing first cleans
 * the text, then picks a branch by scheme and base; the authority goes through host and port
 * parsing, and the remainder is split into path, query and fragment. The authority must be handled
 * before the rest, because the path step looks at whether a host is set. Results are stored
 * already encoded, so serialising is plain concatenation and parts taken from a base are copied
 * without encoding them again. The raw splitter is a separate route that shares only the character
 * tests with the parser and returns views into its argument.
 */
#include "base/url.hpp"

#include <idn2.h>

#include "base/text.hpp"

#include <array>
#include <cstdlib>

namespace base::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with is_hex; the last line takes whatever remains to be A-F.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
using base::text::ascii_lower;

bool in_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and every byte of a multi-byte UTF-8 sequence are encoded in all sets, so
  // the cases below only deal with printable ASCII.
  const bool c0 = c < 0x20 || c > 0x7E;
  if (c0) return true;
  auto any = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component: return any(" \"#<>?^`{}/:;=@[\\]|$&+,%");
    // Form and Unreserved are written as lists of what stays, so their tests are negated, unlike
    // the lists of encoded characters above.
    case EncodeSet::Form: return !(is_alpha(c) || is_digit(c) || any("*-._"));
    case EncodeSet::Unreserved: return !(is_alpha(c) || is_digit(c) || any("-._~"));
  }
  return true;
}

void encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
  // The byte must be unsigned: kHex is indexed with c >> 4, which would be negative for a signed
  // byte from 0x80 up. 0xE9 gives "%E9".
  for (unsigned char c : bytes) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Leading and trailing C0 controls and spaces go; tab, LF and CR go everywhere.
std::string clean(std::string_view in) {
  // The casts below keep bytes from 0x80 up out of the comparison with 0x20; as signed char they
  // would be negative and UTF-8 text would be stripped from the ends.
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

// Length of a scheme followed by ":" at the start of s, or 0.
size_t scheme_length(std::string_view s) {
  // A scheme must begin with a letter, so "1a:b" has none and is handled as a relative reference.
  if (s.empty() || !is_alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  return (i < s.size() && s[i] == ':') ? i : 0;
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

std::unexpected<UrlError> fail(std::string message) { return std::unexpected(UrlError{std::move(message)}); }

// IPv4 parts may be decimal, octal ("0" prefix) or hex ("0x").
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has lost its prefix by now and counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // Past 2^40 the value is too large for any address; stop growing it but
    // keep checking the digits.
    if (v <= (1ull << 40)) v = v * radix + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Running i up to and including size() emits the last piece too, so even an empty host yields
  // one (empty) part and back() is valid for callers.
  for (size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." still counts as numeric.
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // All digits is enough even if the number is malformed: "a.09" is no valid octal, yet it is sent
  // to parse_ipv4 and rejected there instead of passing as a name.
  if (!last.empty()) {
    bool digits = true;
    for (unsigned char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n || p.empty()) return fail("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("invalid IPv4 address");
  // With four parts the last must be below 2^8, with one part below 2^32. The 64-bit type is
  // needed for that largest limit.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// Fills eight 16-bit pieces from the text between the brackets, then writes them back in
// compressed lower-case form. compress is the piece index just after the "::", or -1 while none
// has been seen.
std::expected<std::string, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  size_t i = 0;
  auto bad = [] { return fail("invalid IPv6 address"); };
  if (i < in.size() && in[i] == ':') {
    if (in.size() < 2 || in[1] != ':') return bad();
    i += 2;
    // The "::" itself takes one piece, which stays zero, so it always stands for at least one zero
    // group.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return bad();
    if (in[i] == ':') {
      // A second "::" would make the number of zeros ambiguous.
      if (compress != -1) return bad();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < in.size() && is_hex(in[i])) {
      value = value * 16 + hex_value(in[i]);
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      if (length == 0) return bad();
      // The digits were read as hex while looking for the separator; step back to read them again
      // as decimal.
      i -= length;
      // The dotted part fills two pieces, so at least two must still be free.
      if (piece > 6) return bad();
      int seen = 0;
      while (i < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return bad();
        }
        if (i >= in.size() || !is_digit(in[i])) return bad();
        while (i < in.size() && is_digit(in[i])) {
          int n = in[i] - '0';
          // -1 means no digit read yet, which lets a lone "0" pass while "01" is refused for its
          // leading zero.
          if (v == -1) v = n;
          else if (v == 0) return bad();
          else v = v * 10 + n;
          if (v > 255) return bad();
          ++i;
        }
        // Two decimal numbers share a piece: "1.2" gives 1, then 1 * 0x100 + 2 = 0x0102. The piece
        // index moves on after the second and fourth.
        pieces[piece] = std::uint16_t(pieces[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      // A single ":" may not end the address. In "1::" the index is on the second colon here,
      // which the next round takes as the compression.
      if (i >= in.size()) return bad();
    } else if (i < in.size()) {
      return bad();
    }
    pieces[piece++] = std::uint16_t(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", compress is 2 and
    // piece is 3, so one swap exchanges pieces 2 and 7 and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces have to be written out.
    return bad();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int s = 0; s < 8;) {
    if (pieces[s] != 0) { ++s; continue; }
    int e = s;
    while (e < 8 && pieces[e] == 0) ++e;
    // The strict comparison keeps the earlier of two equal runs, and starting from length 1 leaves
    // a single zero uncompressed.
    if (e - s > best_len) { best = s; best_len = e - s; }
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && pieces[p] == 0) continue;
    ignore0 = false;
    if (p == best) {
      // A preceding piece has already written its own ":", so one more completes the "::"; at the
      // very start both are needed.
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string h;
    unsigned v = pieces[p];
    do { h.insert(h.begin(), hex[v & 15]); v >>= 4; } while (v);
    out += h;
    if (p != 7) out += ':';
  }
  return out + "]";
}

// Turns host text into its stored form: bracketed input goes to IPv6, hosts of other schemes stay
// opaque, and http and https hosts are decoded, mapped to ASCII and checked for IPv4.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The forbidden set begins with a NUL, so it is built with its explicit length of 17; without it
  // the view would be empty.
  if (!special) {
    // Opaque host: forbidden code points fail, the rest is encoded as for C0.
    for (unsigned char c : input)
      if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(char(c)) != std::string_view::npos)
        return fail("invalid domain character");
    std::string out;
    for (unsigned char c : input) {
      if (c < 0x20 || c > 0x7E) { out += '%'; out += kHex[c >> 4]; out += kHex[c & 15]; }
      else out += char(c);
    }
    return out;
  }
  if (input.empty()) return fail("empty host");
  // Decoding comes before the checks below, so an escaped delimiter such as "%2F" is rejected just
  // like a literal "/". A "%" that does not start an escape survives decoding and is rejected too.
  std::string domain = percent_decode(input);
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string ascii_domain;
  if (ascii) {
    ascii_domain = ascii_lower(domain);
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
      // Transitional mapping is tried only after the nontransitional one has refused the name.
      rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
      if (rc != IDN2_OK) return fail("invalid international domain name");
    }
    // The library allocated out, so it is copied into ascii_domain before being freed.
    ascii_domain = ascii_lower(out);
    idn2_free(out);
  }
  if (ascii_domain.empty()) return fail("empty host");
  for (unsigned char c : ascii_domain)
    if (c <= 0x20 || c == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(char(c)) != std::string_view::npos)
      return fail("invalid domain character");
  // This runs on the mapped name, so digits that were escaped or that IDNA turned into ASCII are
  // also recognised as an address.
  if (ends_in_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

// Parses "user:pass@host:port" into url.
std::expected<void, UrlError> parse_authority(Url& url, std::string_view auth) {
  const bool special = url.special();
  // The last "@" separates the user info. Earlier ones belong to it and are encoded: "a@b@h" gives
  // username "a%40b" and host "h".
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    auto userinfo = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    // The first ":" ends the username; later ones stay in the password as "%3A".
    size_t colon = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    url.password = colon == std::string_view::npos
                       ? std::string()
                       : percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    if (auth.empty()) return fail("empty host");
  }
  // The port follows the last ":" outside brackets.
  std::string_view host = auth, port;
  bool has_port = false;
  // The colons inside "[::1]" lie before the "]" and are not taken for a port separator.
  size_t close = auth.rfind(']');
  size_t colon = auth.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() && (special || has_port || !url.username.empty() || !url.password.empty()))
    return fail("empty host");
  auto h = parse_host(host, special);
  if (!h) return std::unexpected(h.error());
  url.host = *h;
  url.port.reset();
  // An empty port, as in "h:", is accepted and leaves url.port absent.
  if (has_port && !port.empty()) {
    std::uint32_t v = 0;
    for (unsigned char c : port) {
      if (!is_digit(c)) return fail("invalid port number");
      v = v * 10 + (c - '0');
      // Checking after every digit keeps v small, so a long digit string cannot overflow it.
      if (v > 65535) return fail("invalid port number");
    }
    if (default_port(url.scheme) != std::uint16_t(v)) url.port = std::uint16_t(v);
  }
  return {};
}

// Escaped dots count as dots, in either letter case, so "%2E" is removed just like ".".
bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Appends the segments of `input` (a path without query or fragment) to
// `segments`, removing dot segments.
void push_path(std::vector<std::string>& segments, std::string_view input, bool special) {
  // One leading slash only introduces the first segment; without skipping it, "/a" would gain an
  // empty segment in front.
  size_t start = 0;
  if (!input.empty() && is_slash(input[0], special)) start = 1;
  for (size_t i = start;; ++i) {
    if (i == input.size() || is_slash(input[i], special)) {
      auto seg = input.substr(start, i - start);
      bool last = i == input.size();
      if (double_dot(seg)) {
        // At the root there is nothing to remove, so extra ".." segments are dropped and cannot
        // climb higher.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
        // "/a/b/.." becomes "/a/".
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        // The Path set leaves "%" alone, so escapes already in the input are not encoded twice.
        segments.push_back(percent_encode(seg, EncodeSet::Path));
      }
      if (last) break;
      start = i + 1;
    }
  }
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  // The slash is the join_path separator, not part of a segment: "/a/b" gives "a" and "b", "/"
  // gives one empty segment.
  size_t start = path[0] == '/' ? 1 : 0;
  for (size_t i = start;; ++i)
    if (i == path.size() || path[i] == '/') {
      out.emplace_back(path.substr(start, i - start));
      if (i == path.size()) break;
      start = i + 1;
    }
  return out;
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (auto& s : segments) out += "/" + s;
  return out;
}

// Splits "path?query#fragment" (after the authority) and stores them in url.
// `segments` already holds what the path builds on.
void finish(Url& url, std::string_view rest, std::vector<std::string> segments, bool replace_path) {
  const bool special = url.special();
  std::optional<std::string_view> query, fragment;
  // The fragment is cut first, because a "?" after "#" belongs to the fragment: "p#a?b" has no
  // query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // When false, url.path was already set by the caller and stays as it is.
  if (replace_path) {
    if (url.host || special || !rest.empty()) {
      push_path(segments, rest, special);
      url.path = join_path(segments);
      if (special && url.path.empty()) url.path = "/";
    }
  }
  url.query.reset();
  // A bare "?" stores a present, empty query, which href() writes out again; without "?" the query
  // is absent.
  if (query) url.query = percent_encode(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  url.fragment.reset();
  if (fragment) url.fragment = percent_encode(*fragment, EncodeSet::Fragment);
}

// base is null when only an absolute URL will do. Each branch fills url and ends in finish(),
// apart from errors and the fragment-only case on an opaque base.
std::expected<Url, UrlError> parse_impl(std::string_view raw, const Url* base) {
  // s is a view into this string, which therefore has to live until the function returns.
  const std::string input = clean(raw);
  std::string_view s = input;
  Url url;
  size_t slen = scheme_length(s);
  if (slen == 0) {
    if (!base) return fail("relative URL without a base");
    if (base->opaque_path) {
      // An opaque path has no segments to resolve against, so nothing but a new fragment can be
      // applied to it.
      if (s.empty() || s[0] != '#') return fail("relative URL with a cannot-be-a-base base");
      url = *base;
      url.fragment = percent_encode(s.substr(1), EncodeSet::Fragment);
      return url;
    }
    url.scheme = base->scheme;
  } else {
    url.scheme = ascii_lower(s.substr(0, slen));
    s.remove_prefix(slen + 1);
    const bool special = url.special();
    if (!special) {
      if (s.starts_with("//")) {
        s.remove_prefix(2);
        size_t end = s.find_first_of("/?#");
        auto r = parse_authority(url, s.substr(0, end));
        if (!r) return std::unexpected(r.error());
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
        finish(url, s, {}, true);
        return url;
      }
      if (s.starts_with("/")) {
        finish(url, s, {}, true);
        return url;
      }
      // Opaque path: up to "?" or "#", encoded with the C0 set only.
      size_t end = s.find_first_of("?#");
      // Set before finish() runs, and with replace_path false, so the text is neither split into
      // segments nor cleared of dots.
      url.opaque_path = true;
      for (unsigned char c : s.substr(0, end)) {
        if (c < 0x20 || c > 0x7E) { url.path += '%'; url.path += kHex[c >> 4]; url.path += kHex[c & 15]; }
        else url.path += char(c);
      }
      finish(url, end == std::string_view::npos ? std::string_view() : s.substr(end), {}, false);
      return url;
    }
    const bool relative_to_base = base && base->scheme == url.scheme &&
                                  !(s.size() >= 2 && is_slash(s[0], true) && is_slash(s[1], true));
    // Any number of slashes or backslashes may precede the host here, including none.
    if (!relative_to_base) {
      while (!s.empty() && is_slash(s[0], true)) s.remove_prefix(1);
      size_t end = s.find_first_of("/\\?#");
      auto r = parse_authority(url, s.substr(0, end));
      if (!r) return std::unexpected(r.error());
      s = end == std::string_view::npos ? std::string_view() : s.substr(end);
      finish(url, s, {}, true);
      return url;
    }
  }
  // Relative to base, same scheme.
  const bool special = url.special();
  // A reference starting with two slashes brings its own authority and takes only the scheme from
  // the base.
  if (s.size() >= 2 && is_slash(s[0], special) && is_slash(s[1], special)) {
    s.remove_prefix(2);
    if (special)
      while (!s.empty() && is_slash(s[0], true)) s.remove_prefix(1);
    size_t end = s.find_first_of(special ? "/\\?#" : "/?#");
    auto r = parse_authority(url, s.substr(0, end));
    if (!r) return std::unexpected(r.error());
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    finish(url, s, {}, true);
    return url;
  }
  // Copied only after the authority branches have returned, so user info and port of the base
  // never reach a URL that names its own host.
  url.username = base->username;
  url.password = base->password;
  url.host = base->host;
  url.port = base->port;
  if (!s.empty() && is_slash(s[0], special)) {
    finish(url, s, {}, true);
    return url;
  }
  // These references keep the path of the base unchanged, including its last segment.
  if (s.empty() || s[0] == '?' || s[0] == '#') {
    url.path = base->path;
    std::optional<std::string> base_query = base->query;
    finish(url, s, {}, false);
    // finish() cleared the query. An empty or "#..." reference keeps the one of the base, while
    // "?q" replaces it; the fragment of the base is not inherited in either case.
    if (s.empty() || s[0] == '#') url.query = base_query;
    return url;
  }
  auto segments = split_path(base->path);
  // The last segment of the base is what the reference replaces: "c" against "/a/b" gives "/a/c",
  // and against "/a/b/" it gives "/a/b/c".
  if (!segments.empty()) segments.pop_back();
  // The joined string is a temporary that lives until finish() returns, by which time url holds
  // its own copies.
  finish(url, std::string("/") + std::string(s), std::move(segments), true);
  return url;
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

// The comparison is exact, so the scheme must be lower case, as the parser stores it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::string Url::path_and_query() const {
  std::string out = path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without a host, a path such as "//x" would be read back as an authority. Writing "/." before
    // it prevents that, and parsing removes the dot segment again.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Path, query, fragment and user info play no part. Any URL that is not http or https, or has no
// host, returns the default object, which is opaque.
Origin Origin::of(const Url& url) {
  Origin o;
  if (!url.special() || !url.host) return o;
  o.tuple_ = true;
  o.scheme_ = url.scheme;
  o.host_ = *url.host;
  o.port_ = url.port;
  return o;
}

std::string Origin::serialize() const {
  if (!tuple_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::expected<Url, UrlError> parse(std::string_view input) { return parse_impl(input, nullptr); }

std::expected<Url, UrlError> resolve(const Url& base, std::string_view reference) {
  return parse_impl(reference, &base);
}

// Cuts the text from the outside in: scheme, then fragment, then query, then authority, and what
// is left is the path. It never fails; a part that is not there stays absent.
RawParts split_raw(std::string_view text) {
  RawParts parts;
  // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" before any of "/?#"
  size_t colon = text.find_first_of(":/?#");
  // The ":" must come before any "/", "?" or "#", so the colon in "/a:b" starts no scheme.
  // "host:80" does read as scheme "host" with path "80".
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
    auto scheme = text.substr(0, colon);
    bool ok = is_alpha(scheme[0]);
    for (unsigned char c : scheme) ok = ok && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
    if (ok) {
      parts.scheme = scheme;
      text.remove_prefix(colon + 1);
    }
  }
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  size_t q = text.find('?');
  if (q != std::string_view::npos) {
    parts.query = text.substr(q + 1);
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // Query and fragment are already gone, so only "/" can end the authority.
    size_t end = text.find('/');
    auto auth = text.substr(0, end);
    parts.authority = auth;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      parts.userinfo = auth.substr(0, at);
      auth.remove_prefix(at + 1);
    }
    size_t close = auth.rfind(']');
    size_t pc = auth.rfind(':');
    if (pc != std::string_view::npos && (close == std::string_view::npos || pc > close)) {
      parts.port = auth.substr(pc + 1);
      auth = auth.substr(0, pc);
    }
    parts.host = auth;
  }
  parts.path = text;
  return parts;
}

bool is_plain_https(std::string_view text) {
  auto p = split_raw(text);
  return p.scheme == "https" && p.authority && !p.host.empty() && !p.userinfo && !p.fragment;
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  encode_into(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Decoding is a single pass: "%2541" becomes "%41" and is not decoded again. The bound
    // requires both digits to exist before they are read.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The space is handled before the Form set would turn it into "%20"; a literal "+" becomes
    // "%2B", so the two stay distinct.
    if (c == ' ') out += '+';
    else encode_into(out, std::string_view(reinterpret_cast<const char*>(&c), 1), EncodeSet::Form);
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (auto& [name, value] : pairs) {
    // Each pair writes at least "=", so out is empty only before the first one, even if its name
    // and value are empty.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace base::url
