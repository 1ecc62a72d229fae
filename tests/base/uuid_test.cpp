/*
 * Checks reading, printing and creating UUIDs. Parsing accepts several spellings that all lead to
 * the same 16 bytes, and refuses others with a text that names the exact problem. The two creation
 * paths start from a digest or from random bytes and then overwrite the version and variant bits,
 * so the expected values differ from their source in those places.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <cstring>

using base::Uuid;

TEST(Uuid, ParsesEveryAcceptedForm) {
  const char* lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->to_lower(), lower);
    EXPECT_EQ(u->to_upper(), "67E55044-10B1-426F-9247-BB680E5FE0C8");
  }
  EXPECT_EQ(Uuid::parse(lower)->bytes()[0], 0x67);  // first hex pair is the first byte
}

TEST(Uuid, RefusesOtherTextsWithAReason) {
  struct Case { const char* text; const char* error; };
  // Positions in the messages count from 1 and include an opening brace, so the + after eight
  // digits is at 9; groups count from 0. The trailing hyphens keep the text at 36 characters,
  // which gets it past the length check and on to the group check.
  for (auto c : {Case{"", "invalid length: expected 32 hexadecimal digits, or 36 characters with hyphens, found 0"},
                 Case{"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32 hexadecimal digits, or 36 characters with hyphens, found 35"},
                 Case{"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: expected [0-9a-fA-F-], found `g` at 36"},
                 Case{"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid group length in group 0: expected 8, found 12"},
                 Case{"67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid group length in group 3: expected 4, found 16"},
                 Case{"67e55044+10b1-426f-9247-bb680e5fe0c8", "invalid character: expected [0-9a-fA-F-], found `+` at 9"},
                 Case{"{67e55044-10b1-426f-9247-bb680e5fe0c8x", "invalid character: expected `}`, found `x` at 38"},
                 Case{"67e5504410b1426f9247bb680e5fe0c-", "invalid character: expected [0-9a-fA-F], found `-` at 32"}}) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error(), c.error) << c.text;
  }
  // The stricter parser takes the 36-character form alone, in either letter case.
  EXPECT_FALSE(Uuid::parse_hyphenated("67e5504410b1426f9247bb680e5fe0c8"));
  EXPECT_FALSE(Uuid::parse_hyphenated("{67e55044-10b1-426f-9247-bb680e5fe0c8}"));
  EXPECT_TRUE(Uuid::parse_hyphenated("67E55044-10b1-426f-9247-bb680e5fe0c8"));
}

TEST(Uuid, Version8FromKnownDigests) {
  struct Case { const char* op; const char* base; const char* v8; };
  for (auto c : {Case{"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000",
                      "66687aad-f862-8d77-ac8f-c18b8e9f8e20"},
                 Case{"11111111-1111-1111-1111-111111111111", "22222222-2222-2222-2222-222222222222",
                      "2488bf71-3fde-8a7e-9fef-52c0ff6d4f18"}}) {
    // The digest covers the raw bytes, op first and base second; swapping them or hashing the
    // printed text would give another result.
    std::uint8_t joined[32];
    std::memcpy(joined, Uuid::parse(c.op)->bytes().data(), 16);
    std::memcpy(joined + 16, Uuid::parse(c.base)->bytes().data(), 16);
    Uuid u = Uuid::v8_from_sha256(base::sha256(std::span<const std::uint8_t>(joined, 32)));
    EXPECT_EQ(u.to_lower(), c.v8);
    EXPECT_EQ(u.version(), 8);
  }
}

TEST(Uuid, Version4SetsVersionAndVariant) {
  // A source of all ones makes the forced bits visible: 0xFF becomes 0x4F in the version byte and
  // 0xBF in the variant byte.
  auto ones = [](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    std::fill(out.begin(), out.end(), 0xFF);
    return {};
  };
  EXPECT_EQ(Uuid::create_v4(ones)->to_lower(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto a = Uuid::create_v4(), b = Uuid::create_v4();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->version(), 4);
  // A failing source must surface as its own error text, not as a UUID built from unfilled bytes.
  auto broken = [](std::span<std::uint8_t>) -> std::expected<void, std::string> { return std::unexpected("no entropy"); };
  EXPECT_EQ(Uuid::create_v4(broken).error(), "no entropy");
}
