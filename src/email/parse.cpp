#include "src/email/parse.hpp"

#include <gmime/gmime.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "base/html.hpp"
#include "base/text.hpp"

namespace kestrova::email::parse {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Texts handed to the cache and the page must be valid UTF-8. Undeclared 8-bit
// text that is not UTF-8 is most often Windows-1252 (a superset of Latin-1 in
// practice); anything still invalid gets U+FFFD.
std::string valid_utf8(std::string_view in) {
  if (g_utf8_validate(in.data(), static_cast<gssize>(in.size()), nullptr)) return std::string(in);
  gsize written = 0;
  gchar* converted = g_convert(in.data(), static_cast<gssize>(in.size()), "UTF-8", "WINDOWS-1252",
                               nullptr, &written, nullptr);
  if (converted) {
    std::string out(converted, written);
    g_free(converted);
    if (g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return out;
  }
  gchar* repaired = g_utf8_make_valid(in.data(), static_cast<gssize>(in.size()));
  std::string out(repaired);
  g_free(repaired);
  return out;
}

std::optional<std::string> opt_text(const char* s) {
  if (!s) return std::nullopt;
  return valid_utf8(s);
}

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
  while (!s.empty() && (is_wsp(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_wsp(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// ---- text in a declared character set ---------------------------------------

bool is_utf8_name(const std::string& charset) {
  return g_ascii_strcasecmp(charset.c_str(), "utf-8") == 0 || g_ascii_strcasecmp(charset.c_str(), "utf8") == 0;
}

// Bytes in `charset` as UTF-8; every byte that cannot be decoded gives
// U+FFFD. An unknown character set is read as UTF-8.
std::string charset_to_utf8(std::string_view bytes, const std::string& charset) {
  if (charset.empty() || is_utf8_name(charset)) return base::text::utf8_lossy(bytes);
  iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::text::utf8_lossy(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    int err = errno;
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (err != EILSEQ) break;  // a sequence cut off by the end
    ++in;                      // skip the byte that cannot be read
    --in_left;
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);  // the closing shift sequence, if any
  out.append(buf, static_cast<size_t>(o - buf));
  g_mime_iconv_close(cd);
  return out;
}

// ---- encoded words (RFC 2047) ----------------------------------------------

std::string base64_bytes(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  int state = 0;
  guint32 save = 0;
  size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

// `escape` followed by two hexadecimal digits gives that byte (the Q encoding
// of encoded words with "=", RFC 2231 values with "%"); the Q encoding also
// writes a space as "_".
std::string unescaped_bytes(std::string_view text, char escape, bool underscore_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (underscore_is_space && text[i] == '_') {
      out += ' ';
    } else if (text[i] == escape && i + 2 < text.size() && (hi = g_ascii_xdigit_value(text[i + 1])) >= 0 &&
               (lo = g_ascii_xdigit_value(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct EncodedWord {
  std::string charset;  // without an RFC 2231 language
  std::string bytes;    // decoded, still in `charset`
  size_t end = 0;       // just past the closing "?="
};

// The encoded word `=?charset?B|Q?text?=` that starts at s[i], if it is one.
std::optional<EncodedWord> encoded_word_at(std::string_view s, size_t i) {
  if (s.substr(i, 2) != "=?") return std::nullopt;
  size_t q1 = s.find('?', i + 2);
  if (q1 == std::string_view::npos || q1 == i + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  std::string_view charset = s.substr(i + 2, q1 - i - 2);
  char encoding = static_cast<char>(g_ascii_toupper(s[q1 + 1]));
  if (encoding != 'B' && encoding != 'Q') return std::nullopt;
  size_t text_at = q1 + 3;
  size_t close = s.find("?=", text_at);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view text = s.substr(text_at, close - text_at);
  auto has_space = [](std::string_view v) {
    return v.find_first_of(" \t\r\n") != std::string_view::npos;
  };
  if (has_space(charset) || has_space(text)) return std::nullopt;
  EncodedWord word;
  word.charset = std::string(charset.substr(0, charset.find('*')));
  word.bytes = encoding == 'B' ? base64_bytes(text) : unescaped_bytes(text, '=', true);
  word.end = close + 2;
  return word;
}

// A header's text with its encoded words decoded. Each word is decoded on its
// own; the bytes of adjacent words in one character set are joined before
// conversion, so a character split across two words comes out whole, and the
// white space between adjacent words is dropped. Other text is kept as
// written (8-bit bytes as valid_utf8 reads them).
std::string decode_header_text(std::string_view raw) {
  std::string unfolded;
  for (char c : trim_wsp(raw))
    if (c != '\r' && c != '\n') unfolded += c;
  std::string_view s = unfolded;
  std::string out;
  std::optional<EncodedWord> run;  // adjacent words not yet converted
  std::string held_space;          // white space after a word
  auto flush = [&] {
    if (run) out += charset_to_utf8(run->bytes, run->charset);
    run.reset();
  };
  size_t i = 0;
  while (i < s.size()) {
    if (auto word = encoded_word_at(s, i)) {
      i = word->end;
      if (run && g_ascii_strcasecmp(run->charset.c_str(), word->charset.c_str()) == 0) {
        run->bytes += word->bytes;
      } else {
        flush();
        run = std::move(word);
      }
      held_space.clear();
      continue;
    }
    if (run && is_wsp(s[i])) {
      held_space += s[i++];
      continue;
    }
    flush();
    out += held_space;
    held_space.clear();
    size_t next = s.find("=?", i + 1);
    if (next == std::string_view::npos) next = s.size();
    out += valid_utf8(s.substr(i, next - i));
    i = next;
  }
  flush();
  return out;
}

// ---- header parameters (RFC 2045, RFC 2231) --------------------------------

// The raw value of a header of `obj` (folded, encoded words as sent).
const char* raw_header(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
  return header ? g_mime_header_get_raw_value(header) : nullptr;
}

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// The value of a Content-Type or Content-Disposition header split into the
// part before the first ";" and its parameters.
struct HeaderValue {
  std::string head;
  std::vector<Parameter> parameters;
};

HeaderValue split_header_value(std::string_view raw) {
  std::string unfolded;
  for (char c : raw)
    if (c != '\r' && c != '\n') unfolded += c;
  std::string_view s = unfolded;
  HeaderValue out;
  size_t i = s.find(';');
  out.head = std::string(trim_wsp(s.substr(0, i)));
  while (i != std::string_view::npos && i < s.size()) {
    while (i < s.size() && (is_wsp(s[i]) || s[i] == ';')) ++i;
    size_t name_at = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';' && !is_wsp(s[i])) ++i;
    Parameter p;
    p.name = base::text::ascii_lower(s.substr(name_at, i - name_at));
    while (i < s.size() && is_wsp(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      i = s.find(';', i);
      continue;
    }
    ++i;
    while (i < s.size() && is_wsp(s[i])) ++i;
    if (i < s.size() && s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        p.value += s[i];
      }
      if (i < s.size()) ++i;
    } else {
      size_t value_at = i;
      while (i < s.size() && s[i] != ';') ++i;
      p.value = std::string(trim_wsp(s.substr(value_at, i - value_at)));
    }
    if (!p.name.empty()) out.parameters.push_back(std::move(p));
    i = s.find(';', i);
  }
  return out;
}

// The parameter `name` decoded: RFC 2231 forms (`name*=charset'lang'%XX`
// and the continuations `name*0`, `name*1*`, ...) take precedence over the
// plain `name=`, whose encoded words are decoded.
std::optional<std::string> parameter(const HeaderValue& value, std::string_view name) {
  std::optional<std::string> plain;
  std::map<unsigned long, const Parameter*> sections;
  const std::string extended = std::string(name) + "*";
  for (const Parameter& p : value.parameters) {
    if (p.name == name) {
      if (!plain) plain = p.value;
    } else if (p.name == extended) {
      sections.try_emplace(0, &p);
    } else if (p.name.starts_with(extended)) {
      std::string_view rest = std::string_view(p.name).substr(extended.size());
      if (rest.ends_with('*')) rest.remove_suffix(1);
      if (rest.empty() || rest.size() > 4 || rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
      sections.try_emplace(std::stoul(std::string(rest)), &p);
    }
  }
  if (sections.empty()) {
    if (!plain) return std::nullopt;
    return decode_header_text(*plain);
  }
  std::string charset;
  std::string bytes;
  bool first = true;
  for (const auto& [index, p] : sections) {
    bool encoded = p->name.ends_with('*');
    std::string_view v = p->value;
    if (encoded && first) {
      size_t q1 = v.find('\'');
      size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = std::string(v.substr(0, q1));
        v.remove_prefix(q2 + 1);
      }
    }
    bytes += encoded ? unescaped_bytes(v, '%', false) : std::string(v);
    first = false;
  }
  return charset.empty() ? valid_utf8(bytes) : charset_to_utf8(bytes, charset);
}

std::optional<HeaderValue> header_value(GMimeObject* obj, const char* name) {
  const char* raw = raw_header(obj, name);
  if (!raw) return std::nullopt;
  return split_header_value(raw);
}

// A mailbox entry carries an address part unless the parser could only make a
// display name of it: GMime returns a quoted display name alone (`"Name"`,
// even `"ana@x.pt"`) as the address; a quoted local part is followed by "@".
std::optional<std::string> mailbox_address(InternetAddress* addr) {
  if (!INTERNET_ADDRESS_IS_MAILBOX(addr)) return std::nullopt;
  const char* a = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr));
  if (!a || !*a) return std::nullopt;
  std::string_view v(a);
  if (v.front() == '"') {
    auto close = v.rfind('"');
    if (close == 0 || v.substr(close).find('@') == std::string_view::npos) return std::nullopt;
  }
  return valid_utf8(v);
}

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* addr = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(addr)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(addr)), out);
    } else if (auto a = mailbox_address(addr)) {
      out.push_back(*a);
    }
  }
}

std::string rfc3339(GDateTime* dt) {
  GTimeSpan offset_us = g_date_time_get_utc_offset(dt);
  long offset_min = static_cast<long>(offset_us / G_TIME_SPAN_MINUTE);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", g_date_time_get_year(dt),
                g_date_time_get_month(dt), g_date_time_get_day_of_month(dt), g_date_time_get_hour(dt),
                g_date_time_get_minute(dt), g_date_time_get_second(dt));
  std::string out(buf);
  if (offset_min == 0) return out + "Z";
  char sign = offset_min < 0 ? '-' : '+';
  long a = offset_min < 0 ? -offset_min : offset_min;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 60, a % 60);
  return out + buf;
}

std::vector<std::string> reference_ids(GMimeObject* msg, const char* header) {
  std::vector<std::string> ids;
  const char* value = g_mime_object_get_header(msg, header);
  if (!value) return ids;
  GMimeReferences* refs = g_mime_references_parse(nullptr, value);
  for (int i = 0, n = refs ? g_mime_references_length(refs) : 0; i < n; ++i) {
    ids.push_back(valid_utf8(g_mime_references_get_message_id(refs, i)));
  }
  if (refs) g_mime_references_free(refs);
  // An id written without angle brackets is still an id.
  if (ids.empty()) {
    std::string_view bare = base::text::trim(value);
    if (!bare.empty()) ids.push_back(valid_utf8(bare));
  }
  return ids;
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  return stream_bytes(mem.get());
}

std::string whole_object(GMimeObject* obj) {
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, nullptr, mem.get());
  return stream_bytes(mem.get());
}

// The media type as written, lower-cased: type and subtype joined by "/", the
// type alone when the header names no subtype. GMime replaces a type without
// subtype by application/octet-stream, so the header is read here.
std::optional<std::string> written_media_type(GMimeObject* obj) {
  auto value = header_value(obj, "Content-Type");
  if (!value) return std::nullopt;
  std::string_view head = value->head;
  size_t slash = head.find('/');
  std::string_view type = trim_wsp(head.substr(0, slash));
  std::string_view sub = slash == std::string_view::npos ? std::string_view() : trim_wsp(head.substr(slash + 1));
  if (type.empty()) return std::nullopt;
  std::string out = base::text::ascii_lower(type);
  if (!sub.empty()) out += "/" + base::text::ascii_lower(sub);
  return valid_utf8(out);
}

ParsedAttachment make_attachment(GMimeObject* obj, const std::string& bytes) {
  ParsedAttachment a;
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  if (g_mime_object_get_header(obj, "Content-Disposition") && disp) {
    const char* d = g_mime_content_disposition_get_disposition(disp);
    if (d) {
      gchar* lower = g_utf8_strdown(d, -1);
      a.disposition = valid_utf8(lower);
      g_free(lower);
    }
  }
  std::optional<std::string> name;
  if (auto value = header_value(obj, "Content-Disposition")) name = parameter(*value, "filename");
  if (!name) {
    if (auto value = header_value(obj, "Content-Type")) name = parameter(*value, "name");
  }
  a.filename = name ? *name : "attachment";
  a.mime_type = written_media_type(obj).value_or("application/octet-stream");
  a.content_id = opt_text(g_mime_object_get_content_id(obj));
  a.sha256 = base::sha256_hex(bytes);
  a.bytes.assign(bytes.begin(), bytes.end());
  return a;
}

struct Walk {
  GMimeObject* root = nullptr;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<ParsedAttachment> attachments;

  void add_attachment(GMimeObject* obj, std::string bytes) {
    if (bytes.empty()) return;
    attachments.push_back(make_attachment(obj, bytes));
  }

  bool is_attachment_disposition(GMimeObject* obj) {
    if (!g_mime_object_get_header(obj, "Content-Disposition")) return false;
    const char* d = g_mime_object_get_disposition(obj);
    return d && g_ascii_strcasecmp(d, "attachment") == 0;
  }

  // A part without Content-Type, or whose type is "text" alone, is text/plain
  // by the MIME defaults.
  void leaf(GMimeObject* obj) {
    GMimePart* part = GMIME_PART(obj);
    std::string type = written_media_type(obj).value_or("text/plain");
    if (!is_attachment_disposition(obj)) {
      if ((type == "text/plain" || type == "text") && !text) {
        text = text_of(obj);
        return;
      }
      if (type == "text/html" && !html) {
        html = text_of(obj);
        return;
      }
    }
    add_attachment(obj, decoded_content(part));
  }

  // UTF-8, US-ASCII and undeclared text is read as valid_utf8 reads it (8-bit
  // text mislabelled as either is most often Windows-1252); other character
  // sets are converted.
  static std::string text_of(GMimeObject* obj) {
    std::string bytes = decoded_content(GMIME_PART(obj));
    std::string charset;
    if (auto value = header_value(obj, "Content-Type")) charset = parameter(*value, "charset").value_or("");
    if (charset.empty() || is_utf8_name(charset) || g_ascii_strcasecmp(charset.c_str(), "us-ascii") == 0)
      return valid_utf8(bytes);
    return charset_to_utf8(bytes, charset);
  }

  void visit(GMimeObject* obj) {
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i) visit(g_mime_multipart_get_part(mp, i));
    } else if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      add_attachment(obj, inner ? whole_object(GMIME_OBJECT(inner)) : std::string());
    } else if (GMIME_IS_PART(obj)) {
      leaf(obj);
    }
  }
};

// A header block that runs into a line which is no header (and no blank
// line between): GMime drops that line, the start of the body. Answers the
// message with the missing blank line put back, or nothing when the block is
// well formed.
std::optional<std::string> with_body_separator(std::string_view raw) {
  bool headers_seen = false;
  for (size_t at = 0; at < raw.size();) {
    size_t eol = raw.find('\n', at);
    std::string_view line = raw.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    size_t name_end = 0;
    while (name_end < line.size() && line[name_end] > ' ' && line[name_end] < 0x7F && line[name_end] != ':') ++name_end;
    size_t colon = name_end;
    while (colon < line.size() && is_wsp(line[colon])) ++colon;
    bool header = (colon < line.size() && line[colon] == ':') || (headers_seen && is_wsp(line[0])) ||
                  (!headers_seen && line.starts_with("From "));
    if (!header) {
      if (!headers_seen) return std::nullopt;  // not a message: left to the parser to refuse
      std::string_view line_end = at >= 2 && raw[at - 2] == '\r' ? "\r\n" : "\n";
      std::string fixed(raw.substr(0, at));
      fixed += line_end;
      fixed += raw.substr(at);
      return fixed;
    }
    headers_seen = true;
    if (eol == std::string_view::npos) return std::nullopt;
    at = eol + 1;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedMessage, std::string> parse_message(std::string_view raw) {
  ensure_gmime();
  if (raw.empty()) return std::unexpected(std::string(kUnreadable));
  std::optional<std::string> repaired = with_body_separator(raw);
  if (repaired) raw = *repaired;
  // The stream keeps its own copy of the bytes.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::unexpected(std::string(kUnreadable));
  GMimeObject* msg_obj = GMIME_OBJECT(message.get());

  ParsedMessage out;
  InternetAddressList* from = g_mime_message_get_from(message.get());
  std::optional<std::string> first;
  if (from && internet_address_list_length(from) > 0) first = mailbox_address(internet_address_list_get_address(from, 0));
  out.sender = first ? *first : std::string(kPlaceholderSender);

  std::vector<std::string> to;
  if (g_mime_object_get_header(msg_obj, "To")) collect_addresses(g_mime_message_get_to(message.get()), to);
  for (size_t i = 0; i < to.size(); ++i) {
    if (i) out.recipients += ", ";
    out.recipients += to[i];
  }

  out.message_id = opt_text(g_mime_message_get_message_id(message.get()));
  if (g_mime_object_get_header(msg_obj, "Date")) {
    if (GDateTime* date = g_mime_message_get_date(message.get())) out.sent_at = rfc3339(date);
  }
  if (const char* subject = raw_header(msg_obj, "Subject")) out.subject = decode_header_text(subject);

  Walk walk;
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
    walk.root = root;
    walk.visit(root);
  }
  out.body_text = walk.text ? *walk.text : walk.html ? html_to_text(*walk.html) : std::string();
  if (walk.html) out.body_html = *walk.html;
  else if (walk.text) out.body_html = text_to_html(*walk.text);

  auto in_reply = reference_ids(msg_obj, "In-Reply-To");
  if (!in_reply.empty()) out.in_reply_to = in_reply.back();
  if (g_mime_object_get_header(msg_obj, "References")) {
    auto refs = reference_ids(msg_obj, "References");
    std::string joined;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (i) joined += ' ';
      joined += refs[i];
    }
    out.references = joined;
  }
  out.attachments = std::move(walk.attachments);
  return out;
}

std::string html_to_text(std::string_view html) { return base::html::visible_text(html); }

std::string text_to_html(std::string_view text) {
  return "<html><body><pre>" + base::html::escape_text(text) + "</pre></body></html>";
}

}  // namespace kestrova::email::parse
