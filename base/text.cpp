/*
 * Trims, normalises and validates UTF-8 text. The functions that look at characters share one
 * strict decoder, which reports malformed input instead of throwing, and their reactions differ:
 * white space handling treats a bad byte as ordinary text, the lossy copy replaces it, validation
 * stops at it. The ASCII case helpers work on bytes, since no byte of a multi-byte sequence falls
 * in A-Z or a-z. The trimming functions return views into their argument, whose storage must
 * outlive the result.
 */
#include "base/text.hpp"

#include <fmt/format.h>

namespace base::text {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;  // 0: invalid at this position
  std::size_t valid_prefix;  // bytes of a possible sequence before it broke
  bool truncated;            // broke because the input ended
};

// One UTF-8 sequence at s[i] (Unicode's well-formed byte sequences table).
Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1, 1, false};
  std::size_t need;
  // Only the first continuation byte has narrowed bounds: they shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { need = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A prefix of 0 means even the lead byte is impossible, so callers must advance by one byte
    // themselves or their loops would not end.
    return {0, 0, 0, false};
  }
  // Each continuation byte adds six bits: C2 A0 starts with cp 2 and ends as 2 * 64 + 0x20 =
  // U+00A0.
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0, 0, k, true};
    unsigned char x = b(k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return {0, 0, k, false};
    cp = (cp << 6) | (x & 0x3F);
  }
  return {cp, need, need, false};
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (d.length == 0 || !is_white_space(d.cp)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-space ends.
  std::size_t i = 0, keep = 0;
  // Single bytes cannot be tested from the back: U+00E0 is C3 A0, and its last byte alone would
  // look like U+00A0.
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    std::size_t n = d.length ? d.length : 1;
    if (d.length == 0 || !is_white_space(d.cp)) keep = i + n;
    i += n;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string normalize_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    std::size_t n = d.length ? d.length : 1;
    if (d.length != 0 && is_white_space(d.cp)) {
      // Leading white space finds out empty and sets nothing; a trailing run is never written,
      // because only a later character flushes it.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// An empty needle is found in every haystack; a needle holding any of A-Z never matches.
bool contains_ascii_lower(std::string_view haystack, std::string_view needle) {
  return ascii_lower(haystack).find(needle) != std::string::npos;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.length) {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    } else {
      out += "\xEF\xBF\xBD";
      // E2 82 41 breaks at its third byte with valid_prefix 2, so E2 82 becomes one U+FFFD and
      // decoding resumes at 41, which is kept.
      i += d.valid_prefix ? d.valid_prefix : 1;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_at(bytes, i);
    if (d.length) {
      i += d.length;
      continue;
    }
    if (d.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.valid_prefix ? d.valid_prefix : 1, i);
  }
  return std::nullopt;
}

}  // namespace base::text
