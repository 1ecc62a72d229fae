/*
 * Computes SHA-256 with OpenSSL, turns bytes into hexadecimal and Base64 text and back from
 * Base64, and draws random bytes from the kernel. The public text functions are thin wrappers that
 * hand their digits, or their alphabet and padding choice, to one shared converter, so the two
 * Base64 variants differ in nothing but those arguments. A Sha256Stream keeps one OpenSSL context
 * from construction to destruction: feed it with update as often as needed, then call finish once.
 */
#include "base/crypto.hpp"

#include <cerrno>
#include <new>
#include <sys/random.h>

#include <openssl/evp.h>

#include "base/os_error.hpp"

namespace base {

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

Sha256Digest Sha256Stream::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, d.data(), &n);
  return d;
}

namespace {

std::string hex(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, so with the lower-case digits 0xAF becomes "af".
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without
  // padding the result may stay below that.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read off as four 6-bit indexes from the top. "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, which is "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte left over fills two characters, the second with four zero bits at its end: "M"
    // gives 19 and 16, so "TQ", then "==" if padded.
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Two bytes left over are 16 bits in three characters; the last two bits of the third are
    // zero.
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int sextet(char c, const char* alphabet) {
  for (int k = 0; k < 64; ++k)
    if (alphabet[k] == c) return k;
  return -1;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, const char* alphabet, bool padded) {
  std::size_t len = text.size();
  if (padded) {
    if (len % 4 != 0) return std::unexpected("invalid Base64 length");
    // Strips at most two "=". A further one stays in the text and fails below as a character
    // outside the alphabet, and so does "=" in the middle.
    std::size_t pad = 0;
    while (pad < 2 && len > pad && text[len - 1 - pad] == '=') ++pad;
    len -= pad;
  } else if (len % 4 == 1) {
    return std::unexpected("invalid Base64 length");
  }
  std::vector<std::uint8_t> out;
  out.reserve(len * 3 / 4);
  // acc holds the bits read but not yet written out. At most six are left before the next
  // character adds its six, so one output byte per round is enough.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = sextet(text[i], alphabet);
    if (v < 0) return std::unexpected("invalid Base64 character at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (len % 4 == 1) return std::unexpected("invalid Base64 length");
  // Left-over bits must be zero, so that two different texts cannot decode to the same bytes. "TQ"
  // gives "M"; "TR" would give it too, but leaves 1 in acc and is refused.
  if (acc != 0) return std::unexpected("invalid Base64 trailing bits");
  return out;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789abcdef"); }
std::string hex_upper(std::span<const std::uint8_t> bytes) { return hex(bytes, "0123456789ABCDEF"); }

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStd, true); }
std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }
std::string base64url_encode(std::string_view data) { return base64url_encode(as_bytes(data)); }

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  return decode(text, kStd, true);
}
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrl, false);
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from `done` until the buffer is full.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

RandomSource system_random() { return [](std::span<std::uint8_t> out) { return random_bytes(out); }; }

}  // namespace base
