/*
 * Turns text, random bytes or a digest into 16-byte UUID values and prints them back. The public
 * parsers judge only the total length and the outer wrapping, then hand the digits to one shared
 * loop that checks each character and group and packs the nibbles. The version 4 and version 8
 * makers fill the bytes first and stamp the version and variant bits last, since the fill would
 * overwrite them. Failures in parsing or in the random source come back as text in the
 * std::expected; building from a digest has no failure path.
 */
#include "base/uuid.hpp"

#include <fmt/format.h>

namespace base {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` is the hyphenated or simple form; `offset` is where it starts in the
// caller's text, so positions in errors refer to what was given.
std::expected<Uuid, std::string> parse_digits(std::string_view text, std::size_t offset, bool hyphens) {
  static constexpr std::size_t group_lengths[] = {8, 4, 4, 4, 12};
  Uuid::Bytes bytes{};
  std::size_t nibble = 0;
  std::size_t group = 0, in_group = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (hyphens && c == '-') {
      // A fifth hyphen arrives while `group` is 4 and would open a sixth group, hence + 2: the
      // message says 6 were found.
      if (group >= 4) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", group + 2));
      if (in_group != group_lengths[group])
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                           group_lengths[group], in_group));
      ++group;
      in_group = 0;
      continue;
    }
    int v = hex_value(c);
    // Positions count from 1 in the caller's text: in the braced form `offset` is 1, so a bad
    // first digit is reported at 2.
    if (v < 0)
      return std::unexpected(fmt::format("invalid character: expected [0-9a-fA-F{}], found `{}` at {}",
                                         hyphens ? "-" : "", c, offset + i + 1));
    // Keeps the write below inside the 16 bytes. Thirty-six digits with no hyphen stop here with
    // `group` still 0, and the group count check then reports 1.
    if (nibble >= 32) break;  // too long: reported below
    // The even nibble fills the high half and the odd one the low half: "67" gives 0x60, then
    // 0x67.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (v << ((nibble % 2) ? 0 : 4)));
    ++nibble;
    ++in_group;
  }
  if (hyphens) {
    if (group != 4) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", group + 1));
    if (in_group != group_lengths[4])
      return std::unexpected(fmt::format("invalid group length in group 4: expected 12, found {}", in_group));
  }
  return Uuid(bytes);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse_hyphenated(std::string_view text) {
  if (text.size() != 36)
    return std::unexpected(fmt::format("invalid length: expected 36 characters, found {}", text.size()));
  return parse_digits(text, 0, true);
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 45 && text.substr(0, urn.size()) == urn) return parse_digits(text.substr(urn.size()), urn.size(), true);
  if (text.size() == 38 && text.front() == '{') {
    if (text.back() != '}') return std::unexpected(fmt::format("invalid character: expected `}}`, found `{}` at 38", text.back()));
    return parse_digits(text.substr(1, 36), 1, true);
  }
  if (text.size() == 36) return parse_digits(text, 0, true);
  if (text.size() == 32) return parse_digits(text, 0, false);
  return std::unexpected(fmt::format(
      "invalid length: expected 32 hexadecimal digits, or 36 characters with hyphens, found {}", text.size()));
}

std::expected<Uuid, std::string> Uuid::create_v4(const RandomSource& random) {
  Bytes b{};
  if (auto r = random(b); !r) return std::unexpected(std::move(r.error()));
  // Keeps the low four bits and sets the version: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10 and keeps the other six: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::v8_from_sha256(const Sha256Digest& digest) {
  Bytes b{};
  std::copy_n(digest.begin(), 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x80);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

namespace {
std::string format(const Uuid::Bytes& b, const char* digits) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0xF];
  }
  return out;
}
}  // namespace

std::string Uuid::to_lower() const { return format(bytes_, "0123456789abcdef"); }
std::string Uuid::to_upper() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace base
