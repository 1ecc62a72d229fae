/*
 * Checks the text helpers on UTF-8 input: trimming and collapsing use Unicode white space, case
 * changes touch ASCII letters alone, and the three UTF-8 functions must agree on what is
 * malformed.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tx = base::text;

TEST(Text, TrimsAndNormalisesUnicodeWhiteSpace) {
  // NBSP, ideographic space, line separator, NEL and the ASCII controls count.
  EXPECT_EQ(tx::trim("\u00a0\u3000 a b\t\u2028\u0085"), "a b");
  EXPECT_EQ(tx::trim("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(tx::trim_start("  a "), "a ");
  EXPECT_EQ(tx::trim_end("  a \u202f"), "  a");
  EXPECT_TRUE(tx::is_blank(" \u00a0\n"));
  EXPECT_EQ(tx::normalize_whitespace("P\u00e1gina\u00a01\u00a0/\u00a03"), "P\u00e1gina 1 / 3");
  EXPECT_EQ(tx::normalize_whitespace("  a \n\n b\u3000"), "a b");
  EXPECT_EQ(tx::normalize_whitespace(" \t "), "");
}

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(tx::ascii_lower("N\u00c3O FOI POSS\u00cdVEL"), "n\u00c3o foi poss\u00cdvel");
  // The capital A with tilde in the text is not folded, so it cannot match the small one in the
  // search string.
  EXPECT_FALSE(tx::contains_ascii_lower("N\u00c3O FOI POSS\u00cdVEL", "n\u00e3o foi poss\u00edvel"));
  EXPECT_TRUE(tx::contains_ascii_lower("https://x/Entrada.ASPX?a", "entrada.aspx"));
  EXPECT_EQ(tx::ascii_upper("a\u00e9z"), "A\u00e9Z");
  EXPECT_TRUE(tx::equals_ignore_ascii_case("Dependentes", "dEPENDENTES"));
}

TEST(Text, LossyUtf8AndErrors) {
  struct Case { std::string_view in; std::string_view lossy; std::optional<std::string> error; };
  // One U+FFFD stands for each longest broken prefix. In "a\xe2\x82z" the two bytes could start a
  // character, so they give one mark; \xa0 cannot follow \xed, so the surrogate gives three.
  const Case cases[] = {
      {"ok \u00e9", "ok \u00e9", std::nullopt},
      {"abc\xff", "abc\uFFFD", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"ab\xe2\x82", "ab\uFFFD", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82z", "a\uFFFDz", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD", "invalid utf-8 sequence of 1 bytes from index 0"},         // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx::utf8_lossy(c.in), c.lossy);
    EXPECT_EQ(tx::utf8_error(c.in), c.error);
    EXPECT_EQ(tx::is_valid_utf8(c.in), !c.error.has_value());
  }
}
