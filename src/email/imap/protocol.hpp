#pragma once
// The IMAP wire format as this client speaks it: quoted arguments out, and
// server responses in, read into a small tree of values. Pure functions over
// bytes; the connection (connection.hpp) moves the bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::email::imap {

// The client's own error texts. None of them ever quotes a command, since
// LOGIN carries the password.
inline constexpr std::string_view kLineBreak = "argument contains a line break";
inline constexpr std::string_view kClosed = "connection closed by server";
inline constexpr std::string_view kUnreadable = "unreadable server response";
inline constexpr std::string_view kRefused = "server refused the command: ";
inline constexpr std::string_view kRejected = "server rejected the command: ";

// An IMAP quoted string: backslashes doubled, double quotes escaped, the
// whole between double quotes. A CR, LF or NUL cannot be quoted.
std::expected<std::string, std::string> quoted_string(std::string_view text);

// One value of a response: an atom (numbers and flags included), a string
// (quoted or literal, its bytes), NIL, or a parenthesised list.
struct Value {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Atom;
  std::string text;           // atom or string bytes
  std::vector<Value> items;   // list members
  bool is_atom(std::string_view name) const;  // ASCII case ignored
  std::optional<std::uint32_t> number() const;  // a decimal atom that fits 32 bits
};

// One whole server response as read off the wire: its lines and the bytes
// of any literals in between, ending with the final CRLF removed.
struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;            // tagged only
  std::string status;         // OK, NO, BAD, BYE, PREAUTH upper-cased; "" for data
  std::string code;           // response code name (upper-cased), "" when none
  std::string code_args;      // the code's arguments as sent
  std::string text;           // the human-readable text after the status (code included)
  std::optional<std::uint32_t> number;  // "* 12 FETCH": 12
  std::string name;           // data name upper-cased: LIST, SEARCH, FETCH, EXISTS, ...
  std::vector<Value> values;  // LIST, SEARCH and FETCH data, tokenized
};

// Where a raw response ends in `buffer` (just past its final CRLF, literals
// included), or none while more bytes are needed. A literal announces its
// size as {N} at the end of a line.
std::optional<std::size_t> response_end(std::string_view buffer);

// Reads one raw response (as delimited by response_end, final CRLF
// included). Data other than LIST, SEARCH and FETCH is kept untokenized.
std::expected<Response, std::string> parse_response(std::string_view raw);

// The values of a response body; for tests and for parse_response.
std::expected<std::vector<Value>, std::string> tokenize(std::string_view data);

}  // namespace kestrova::email::imap
