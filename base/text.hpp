#pragma once
// Text helpers over UTF-8.
//
// White space is the Unicode White_Space set: U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// Case folding here is A-Z only: every other character, accented letters
// included, stays as it is.
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

bool is_white_space(char32_t c);

// Removes white space at both ends (or one end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty or white space only

// Splits at every run of white space, drops empty pieces, joins with " ".
std::string normalize_whitespace(std::string_view s);

// Only A-Z become a-z (or the reverse).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// needle (already lower case) occurs in the A-Z-lowered haystack.
bool contains_ascii_lower(std::string_view haystack, std::string_view needle);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Invalid UTF-8 replaced by U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// nullopt for valid text; otherwise "invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace base::text
