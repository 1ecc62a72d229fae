#pragma once
// The records that go into and come out of the e-mail cache, and the JSON
// form of the ones the page receives: compact objects with every key always
// present, in a fixed order, an absent value written as null.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/email/message.hpp"

namespace kestrova::email {

// One row of `accounts`.
struct AccountRow {
  std::string id;
  std::string provider;  // "imap" or "graph"
  std::string address;
  std::int64_t interval_secs = 0;
  std::optional<std::int64_t> last_sync_at;  // Unix milliseconds
  std::string status;                        // "ok" or "needs_reauth"
  std::optional<std::string> sync_since;     // "YYYY-MM-DD"
  bool operator==(const AccountRow&) const = default;
};

// A folder's synchronisation cursor. IMAP folders use the first three
// fields, Graph folders only the delta cursor; the cache treats all four as
// opaque. The default value stands for a folder with no stored row.
struct FolderState {
  std::optional<std::int64_t> uid_validity;
  std::int64_t highest_uid = 0;
  std::optional<std::int64_t> backfill_uid;
  std::optional<std::string> delta_cursor;
  bool operator==(const FolderState&) const = default;
};

// One fetched message as the cache stores it. The views must outlive the
// call they are passed to.
struct NewMessage {
  std::string_view account_id;
  std::string_view provider_message_id;
  std::string_view folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::span<const std::uint8_t> raw;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;

  // The parsed fields copied; the keys and raw bytes are views of the caller's.
  static NewMessage from_parsed(std::string_view account_id, std::string_view provider_message_id,
                                std::string_view folder, const ParsedMessage& parsed,
                                std::span<const std::uint8_t> raw);
};

// One attachment as the cache stores it.
struct StoredAttachment {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  Bytes bytes;
  bool operator==(const StoredAttachment&) const = default;
};

// The parsed attachments numbered 0, 1, 2 ... in parsed order.
std::vector<StoredAttachment> stored_attachments(const std::vector<ParsedAttachment>& parsed);

struct MessageSummary {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::optional<std::string> sent_at;
  std::string subject;
  bool operator==(const MessageSummary&) const = default;
};

struct MessagePage {
  std::vector<MessageSummary> messages;
  std::int64_t total = 0;
  bool operator==(const MessagePage&) const = default;
};

struct MessageDetail {
  std::string provider_message_id;
  std::string folder;
  std::optional<std::string> message_id;
  std::string sender;
  std::string recipients;
  std::optional<std::string> sent_at;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;
  std::string raw_base64;  // standard alphabet, "=" padded; "" for no bytes
  bool operator==(const MessageDetail&) const = default;
};

struct AttachmentSummary {
  std::int64_t ordinal = 0;
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  std::int64_t size_bytes = 0;  // length of the stored content
  bool operator==(const AttachmentSummary&) const = default;
};

struct SuggestionRow {
  std::string provider_message_id;
  std::string case_id;
  std::string reason;
  bool operator==(const SuggestionRow&) const = default;
};

// Page JSON. Texts read from the cache are valid UTF-8 (the column readers
// refuse anything else), so dumping these never throws.
nlohmann::ordered_json to_json(const MessageSummary& m);
nlohmann::ordered_json to_json(const MessagePage& p);
nlohmann::ordered_json to_json(const MessageDetail& m);
nlohmann::ordered_json to_json(const AttachmentSummary& a);
nlohmann::ordered_json to_json(const SuggestionRow& s);

template <class T>
nlohmann::ordered_json to_json(const std::vector<T>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace kestrova::email
