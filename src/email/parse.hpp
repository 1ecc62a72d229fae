#pragma once
// The message parser: the only place where raw message bytes are interpreted.
// Both transports call parse_message for every message they fetch; the raw bytes
// travel beside the result and are stored unchanged.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/email/message.hpp"

namespace kestrova::email {

namespace parse {

// The sender of a message whose first From entry carries no address.
inline constexpr std::string_view kPlaceholderSender = "unknown-sender@invalid";
inline constexpr std::string_view kUnreadable = "unreadable message";

// Reads one RFC 5322 message. Fails only with "unreadable message", when the
// bytes are not a message at all. Safe to call from any thread.
//
// Bodies and attachments, walking the MIME tree depth first:
// - a leaf with Content-Disposition "attachment" is always an attachment;
// - otherwise the first text/plain leaf is the text body and the first
//   text/html leaf the HTML body (a leaf without Content-Type, or whose type
//   is "text" alone, is text/plain, as the MIME defaults say);
// - every other leaf, later text parts included, is an attachment, and an
//   embedded message/rfc822 part is one attachment holding its whole bytes.
// A missing text body is made from the HTML body and the reverse.
//
// Header texts (Subject, file names) have their encoded words decoded one by
// one, the bytes of adjacent words in one character set joined before
// conversion; a byte that cannot be decoded becomes U+FFFD. Media types are
// lower-cased.
std::expected<ParsedMessage, std::string> parse_message(std::string_view raw);

// The conversions used when one body form is missing.
std::string html_to_text(std::string_view html);
std::string text_to_html(std::string_view text);

}  // namespace parse
}  // namespace kestrova::email
