#pragma once
// A UUID value: parsing, printing in either case, version 4 (random) and
// version 8 (from a SHA-256 digest).
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the 32-digit form without
  // hyphens, the hyphenated form in braces, and "urn:uuid:" + hyphenated; hex
  // digits in either case. The error says what is wrong with the text.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Only the 36-character hyphenated form, either case.
  static std::expected<Uuid, std::string> parse_hyphenated(std::string_view text);

  // Version 4 from the random source.
  static std::expected<Uuid, std::string> create_v4(const RandomSource& random = system_random());
  // Version 8 from the first 16 bytes of a SHA-256 digest, with the version
  // nibble set to 8 and the variant bits to 10.
  static Uuid v8_from_sha256(const Sha256Digest& digest);

  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const { return bytes_ == Bytes{}; }

  std::string to_lower() const;  // hyphenated, 36 characters
  std::string to_upper() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace base
