/*
 * Checks the text layer of IMAP without a network: quoting arguments, cutting a byte stream into
 * replies, parsing one reply, and judging server names. The cutting and the parsing belong
 * together. response_end gives the length of the first complete reply in a buffer, or nullopt
 * while more bytes are needed, and parse_response takes one such complete reply, final line end
 * included. What it cannot read comes back as the error kUnreadable.
 */
#include "src/email/imap/protocol.hpp"

#include <gtest/gtest.h>

#include "src/email/imap/connection.hpp"

namespace kestrova::email::imap {
namespace {

TEST(Quoted, EscapesAndRefusesLineBreaks) {
  EXPECT_EQ(quoted_string("ana").value(), "\"ana\"");
  EXPECT_EQ(quoted_string("p\"w\\x").value(), "\"p\\\"w\\\\x\"");
  EXPECT_EQ(quoted_string("").value(), "\"\"");
  // The NUL case passes its length, since the plain literal would stop at the NUL and leave a
  // harmless "a". NUL gives the same error as a line break.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(quoted_string(bad).error(), kLineBreak);
}

TEST(ResponseEnd, WaitsForWholeLinesAndLiterals) {
  EXPECT_EQ(response_end("* OK ready"), std::nullopt);
  // The result is a length that includes the line end: ten characters and CR LF make 12. The
  // second, unfinished reply does not count.
  EXPECT_EQ(response_end("* OK ready\r\nA1 OK"), std::optional<std::size_t>(12));
  // The line break after "ab" lies inside the seven announced bytes, so it must not end the reply.
  const std::string fetch = "* 1 FETCH (UID 5 BODY[] {7}\r\nab\r\ncd\r\n)\r\n";
  EXPECT_EQ(response_end(fetch), fetch.size());
  // Without the last three bytes the literal is whole but the line around it is not, so the answer
  // is to wait.
  EXPECT_EQ(response_end(fetch.substr(0, fetch.size() - 3)), std::nullopt);
  // The form {3+} counts bytes just as {3} does.
  const std::string two = "* LIST () \"/\" {3+}\r\nb c\r\n";
  EXPECT_EQ(response_end(two + "A1 OK\r\n"), two.size());
}

TEST(ParseResponse, StatusCodesAndData) {
  auto ok = parse_response("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n").value();
  EXPECT_EQ(ok.kind, Response::Kind::Untagged);
  EXPECT_EQ(ok.status, "OK");
  EXPECT_EQ(ok.code, "UIDVALIDITY");
  EXPECT_EQ(ok.code_args, "3857529045");

  // The status is written "no" and comes back as "NO", so callers can compare it in one spelling.
  // The text keeps the bracketed code.
  auto done = parse_response("A7 no [AUTHENTICATIONFAILED] Authentication failed.\r\n").value();
  EXPECT_EQ(done.kind, Response::Kind::Tagged);
  EXPECT_EQ(done.tag, "A7");
  EXPECT_EQ(done.status, "NO");
  EXPECT_EQ(done.text, "[AUTHENTICATIONFAILED] Authentication failed.");

  auto exists = parse_response("* 172 EXISTS\r\n").value();
  EXPECT_EQ(exists.number, std::optional<std::uint32_t>(172));
  EXPECT_EQ(exists.name, "EXISTS");

  // Free text is never tokenized, whatever it holds.
  EXPECT_TRUE(parse_response("* OK [ALERT] don't \"( {5}x\r\n").has_value());
  EXPECT_TRUE(parse_response("* CAPABILITY IMAP4rev1 (odd\r\n").has_value());

  // The literal's six bytes are Ju"nk), so the quote and the bracket are text and close nothing.
  // Atoms compare without regard to case: \Junk matches "\\junk".
  auto list = parse_response("* LIST (\\HasNoChildren \\Junk) \"/\" {6}\r\nJu\"nk)\r\n").value();
  ASSERT_EQ(list.values.size(), 3u);
  EXPECT_TRUE(list.values[0].items[1].is_atom("\\junk"));
  EXPECT_EQ(list.values[1].text, "/");
  EXPECT_EQ(list.values[2].kind, Value::Kind::String);
  EXPECT_EQ(list.values[2].text, "Ju\"nk)");

  auto nil = parse_response("* LIST (\\Noselect) NIL \"\"\r\n").value();
  EXPECT_EQ(nil.values[1].kind, Value::Kind::Nil);

  auto fetch = parse_response("* 3 FETCH (UID 12 FLAGS (\\Seen) BODY[] {3}\r\nabc)\r\n").value();
  EXPECT_EQ(fetch.number, std::optional<std::uint32_t>(3));
  ASSERT_EQ(fetch.values.size(), 1u);
  const auto& items = fetch.values[0].items;
  // Names and values stand side by side in one flat list: UID, 12, FLAGS, the flag list, BODY[],
  // the body. A reader steps through it in pairs.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[1].number(), std::optional<std::uint32_t>(12));
  EXPECT_TRUE(items[4].is_atom("BODY[]"));
  EXPECT_EQ(items[5].text, "abc");

  auto search = parse_response("* SEARCH 3 1 2\r\n").value();
  EXPECT_EQ(search.values.size(), 3u);
  EXPECT_EQ(parse_response("+ go on\r\n").value().kind, Response::Kind::Continuation);
}

TEST(ParseResponse, UnreadableReplies) {
  // In order: a list left open, a literal of 9 with fewer bytes behind it, an open quote, an
  // unknown status, a blank line, and a missing line end.
  for (const char* bad : {"* LIST (\\Noselect \"/\" x\r\n", "* 1 FETCH (UID 5 BODY[] {9}\r\nab)\r\n",
                          "* SEARCH \"open\r\n", "A1 MAYBE fine\r\n", "\r\n", "* OK no end"})
    EXPECT_EQ(parse_response(bad).error(), kUnreadable) << bad;
}

TEST(ValidServerName, NamesAndAddresses) {
  for (const char* good : {"localhost", "imap.firma.pt", "imap.firma.pt.", "127.0.0.1", "::1", "a_b.example", "x1"})
    EXPECT_TRUE(valid_server_name(good)) << good;
  for (const char* bad : {"", "[::1]", "bad name", "-a.example", "a-.example", "a..b", "é.pt", "a/b"})
    EXPECT_FALSE(valid_server_name(bad)) << bad;
  // A label of a host name may have at most 63 characters; this one has 64.
  EXPECT_FALSE(valid_server_name(std::string(64, 'a') + ".pt"));
}

}  // namespace
}  // namespace kestrova::email::imap
