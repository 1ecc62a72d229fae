/*
 * Feeds written-out mail messages to parse_message and compares the resulting ParsedMessage fields
 * with exact expected values. Most tests go through parse_ok, which turns LF text into CRLF with
 * crlf, parses it and hands back a message to inspect; rejected input and the threaded test call
 * parse_message directly. The tests go from headers to bodies, then attachments, and end with a
 * table of small cases that each check one field. They share no state, so they can run in any
 * order.
 */
#include "src/email/parse.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/crypto.hpp"

using kestrova::email::ParsedMessage;
using kestrova::email::parse::kPlaceholderSender;
using kestrova::email::parse::parse_message;

namespace {

// Messages are written with LF line ends for readability; servers send CRLF.
std::string crlf(std::string_view lf) {
  // Works byte by byte, so 8-bit bytes in the charset tests pass through unchanged. Input must use
  // bare LF: "a\n" becomes "a\r\n", but text that already has CRLF would come out as "\r\r\n".
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Uses EXPECT rather than ASSERT because the fatal macros need a function that returns void. On a
// parse error it records the failure and returns an empty message, so the caller's own checks
// still run and report too.
ParsedMessage parse_ok(std::string_view lf) {
  auto m = parse_message(crlf(lf));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  return m ? *m : ParsedMessage{};
}

}  // namespace

// Empty input, a line with no header and binary bytes must all give the same fixed error text.
TEST(ParseMessage, NotAMessage) {
  // These inputs skip crlf and go in as they stand. The binary case passes its length, 4 raw bytes
  // plus 7 characters of " binary", which makes 11.
  for (std::string_view raw : {std::string_view(""), std::string_view("this is not a message at all\r\n"),
                               std::string_view("\x01\x02\xff\xfe binary", 11)}) {
    auto m = parse_message(raw);
    // Must stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "unreadable message");
  }
}

// The sender is the bare address of the first mailbox, with its letter case kept. Whatever yields
// no mailbox gives the placeholder: a name alone, a quoted string that merely looks like an
// address, a missing header, or a group, even when the group has a member. A quoted local part is
// a real address and keeps its quotes.
TEST(ParseMessage, Senders) {
  struct Case { const char* from; std::string want; };
  for (const auto& c : {Case{"From: Ana Silva <ana@firma.pt>\n", "ana@firma.pt"},
                        Case{"From: bare@firma.pt, other@firma.pt\n", "bare@firma.pt"},
                        Case{"From: \"Only Name\"\n", std::string(kPlaceholderSender)},
                        Case{"From: \"ana@x.pt\"\n", std::string(kPlaceholderSender)},
                        Case{"From: \"ana silva\"@firma.pt\n", "\"ana silva\"@firma.pt"},
                        Case{"From: Only Name\n", std::string(kPlaceholderSender)},
                        Case{"", std::string(kPlaceholderSender)},
                        Case{"From: Team: a@t.pt;\n", std::string(kPlaceholderSender)},
                        Case{"From: =?utf-8?B?Sm/Do28=?= <Joao@Firma.PT>\n", "Joao@Firma.PT"}}) {
    // Each From line brings its own newline, so the empty case yields a message that starts at
    // Subject and has no From header at all.
    auto m = parse_ok(std::string(c.from) + "Subject: s\n\nbody\n");
    EXPECT_EQ(m.sender, c.want) << c.from;
  }
}

TEST(ParseMessage, Recipients) {
  struct Case { const char* to; const char* want; };
  for (const auto& c : {Case{"To: Ana <ana@x.pt>, bruno@y.pt\n", "ana@x.pt, bruno@y.pt"},
                        Case{"To: \"Only Name\"\n", ""},
                        Case{"", ""},
                        Case{"To: Team: dan@t.pt, Eve <eve@t.pt>;, zed@z.pt\n", "dan@t.pt, eve@t.pt, zed@z.pt"}}) {
    // With an empty To, the newline before "body" directly follows the From line and so becomes
    // the blank line that ends the headers.
    auto m = parse_ok(std::string("From: a@b.pt\n") + c.to + "\nbody\n");
    EXPECT_EQ(m.recipients, c.want) << c.to;
  }
}

// The local time and offset are kept instead of being converted to UTC: 10:00 +0100 stays
// 10:00:00+01:00 and does not become 09:00:00Z. A zero offset is written as Z.
TEST(ParseMessage, DatesKeepTheirZone) {
  struct Case { const char* date; std::optional<std::string> want; };
  for (const auto& c : {Case{"Tue, 1 Jul 2025 10:00:00 +0100", "2025-07-01T10:00:00+01:00"},
                        Case{"Tue, 1 Jul 2025 10:00:00 +0000", "2025-07-01T10:00:00Z"},
                        Case{"Tue, 1 Jul 2025 10:00:00 -0300", "2025-07-01T10:00:00-03:00"},
                        Case{"Tue, 1 Jul 2025 10:00:00 +0530", "2025-07-01T10:00:00+05:30"},
                        Case{"not a date at all", std::nullopt}}) {
    auto m = parse_ok(std::string("From: a@b.pt\nDate: ") + c.date + "\n\nbody\n");
    EXPECT_EQ(m.sent_at, c.want) << c.date;
  }
  // A missing Date header gives the same empty result as an unreadable one.
  EXPECT_EQ(parse_ok("From: a@b.pt\n\nbody\n").sent_at, std::nullopt);
}

// Ids lose their angle brackets. When In-Reply-To lists two ids the last one wins, while
// References keeps them all in order, joined by single spaces even across a folded header line.
TEST(ParseMessage, HeadersAndReferences) {
  auto m = parse_ok(
      "From: a@b.pt\n"
      "Message-ID: <id-1@b.pt>\n"
      "Subject: =?utf-8?B?b2zDoQ==?= mundo\n"
      "In-Reply-To: <p1@b.pt> <p2@b.pt>\n"
      "References: <r1@b.pt> <r2@b.pt>\n <r3@b.pt>\n"
      "\nbody\n");
  EXPECT_EQ(m.message_id, "id-1@b.pt");
  EXPECT_EQ(m.subject, "olá mundo");
  EXPECT_EQ(m.in_reply_to, "p2@b.pt");
  EXPECT_EQ(m.references, "r1@b.pt r2@b.pt r3@b.pt");

  // A missing subject is an empty string, but missing ids are nullopt, so callers can tell "no id"
  // from an empty one.
  auto bare = parse_ok("From: a@b.pt\n\nbody\n");
  EXPECT_EQ(bare.message_id, std::nullopt);
  EXPECT_EQ(bare.subject, "");
  EXPECT_EQ(bare.in_reply_to, std::nullopt);
  EXPECT_EQ(bare.references, std::nullopt);
  EXPECT_EQ(parse_ok("From: a@b.pt\nReferences: <one@b.pt>\n\nx\n").references, "one@b.pt");
}

// The plain part fills body_text and the HTML part fills body_html; neither is derived from the
// other when both are present, and neither counts as an attachment.
TEST(ParseMessage, AlternativeBodies) {
  auto m = parse_ok(
      "From: a@b.pt\nMIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\n\n"
      "--b1\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
      "Ol=C3=A1, segue o despacho.\n"
      "--b1\nContent-Type: text/html; charset=utf-8\n\n"
      "<p>Ol&aacute;, <b>segue</b> o despacho.</p>\n"
      "--b1--\n");
  // There is no line break at the end because the CRLF before a boundary line belongs to the
  // boundary. Single-part messages in the later tests do keep theirs.
  EXPECT_EQ(m.body_text, "Olá, segue o despacho.");
  // The HTML is kept as sent, with entities such as &aacute; left undecoded.
  EXPECT_EQ(m.body_html, "<p>Ol&aacute;, <b>segue</b> o despacho.</p>");
  EXPECT_TRUE(m.attachments.empty());
}

// When a message has just one kind of body, the other is built from it. When it has neither, the
// text is empty and the HTML is nullopt.
TEST(ParseMessage, EachBodyMadeFromTheOther) {
  auto html_only = parse_ok(
      "From: a@b.pt\nContent-Type: text/html; charset=utf-8\n\n"
      "<html><head><style>p{}</style></head><body><p>Prazo &amp; audi&ecirc;ncia</p><div>amanh&atilde;</div></body></html>\n");
  // Style content is dropped, entities are decoded, and the step from one block element to the
  // next becomes a single newline.
  EXPECT_EQ(html_only.body_text, "Prazo & audiência\namanhã");
  ASSERT_TRUE(html_only.body_html.has_value());

  auto text_only = parse_ok("From: a@b.pt\nContent-Type: text/plain\n\n1 < 2 & \"x\"\n");
  // The original text comes through untouched, including its final CRLF.
  EXPECT_EQ(text_only.body_text, "1 < 2 & \"x\"\r\n");
  ASSERT_TRUE(text_only.body_html.has_value());
  // Searches for the escaped text instead of comparing the whole body, so the markup around it may
  // change freely. Without the escaping, "<" and "&" in plain text would be read as markup.
  EXPECT_NE(text_only.body_html->find("1 &lt; 2 &amp; &quot;x&quot;"), std::string::npos);

  // A lone attachment must not be taken for a body.
  auto none = parse_ok(
      "From: a@b.pt\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n%PDF\n--b--\n");
  EXPECT_EQ(none.body_text, "");
  EXPECT_EQ(none.body_html, std::nullopt);
}

// Small and large bodies (thousands of elements) give the same text.
TEST(ParseMessage, HtmlTextOfSmallAndLargeBodies) {
  // Holds traps for a tag scanner: a "<" inside a script, a div inside a comment and a ">" inside
  // a quoted attribute. None of them may leak text or end a tag early.
  const std::string head = "<html><head><title>t</title><style>p{}</style></head><body>"
                           "<p>Prazo &amp; audi&ecirc;ncia &#x20AC;5</p><script>if (a<b) x();</script>"
                           "<!-- <div>hidden</div> --><a title=\"a > b\">ver</a>";
  // An unknown entity and a bare ampersand have no decoded form, so both must survive literally in
  // the text.
  const std::string tail = "<div>amanh&atilde; &bogus; &</div></body></html>";
  std::string padding;
  // Adds 5000 empty elements of 13 bytes each, 65,000 bytes in all, that contribute no text, so
  // the expected result is the same for both sizes.
  for (int i = 0; i < 5000; ++i) padding += "<span></span>";
  for (const auto& body : {head + tail, head + padding + tail}) {
    auto m = parse_ok("From: a@b.pt\nContent-Type: text/html; charset=utf-8\n\n" + body + "\n");
    // The size in the failure message tells which of the two bodies went wrong.
    EXPECT_EQ(m.body_text, "Prazo & audiência €5\nver\namanhã &bogus; &") << body.size();
  }
}

// Hostile nesting once took minutes and gigabytes, then overflowed the stack.
TEST(ParseMessage, DeeplyNestedHtmlIsReadInLinearTime) {
  // Neither unit is ever closed, so the nesting grows with each repeat. The second one mixes an
  // inline element with a paragraph, which HTML parsers treat differently from plain nested
  // blocks.
  for (std::string_view unit : {std::string_view("<div>"), std::string_view("<b class=x><p>")}) {
    std::string body;
    // At 200,000 repeats the first body is 1,000,000 bytes and the second 2,800,000, deep enough
    // that recursing once per level would risk exhausting the stack.
    for (int i = 0; i < 200000; ++i) body += unit;
    auto m = parse_ok("From: a@b.pt\nContent-Type: text/html\n\n" + body + "fim\n");
    EXPECT_EQ(m.body_text, "fim") << unit;
  }
}

// The bytes E7 and E3 are "ç" and "ã" in ISO-8859-1 but do not form valid UTF-8 here. All three
// messages must give the same UTF-8 text, whether the charset is declared or has to be worked out.
TEST(ParseMessage, CharsetsAndEightBit) {
  auto latin1 = parse_ok("From: a@b.pt\nContent-Type: text/plain; charset=iso-8859-1\n\nCora\xe7\xe3o\n");
  EXPECT_EQ(latin1.body_text, "Coração\r\n");
  // Undeclared 8-bit text that is not UTF-8 still comes out as valid UTF-8.
  auto undeclared = parse_ok("From: a@b.pt\n\nCora\xe7\xe3o\n");
  EXPECT_EQ(undeclared.body_text, "Coração\r\n");
  auto utf8 = parse_ok("From: a@b.pt\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\nCoração\n");
  EXPECT_EQ(utf8.body_text, "Coração\r\n");
}

TEST(ParseMessage, Attachments) {
  // The nested alternative supplies the body. Seven more parts follow it, and the one with empty
  // content is dropped, which leaves six attachments in message order.
  auto m = parse_ok(
      "From: a@b.pt\nContent-Type: multipart/mixed; boundary=\"outer\"\n\n"
      "--outer\nContent-Type: multipart/alternative; boundary=\"inner\"\n\n"
      "--inner\nContent-Type: text/plain\n\ncorpo\n"
      "--inner\nContent-Type: text/html\n\n<p>corpo</p>\n"
      "--inner--\n"
      // both names: filename wins
      "--outer\nContent-Type: application/pdf; name=\"by-type.pdf\"\n"
      "Content-Disposition: Attachment; filename=\"by-disposition.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
      // empty content: skipped
      "--outer\nContent-Type: application/octet-stream; name=empty.bin\nContent-Disposition: attachment\n\n\n"
      // name only, RFC 2047 encoded
      "--outer\nContent-Type: image/png; name=\"=?utf-8?Q?fotografia_n=C2=BA1.png?=\"\n"
      "Content-ID: <img1@b.pt>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n"
      // RFC 2231 filename
      "--outer\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=utf-8''peti%C3%A7%C3%A3o.docx\n\nDOCX\n"
      // no Content-Type, no name
      "--outer\nContent-Disposition: attachment\n\nraw bytes\n"
      // type without subtype keeps its name
      "--outer\nContent-Type: image; name=\"x.img\"\n\nIMG\n"
      // a second text part after the body is an attachment
      "--outer\nContent-Type: text/plain; name=notes.txt\n\nmore text\n"
      "--outer--\n");
  EXPECT_EQ(m.body_text, "corpo");
  // Must be fatal, because the loop below indexes six elements.
  ASSERT_EQ(m.attachments.size(), 6u);
  struct Want { const char* filename; const char* type; std::optional<std::string> disposition;
                std::optional<std::string> cid; std::string bytes; };
  // Listed in message order. The disposition is lower-cased ("Attachment" becomes "attachment")
  // and stays nullopt when the part has no such header. A part with neither name nor type falls
  // back to "attachment" and application/octet-stream. The PNG bytes are given with their length
  // of 8.
  const Want want[] = {
      {"by-disposition.pdf", "application/pdf", "attachment", std::nullopt, "%PDF-1.4\n"},
      {"fotografia nº1.png", "image/png", std::nullopt, "img1@b.pt", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"petição.docx", "application/octet-stream", "attachment", std::nullopt, "DOCX"},
      {"attachment", "application/octet-stream", "attachment", std::nullopt, "raw bytes"},
      {"x.img", "image", std::nullopt, std::nullopt, "IMG"},
      {"notes.txt", "text/plain", std::nullopt, std::nullopt, "more text"},
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto& a = m.attachments[i];
    SCOPED_TRACE(want[i].filename);
    EXPECT_EQ(a.filename, want[i].filename);
    EXPECT_EQ(a.mime_type, want[i].type);
    EXPECT_EQ(a.disposition, want[i].disposition);
    EXPECT_EQ(a.content_id, want[i].cid);
    // Compares decoded content. The first file ends in a lone LF because that byte comes out of
    // the base64 data, which crlf never touches.
    EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), want[i].bytes);
    // The digest is taken over the decoded bytes, not the transfer-encoded text. The two checks
    // after it pin the form: 64 lower-case hex digits for 32 bytes.
    EXPECT_EQ(a.sha256, base::sha256_hex(std::string(a.bytes.begin(), a.bytes.end())));
    EXPECT_EQ(a.sha256.size(), 64u);
    EXPECT_EQ(a.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// The inner message is not opened: its body must not join the outer text, and its headers stay
// inside the attachment's bytes.
TEST(ParseMessage, EmbeddedMessageIsOneAttachment) {
  auto m = parse_ok(
      "From: a@b.pt\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nsee forwarded\n"
      "--b\nContent-Type: message/rfc822\n\nFrom: c@d.pt\nSubject: inner\n\ninner body\n"
      "--b--\n");
  EXPECT_EQ(m.body_text, "see forwarded");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].mime_type, "message/rfc822");
  EXPECT_NE(std::string(m.attachments[0].bytes.begin(), m.attachments[0].bytes.end()).find("Subject: inner"), std::string::npos);
}

TEST(ParseMessage, ManyThreadsAtOnce) {
  // Shared by all the threads without a lock, which works because it is const and is only read.
  const std::string raw = crlf("From: a@b.pt\nSubject: s\n\nbody\n");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // Workers only count successes, and the one check is made on the main thread. The captured
    // string and counter are locals, so the threads must be joined before the test returns.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ok += parse_message(raw).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 200 parses gives 1600; a single failed parse lowers the count.
  EXPECT_EQ(ok.load(), 1600);
}

// Faults found by reading real mail: each case once lost or garbled what a
// user reads.
TEST(ParseMessage, FidelityCases) {
  using Field = std::function<std::string(const ParsedMessage&)>;
  // These accessors reduce each checked field to a string, so one table can cover subjects,
  // bodies, names and counts alike.
  const Field subject = [](const ParsedMessage& m) { return m.subject; };
  const Field text = [](const ParsedMessage& m) { return m.body_text; };
  // Gives "(none)" for an empty list, so a lost attachment shows up as a plain mismatch instead of
  // an out-of-range access.
  const Field first_name = [](const ParsedMessage& m) {
    return m.attachments.empty() ? std::string("(none)") : m.attachments[0].filename;
  };
  const Field first_type = [](const ParsedMessage& m) {
    return m.attachments.empty() ? std::string("(none)") : m.attachments[0].mime_type;
  };
  const Field attachments = [](const ParsedMessage& m) { return std::to_string(m.attachments.size()); };
  const Field in_reply_to = [](const ParsedMessage& m) { return m.in_reply_to.value_or("(none)"); };
  const Field references = [](const ParsedMessage& m) { return m.references.value_or("(none)"); };
  // Puts a text part first to take the role of body, so the part under test is attachments[0]. The
  // headers are passed without a final newline, as the "\n\n" added here ends them. DATA must not
  // be empty, since empty parts are dropped.
  auto with_attachment = [](std::string_view headers) {
    return "From: a@b.pt\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\ncorpo\n--b\n" +
           std::string(headers) + "\n\nDATA\n--b--\n";
  };
  // Uses the same 5000-element padding as the small and large body test, then adds a named
  // reference, one without its semicolon and one in capitals.
  std::string big_html = "From: a@b.pt\nContent-Type: text/html; charset=utf-8\n\n";
  for (int i = 0; i < 5000; ++i) big_html += "<span></span>";
  big_html += "a &rarr; b &copy 2025 &AMP; c\n";

  // The field refers to one of the accessors above, which outlive the table.
  struct Case {
    const char* what;
    std::string raw;
    const Field& field;
    std::string want;
  };
  // Whitespace between two encoded words vanishes, but a space before plain text stays. Bytes are
  // joined before they are decoded: %C3 in one continuation and %A7 in the next form a single "ç".
  // EF BF BD is U+FFFD, the replacement for an undecodable byte. Its literals are split because a
  // hex escape would otherwise swallow a following "b" or "a".
  const Case cases[] = {
      {"B words whose first ends in padding", "From: a@b.pt\nSubject: =?utf-8?B?w6c=?= =?utf-8?B?w6M=?= o\n\nx\n",
       subject, "çã o"},
      {"a character split across padded words",
       "From: a@b.pt\nSubject: =?utf-8?B?w6fDo8M=?= =?utf-8?B?p28=?=\n\nx\n", subject, "çãço"},
      {"an undecodable byte in a word", "From: a@b.pt\nSubject: =?utf-8?B?Yf9i?= =?us-ascii?Q?c=FFd?=\n\nx\n",
       subject, "a\xEF\xBF\xBD" "bc\xEF\xBF\xBD" "d"},
      {"padded words in a file name",
       with_attachment("Content-Type: application/pdf; name=\"=?utf-8?B?w6c=?= =?utf-8?B?w6NvLnBkZg==?=\""),
       first_name, "ção.pdf"},
      {"a character split across continuations",
       with_attachment("Content-Type: application/pdf\nContent-Disposition: attachment;\n"
                       " filename*0*=utf-8''%C3; filename*1*=%A7%C3%A3o; filename*2=.pdf"),
       first_name, "ção.pdf"},
      {"an undecodable byte in an extended name",
       with_attachment("Content-Type: application/pdf\nContent-Disposition: attachment; filename*=utf-8''%FFa.pdf"),
       first_name, "\xEF\xBF\xBD" "a.pdf"},
      {"a part without headers is the text body",
       "From: a@b.pt\nContent-Type: multipart/mixed; boundary=\"AAA\"\n\npreamble\n--AAA\n\nStuff\n--AAA--\n", text,
       "Stuff"},
      {"a part without headers is no attachment",
       "From: a@b.pt\nContent-Type: multipart/mixed; boundary=\"AAA\"\n\n--AAA\n\nStuff\n--AAA--\n", attachments, "0"},
      {"type text without subtype is plain text",
       "From: a@b.pt\nContent-Type: text; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\nCora\xe7\xe3o\n", text,
       "Coração\r\n"},
      {"a header block without its blank line keeps the body",
       "From: a@b.pt\nSubject: s\ncounter to the rules, no blank line here\n", text,
       "counter to the rules, no blank line here\r\n"},
      {"media types are lower-cased", with_attachment("Content-Type: APPLICATION/PDF; name=a.pdf"), first_type,
       "application/pdf"},
      {"a type alone is lower-cased", with_attachment("Content-Type: Image; name=a.img"), first_type, "image"},
      {"an In-Reply-To id without brackets", "From: a@b.pt\nIn-Reply-To:  abc@def.pt \n\nx\n", in_reply_to,
       "abc@def.pt"},
      {"a References id without brackets", "From: a@b.pt\nReferences: abc@def.pt\n\nx\n", references, "abc@def.pt"},
      {"references in a large HTML body", big_html, text, "a → b © 2025 & c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.field(parse_ok(c.raw)), c.want) << c.what;
}
