/*
 * Copies parsed mail into the records the cache stores and turns records read back from it into
 * JSON for the page. Each converter assigns its keys one by one, and ordered_json keeps insertion
 * order, so moving an assignment changes the output. Optional values pass through one helper,
 * which keeps the key present when there is no value.
 */
#include "src/email/records.hpp"

namespace kestrova::email {

namespace {

// An empty string stays "" in the JSON; only an absent value becomes null.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Attachments are not carried over here; stored_attachments converts them separately.
NewMessage NewMessage::from_parsed(std::string_view account_id, std::string_view provider_message_id,
                                   std::string_view folder, const ParsedMessage& parsed,
                                   std::span<const std::uint8_t> raw) {
  NewMessage m;
  m.account_id = account_id;
  m.provider_message_id = provider_message_id;
  m.folder = folder;
  m.message_id = parsed.message_id;
  m.sender = parsed.sender;
  m.recipients = parsed.recipients;
  m.sent_at = parsed.sent_at;
  m.subject = parsed.subject;
  m.body_text = parsed.body_text;
  m.body_html = parsed.body_html;
  // No bytes are copied, so the caller's buffer must stay alive and unmoved while the record is in
  // use.
  m.raw = raw;
  m.in_reply_to = parsed.in_reply_to;
  m.references = parsed.references;
  return m;
}

std::vector<StoredAttachment> stored_attachments(const std::vector<ParsedAttachment>& parsed) {
  std::vector<StoredAttachment> out;
  out.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto& a = parsed[i];
    // The ordinal is the position in the parsed list, so two attachments with the same name and
    // content still differ.
    out.push_back({static_cast<std::int64_t>(i), a.filename, a.mime_type, a.disposition, a.content_id, a.sha256,
                   a.bytes});
  }
  return out;
}

nlohmann::ordered_json to_json(const MessageSummary& m) {
  nlohmann::ordered_json j;
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt(m.message_id);
  j["sender"] = m.sender;
  j["sentAt"] = opt(m.sent_at);
  j["subject"] = m.subject;
  return j;
}

nlohmann::ordered_json to_json(const MessagePage& p) {
  nlohmann::ordered_json j;
  // Uses the vector template from the header, which calls the summary overload for each item; an
  // empty page gives [] rather than null.
  j["messages"] = to_json(p.messages);
  j["total"] = p.total;
  return j;
}

nlohmann::ordered_json to_json(const MessageDetail& m) {
  nlohmann::ordered_json j;
  j["providerMessageId"] = m.provider_message_id;
  j["folder"] = m.folder;
  j["messageId"] = opt(m.message_id);
  j["sender"] = m.sender;
  j["recipients"] = m.recipients;
  j["sentAt"] = opt(m.sent_at);
  j["subject"] = m.subject;
  j["bodyText"] = m.body_text;
  j["bodyHtml"] = opt(m.body_html);
  j["inReplyTo"] = opt(m.in_reply_to);
  j["referencesHeader"] = opt(m.references_header);
  j["rawBase64"] = m.raw_base64;
  return j;
}

nlohmann::ordered_json to_json(const AttachmentSummary& a) {
  nlohmann::ordered_json j;
  j["ordinal"] = a.ordinal;
  j["filename"] = a.filename;
  j["mimeType"] = a.mime_type;
  j["disposition"] = opt(a.disposition);
  j["contentId"] = opt(a.content_id);
  j["sha256"] = a.sha256;
  j["sizeBytes"] = a.size_bytes;
  return j;
}

nlohmann::ordered_json to_json(const SuggestionRow& s) {
  nlohmann::ordered_json j;
  j["providerMessageId"] = s.provider_message_id;
  j["caseId"] = s.case_id;
  j["reason"] = s.reason;
  return j;
}

}  // namespace kestrova::email
