#pragma once
// What the message parser makes of one raw message: the header fields the
// cache keeps, the two body forms and the attachment parts. Plain values,
// owned by the caller; the raw bytes travel beside them, not inside.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::email {

using Bytes = std::vector<std::uint8_t>;

struct ParsedAttachment {
  std::string filename;                    // "attachment" when the part names none
  std::string mime_type;                   // "type/subtype"
  std::optional<std::string> disposition;  // lower-cased disposition type
  std::optional<std::string> content_id;
  std::string sha256;                      // 64 lower-case hex digits of `bytes`
  Bytes bytes;                             // decoded content, never empty
};

struct ParsedMessage {
  std::optional<std::string> message_id;
  std::string sender;                      // first From address, or the placeholder
  std::string recipients;                  // To addresses joined by ", "
  std::optional<std::string> sent_at;      // RFC 3339 in the header's own zone
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;   // identifiers joined by " "
  std::vector<ParsedAttachment> attachments;
};

}  // namespace kestrova::email
