/*
 * Checks hashing, hex, base64 and random bytes against fixed results and against each other.
 * Encoders and decoders run over the same table, so each pair must also undo the other, and the
 * streaming hash must agree with the one-shot one.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <cstring>

TEST(Crypto, Sha256Hex) {
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::hex_upper(base::as_bytes("\x01\xab")), "01AB");
}

TEST(Crypto, Sha256StreamMatchesOneShot) {
  const std::string data(3 * 1000 + 7, 'x');
  base::Sha256Stream stream;
  // The 3007 bytes go in as 1000, 1000, 1000 and 7, since substr shortens the last piece.
  for (size_t at = 0; at < data.size(); at += 1000)
    stream.update(base::as_bytes(std::string_view(data).substr(at, 1000)));
  EXPECT_EQ(base::hex_lower(stream.finish()), base::sha256_hex(data));
  base::Sha256Stream empty;
  EXPECT_EQ(base::hex_lower(empty.finish()), base::sha256_hex(""));
}

TEST(Crypto, Base64BothAlphabets) {
  struct Case { std::string_view data; const char* standard; const char* url; };
  for (auto c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                 Case{"foob", "Zm9vYg==", "Zm9vYg"}, Case{"\xfb\xff\xfe", "+//+", "-__-"},
                 Case{"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(base::base64_encode(c.data), c.standard);
    EXPECT_EQ(base::base64url_encode(c.data), c.url);
    auto s = base::base64_decode(c.standard);
    ASSERT_TRUE(s) << c.standard;
    EXPECT_EQ(std::string(s->begin(), s->end()), c.data);
    auto u = base::base64url_decode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(std::string(u->begin(), u->end()), c.data);
  }
  // The PKCE shape: 32 bytes give 43 characters.
  std::uint8_t zeros[32] = {};
  // 42 characters carry 252 of the 256 bits and one more carries the last four, with no padding.
  EXPECT_EQ(base::base64url_encode(zeros), std::string(43, 'A'));
}

TEST(Crypto, Base64DecodingIsStrict) {
  // "Zh==" fails because the unused low bits of "h" are not zero, unlike those of "g".
  for (const char* bad : {"Zg", "Zg=", "Zg=a", "Z===", "Zh==", "Zm9v\n", "-_8=", "Zm 9v", "=Zm9"})
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh", "Zm9vY"}) EXPECT_FALSE(base::base64url_decode(bad)) << bad;
}

TEST(Crypto, RandomBytesFill) {
  std::uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(base::random_bytes(a));
  ASSERT_TRUE(base::system_random()(b));
  // Two buffers left at zero would compare equal.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}
