#pragma once
// SHA-256, hexadecimal, Base64 (standard padded and URL-safe unpadded, both
// decoded strictly) and the system random source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal of the digest (64 characters).
std::string sha256_hex(std::string_view data);

// SHA-256 fed piece by piece, for content too large to hold whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed so far; the stream is spent afterwards.
  Sha256Digest finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "A-Za-z0-9+/" with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// "A-Za-z0-9-_" without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);

// Strict decoders: only the alphabet's characters, the exact padding
// (standard) or none (URL-safe), no white space, unused bits zero.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

// Fills the buffer from the kernel's random source (getrandom); the error is
// the OS error text.
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// A random source that tests can replace (for fixed verifiers or names).
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
RandomSource system_random();

}  // namespace base
